/*
 * Shares one private bus, keyring and dev server among a suite's tests, while each test gets fresh
 * home and working folders. Tessra runs the client in those folders against that bus, and the
 * helpers build on it to create projects, log in, mint keys and read the stored secret.
 */
#include "tests/support/service_fixture.h"

#include <regex>

namespace tessra::test_support {

void ServiceTest::SetUpTestSuite() {
  bus_ = std::make_unique<PrivateBus>();
  keyring_ = std::make_unique<RealKeyring>(*bus_);
  admin_token_ = "e2e-admin-token";
  service_ = std::make_unique<Process>(
      std::vector<std::string>{BuiltProgram("tessra-server"), "dev"},
      Options{.env = {{"TESSRA_SERVER_ADMIN_TOKEN", admin_token_}}});
  // The server's first output line names its URL; ReadLine waits up to 20 s for it.
  const std::string line = service_->ReadLine();
  const std::string prefix = "listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  url_ = line.substr(prefix.size());
}

void ServiceTest::TearDownTestSuite() {
  // Torn down in the reverse order of creation: the keyring was built on the bus.
  service_.reset();
  keyring_.reset();
  bus_.reset();
}

void ServiceTest::SetUp() {
  home_ = std::make_unique<TempDir>();
  cwd_ = std::make_unique<TempDir>();
}

void ServiceTest::TearDown() {
  cwd_.reset();
  home_.reset();
}

std::string ServiceTest::unique_project(const std::string& stem) const {
  // One counter for the whole run keeps names unique across tests: stem "p" in test Login gives
  // "p-Login-1", and a later call "p-Login-2".
  static int counter = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return stem + "-" + info->name() + "-" + std::to_string(++counter);
}

Outcome ServiceTest::Tessra(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env,
                            std::string input) {
  // Later assignments win: outside settings removed first, then HOME and the bus, then the
  // caller's own variables.
  std::map<std::string, std::optional<std::string>> merged = WithoutOutsideSettings();
  merged["HOME"] = home();
  merged["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  for (auto& [name, value] : env) merged[name] = value;
  return RunTessra(std::move(args), {.env = merged, .cwd = cwd(), .input = std::move(input)});
}

std::string ServiceTest::CreateProject(const std::string& name) {
  Outcome o = Tessra({"project", "create", name, "--api-url", url()},
                     {{"TESSRA_ADMIN_TOKEN", admin_token()}});
  EXPECT_EQ(o.status, 0) << o.err;
  std::smatch m;
  // The setup key is the run of non-space characters on that two-space indented line.
  const std::regex key_line("  Setup key \\(admin\\): (\\S+)\n");
  if (!std::regex_search(o.out, m, key_line)) {
    ADD_FAILURE() << "no setup key in: " << o.out;
    return "";
  }
  return m[1];
}

void ServiceTest::Login(const std::string& project, const std::string& key) {
  Outcome o = Tessra({"login", "--project", project, "--key", key, "--api-url", url()});
  ASSERT_EQ(o.status, 0) << o.err;
}

std::string ServiceTest::MintKey(const std::string& project, const std::string& role_flag) {
  std::vector<std::string> args = {"project", "setup-key", project, "-q", "--api-url", url()};
  if (!role_flag.empty()) args.push_back(role_flag);
  Outcome o = Tessra(args, {{"TESSRA_ADMIN_TOKEN", admin_token()}});
  EXPECT_EQ(o.status, 0) << o.err;
  // Drops the final line feed so only the printed text is returned.
  if (!o.out.empty()) o.out.pop_back();
  return o.out;
}

std::string ServiceTest::KeyringEntry(const std::string& project) const {
  return keyring_->SecretTool({"lookup", "service", "tessra", "username", project}).out;
}

}  // namespace tessra::test_support
