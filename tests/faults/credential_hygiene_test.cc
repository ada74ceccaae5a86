// Credentials and secret values stay in memory, the keyring and the child's environment: never
// in a file, never in an error text, and never readable from tessra's memory by another process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/faults/hostile_service.h"
#include "tests/support/service_fixture.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::set<fs::path> TmpEntries() {
  std::set<fs::path> entries;
  for (const auto& entry : fs::directory_iterator("/tmp")) entries.insert(entry.path());
  return entries;
}

// "<file> holds <needle>" for every regular file below the roots that holds one of the needles.
std::vector<std::string> Leaks(const std::vector<fs::path>& roots,
                               const std::vector<std::string>& needles) {
  std::vector<std::string> leaks;
  auto check = [&](const fs::path& file) {
    const std::string text = ReadFile(file);
    for (const std::string& needle : needles) {
      if (text.find(needle) != std::string::npos)
        leaks.push_back(file.string() + " holds " + needle);
    }
  };
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(root, ec))) check(root);
    if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) check(it->path());
    }
  }
  return leaks;
}

class CredentialHygiene : public ServiceTest {};

TEST_F(CredentialHygiene, NoCredentialOrValueReachesAFile) {
  const std::string project = unique_project("hygiene");
  const std::string setup_key = CreateProject(project);
  const std::string value = "value-that-must-stay-in-memory-" + project;
  const std::set<fs::path> tmp_before = TmpEntries();

  Login(project, setup_key);
  ASSERT_EQ(Tessra({"secret", "set", "db", "--project", project, "--stdin"}, {}, value).status, 0);
  EXPECT_EQ(Tessra({"secret", "get", "db", "--project", project}).out, value + "\n");
  WriteFile(cwd() + "/tessra.yaml", "project: " + project + "\nsecrets:\n  DB: db\n");
  auto run = Tessra({"run", "--", "sh", "-c", "test \"$DB\" = '" + value + "'"});
  EXPECT_EQ(run.status, 0) << run.err;

  const std::string refresh_token = KeyringEntry(project);
  ASSERT_FALSE(refresh_token.empty());
  std::vector<fs::path> roots = {home(), cwd()};
  for (const fs::path& entry : TmpEntries()) {
    if (!tmp_before.contains(entry)) roots.push_back(entry);
  }
  EXPECT_THAT(Leaks(roots, {setup_key, refresh_token, value}), ::testing::IsEmpty());

  EXPECT_EQ(ModeOf(home() + "/.tessra"), 0700u);
  EXPECT_EQ(ModeOf(home() + "/.tessra/config.json"), 0600u);
}

TEST_F(CredentialHygiene, ErrorTextsNameNoCredential) {
  const std::string project = unique_project("errors");
  const std::string bogus = "bogus-credential-" + project;
  HostileService redirecting([&](HostileConnection& c) {
    c.Write("HTTP/1.1 302 Found\r\nLocation: http://user:" + bogus +
            "@127.0.0.1:x/\r\nContent-Length: 0\r\n\r\n");
  });
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  } cases[] = {
      {"rejected setup key",
       {"login", "--project", project, "--key", bogus, "--api-url", url()},
       {},
       "Error: enrollment failed: API error "},
      {"rejected TESSRA_KEY",
       {"secret", "get", "k", "--project", project, "--api-url", url()},
       {{"TESSRA_KEY", bogus}},
       "Error: enrolling with TESSRA_KEY: API error "},
      {"rejected refresh token",
       {"secret", "get", "k", "--project", project, "--api-url", url()},
       {{"TESSRA_REFRESH_TOKEN", bogus}},
       "Error: obtaining access token: API error "},
      {"unreachable service",
       {"secret", "get", "k", "--project", project, "--api-url", "http://127.0.0.1:1"},
       {{"TESSRA_REFRESH_TOKEN", bogus}},
       "Error: obtaining access token: request to /v1/token failed: "},
      {"auto-enrollment refused",
       {"secret", "get", "k", "--project", project, "--api-url", url()},
       {},
       "Error: auto-enrolling with setupKey from tessra.yaml: API error "},
      // A URL's password is shown as xxxxx wherever a message prints the URL.
      {"password in a malformed API URL",
       {"secret", "get", "k", "--project", project, "--api-url",
        "http://user:" + bogus + "@127.0.0.1:x"},
       {{"TESSRA_REFRESH_TOKEN", "refresh"}},
       "Error: obtaining access token: parse \"http://user:xxxxx@127.0.0.1:x/v1/token\": "},
      {"password in an unreachable API URL",
       {"secret", "get", "k", "--project", project, "--api-url",
        "http://user:" + bogus + "@127.0.0.1:1"},
       {{"TESSRA_REFRESH_TOKEN", "refresh"}},
       "Error: obtaining access token: request to /v1/token failed: "},
      {"password in a proxy of an unknown scheme",
       {"secret", "get", "k", "--project", project, "--api-url", "http://secrets.invalid"},
       {{"TESSRA_REFRESH_TOKEN", "refresh"}, {"HTTP_PROXY", "bogus://user:" + bogus + "@proxy:1"}},
       "Error: obtaining access token: request to /v1/token failed: "
       "Unsupported proxy scheme for 'bogus://user:xxxxx@proxy:1'"},
      {"password in a malformed proxy",
       {"secret", "get", "k", "--project", project, "--api-url", "http://secrets.invalid"},
       {{"TESSRA_REFRESH_TOKEN", "refresh"}, {"HTTP_PROXY", "http://user:" + bogus + "@[bad"}},
       "Error: obtaining access token: request to /v1/token failed: "},
      {"password in a redirect location",
       {"secret", "get", "k", "--project", project, "--api-url", redirecting.url()},
       {{"TESSRA_REFRESH_TOKEN", "refresh"}},
       "Error: request to /v1/projects/" + project + "/secrets/k failed: "
       "failed to parse Location header \"http://user:xxxxx@127.0.0.1:x/\": "},
  };
  WriteFile(cwd() + "/tessra.yaml", "project: " + project + "\nsetupKey: " + bogus + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Tessra(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith(c.want));
    EXPECT_THAT(o.err + o.out, Not(HasSubstr(bogus)));
  }
}

// Another user's process may not read tessra's memory (it holds the tokens and values), while
// the child is an ordinary program. Seen from /proc: a non-dumpable process's entries belong to
// root even when it runs as another user.
TEST(CredentialHygieneMemory, TessraIsNotDumpableWhileItsChildIs) {
  constexpr int kNobody = 65534;
  HostileService service([](HostileConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"value\":\"v1\"}\n");
  });
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  WriteFile(dir.path() + "/tessra.yaml",
            "project: p\napiUrl: " + service.url() + "\nsecrets:\n  V: k\n");
  Process tessra({BuiltProgram("tessra"), "run", "--", "sleep", "30"},
                 {.env = {{"HOME", dir.path()},
                          {"TESSRA_REFRESH_TOKEN", "refresh"},
                          {"TESSRA_API_URL", std::nullopt}},
                  .cwd = dir.path(),
                  .run_as_uid = kNobody});
  std::vector<pid_t> children;
  for (int i = 0; i < 500 && children.empty() && tessra.Running(); ++i) {
    std::this_thread::sleep_for(10ms);
    children = tessra.Children();
  }
  ASSERT_EQ(children.size(), 1u);
  // Between fork and exec the child is still a copy of tessra; judge it once it runs sleep.
  const std::string child_exe = "/proc/" + std::to_string(children[0]) + "/exe";
  for (int i = 0; i < 500; ++i) {
    std::error_code error;
    if (fs::read_symlink(child_exe, error).filename() == "sleep") break;
    std::this_thread::sleep_for(10ms);
  }
  auto owner = [](pid_t pid) {
    struct stat info {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info), 0);
    return info.st_uid;
  };
  EXPECT_EQ(owner(tessra.pid()), 0u) << "tessra is dumpable";
  EXPECT_EQ(owner(children[0]), static_cast<uid_t>(kNobody)) << "the child is not dumpable";

  tessra.Signal(SIGTERM);
  const Outcome ended = tessra.Wait(10s);
  EXPECT_EQ(ended.status, 255) << "the forwarded SIGTERM ends the child normally: " << ended.err;
}

}  // namespace
}  // namespace tessra::test_support
