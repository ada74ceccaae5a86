// The client's whole flow against every way of serving: `dev` (memory), `serve` on a data folder
// (SQLite) and `serve` on a PostgreSQL database, through the real tessra and a real keyring.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/keyring_peers.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

// Selects the backend each instantiation runs against.
enum class Mode { kDev, kServe, kServePostgres };

class ClientFlow : public ::testing::TestWithParam<Mode> {
 protected:
  // The bus and keyring are shared by every test in the suite; teardown resets the keyring before
  // the bus it talks over.
  static void SetUpTestSuite() {
    bus_ = std::make_unique<PrivateBus>();
    keyring_ = std::make_unique<RealKeyring>(*bus_);
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    bus_.reset();
  }

  // For PostgreSQL, a primary is started first and its conninfo passed to the nodes that serve.
  void SetUp() override {
    switch (GetParam()) {
      case Mode::kDev:
        server_ = std::make_unique<RunningServer>(std::vector<std::string>{"dev"});
        break;
      case Mode::kServe:
        folder_ = std::make_unique<ServedFolder>();
        server_ = folder_->Serve();
        break;
      case Mode::kServePostgres:
        cluster_ = PostgresCluster::StartPrimary();
        database_ = std::make_unique<DatabaseNodes>(cluster_->Conninfo());
        server_ = database_->Serve();
        break;
    }
  }

  // Runs the client with outside settings removed, its own HOME and the private bus; entries in
  // env override those, and it runs in cwd_.
  Outcome Tessra(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {},
                 std::string input = "") {
    auto merged = WithoutOutsideSettings();
    merged["HOME"] = home_.path();
    merged["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    for (auto& [name, value] : env) merged[name] = value;
    return RunTessra(std::move(args),
                     {.env = merged, .cwd = cwd_.path(), .input = std::move(input)});
  }

  // The key printed on a line of its own by setup-key and rotate-key.
  static std::string KeyIn(const std::string& out) {
    std::smatch m;
    // Matches a non-blank token indented two spaces between blank lines; returns an empty string
    // when none is found.
    return std::regex_search(out, m, std::regex("\n\n  (\\S+)\n\n")) ? std::string(m[1]) : "";
  }

  std::string KeyringEntry(const std::string& project) const {
    // Output is empty when no entry exists for the project.
    return keyring_->SecretTool({"lookup", "service", "tessra", "username", project}).out;
  }

  const std::string& url() const { return server_->url(); }

  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::unique_ptr<RealKeyring> keyring_;
  // Only the members for the chosen mode are set.
  std::unique_ptr<ServedFolder> folder_;
  std::unique_ptr<PostgresCluster> cluster_;
  std::unique_ptr<DatabaseNodes> database_;
  std::unique_ptr<RunningServer> server_;  // stopped before what it serves from
  // home_ is the client's HOME; cwd_ holds tessra.yaml for run.
  TempDir home_, cwd_;
};

TEST_P(ClientFlow, CreateLoginSecretsRunKeysAndLogout) {
  const std::string project = "flow";
  const std::map<std::string, std::optional<std::string>> admin = {
      {"TESSRA_ADMIN_TOKEN", kAdminToken}};

  auto created = Tessra({"project", "create", project, "--api-url", url()}, admin);
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("Setup key \\(admin\\): (\\S+)")));
  const std::string admin_key = m[1];
  // A second create of the same name fails with exit status 1 and a 409 from the API.
  auto again = Tessra({"project", "create", project, "--api-url", url()}, admin);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: API error 409: ")) << again.err;

  // Login stores the refresh token in the keyring under the project name.
  auto login = Tessra({"login", "--project", project, "--key", admin_key, "--api-url", url(),
                       "--device", "laptop"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.out.find("(role: admin)"), std::string::npos) << login.out;
  const std::string refresh_token = KeyringEntry(project);
  ASSERT_FALSE(refresh_token.empty());

  // Names are bytes: a slash, a blank and non-ASCII text stay inside one name.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"db-url", "postgres://u:p@h/db"}, {"api key/1", "line1\nline2 <&>"}, {"ключ", "значение"}};
  for (const auto& [key, value] : secrets) {
    // The value goes in on stdin, so its newline and <&> reach the server unchanged.
    auto set = Tessra({"secret", "set", key, "--stdin", "--project", project}, {}, value);
    EXPECT_EQ(set.status, 0) << key << ": " << set.err;
  }
  auto overwrite = Tessra({"secret", "set", "db-url", "postgres://new", "--project", project});
  EXPECT_EQ(overwrite.status, 0) << overwrite.err;
  auto get = Tessra({"secret", "get", "db-url", "--project", project});
  EXPECT_EQ(get.out, "postgres://new\n") << get.err;
  EXPECT_EQ(Tessra({"secret", "get", "api key/1", "--project", project}).out,
            "line1\nline2 <&>\n");
  // Names are listed sorted by bytes: ASCII "api key/1" before "db-url", Cyrillic after both.
  EXPECT_EQ(Tessra({"secret", "list", "-q", "--project", project}).out,
            "api key/1\ndb-url\nключ\n");

  WriteFile(cwd_.path() + "/tessra.yaml",
            "project: " + project + "\nsecrets:\n  DATABASE_URL: db-url\n  WORD: ключ\n");
  // run resolves project and secrets from tessra.yaml and passes them in as environment variables.
  auto run = Tessra({"run", "--", "sh", "-c", "printf '%s|%s' \"$DATABASE_URL\" \"$WORD\""});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "postgres://new|значение");

  auto removed = Tessra({"secret", "rm", "db-url", "--project", project});
  EXPECT_EQ(removed.status, 0) << removed.err;
  auto missing = Tessra({"secret", "get", "db-url", "--project", project});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: API error 404: ")) << missing.err;

  // Keys of each role, minted by the admin device; their devices enroll through TESSRA_KEY.
  auto write_only = Tessra({"project", "setup-key", project});
  ASSERT_EQ(write_only.status, 0) << write_only.err;
  const std::string read_key =
      Tessra({"project", "setup-key", project, "--readonly", "-q"}).out;
  ASSERT_FALSE(read_key.empty());
  // Appends the project and URL, then enrolls through TESSRA_KEY.
  auto with_key = [&](const std::string& key, std::vector<std::string> args) {
    args.insert(args.end(), {"--project", project, "--api-url", url()});
    // No keyring: the admin device's entry stays as login left it.
    return Tessra(args, {{"TESSRA_KEY", key},
                         {"HOME", cwd_.path()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  };
  const std::string write_key = KeyIn(write_only.out);
  EXPECT_EQ(with_key(write_key, {"secret", "set", "ci", "built"}).status, 0);
  auto write_reads = with_key(write_key, {"secret", "get", "ci"});
  EXPECT_TRUE(write_reads.err.starts_with("Error: API error 403: ")) << write_reads.err;
  // Drops the trailing newline from the -q output.
  const std::string read = read_key.substr(0, read_key.size() - 1);
  EXPECT_EQ(with_key(read, {"secret", "get", "ci"}).out, "built\n");
  auto read_writes = with_key(read, {"secret", "set", "ci", "changed"});
  EXPECT_TRUE(read_writes.err.starts_with("Error: API error 403: ")) << read_writes.err;
  auto read_deletes = with_key(read, {"secret", "rm", "ci"});
  EXPECT_TRUE(read_deletes.err.starts_with("Error: API error 403: ")) << read_deletes.err;
  auto minted_admin = Tessra({"project", "setup-key", project, "--admin", "-q", "--api-url", url()},
                             admin);
  EXPECT_EQ(minted_admin.status, 0) << minted_admin.err;

  // Rotation revokes the old admin key and hands out one that enrolls.
  auto rotated = Tessra({"project", "rotate-key", project});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string new_key = KeyIn(rotated.out);
  // The original admin key is refused with 401 after rotation.
  auto old_login = Tessra({"login", "--project", project, "--key", admin_key, "--api-url", url()},
                          {{"HOME", cwd_.path()}});
  EXPECT_EQ(old_login.status, 1);
  EXPECT_NE(old_login.err.find("API error 401"), std::string::npos) << old_login.err;
  EXPECT_EQ(with_key(new_key, {"secret", "get", "ci"}).out, "built\n");

  auto logout = Tessra({"logout", "--project", project});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(KeyringEntry(project), "");
  // The refresh token saved before logout is refused, so logout also revoked it on the server.
  auto revoked = Tessra({"secret", "list", "--project", project},
                        {{"TESSRA_REFRESH_TOKEN", refresh_token}});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_NE(revoked.err.find("API error 401"), std::string::npos) << revoked.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientFlow,
                         ::testing::Values(Mode::kDev, Mode::kServe, Mode::kServePostgres),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::kDev:
                               return "Dev";
                             case Mode::kServe:
                               return "Serve";
                             case Mode::kServePostgres:
                               return "ServePostgres";
                           }
                           // Not reached for the three modes; it gives the lambda a return on
                           // every path.
                           return "";
                         });

}  // namespace
}  // namespace tessra::test_support
