// The packaged units started as systemd would start them, without systemd: the ExecStart line
// read from the unit file, the folders, credentials and environment it asks for laid out under a
// folder that stands for the machine's root, the program run as an unprivileged user of its
// own. Then the real client uses the service, the audit log is rotated as logrotate does it and
// the backup unit copies the data while the service runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/text.h"
#include "tests/package/packages.h"
#include "tests/package/systemd_unit.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

constexpr const char* kUnitDir = "/usr/lib/systemd/system/";
// A user id from systemd's range for dynamic users, used when the test runs as root.
constexpr uid_t kDynamicUid = 61184;
const std::string kAdminToken = "unit-test-admin-token-5c1e9a7b3d2f4860";

uid_t ServiceUid() { return geteuid() == 0 ? kDynamicUid : geteuid(); }

// The system calls of `filter` (a name or a @group, groups within it expanded), as systemd's
// own table has them.
std::set<std::string> SystemCalls(const std::string& filter) {
  if (!filter.starts_with('@')) return {filter};
  const Outcome listed = RunProgram({"systemd-analyze", "syscall-filter", "--no-pager", filter});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> calls;
  for (std::string_view line : shared::SplitLines(listed.out)) {
    const std::string_view word = shared::Trim(line, " ");
    if (word.empty() || word.starts_with('#') || word == filter) continue;
    calls.merge(SystemCalls(std::string(word)));
  }
  return calls;
}

// What the SystemCallFilter= lines of `unit` let through: the first one lists what is allowed,
// each later one starting with ~ takes some away.
std::set<std::string> AllowedSystemCalls(const UnitFile& unit) {
  std::set<std::string> allowed;
  for (const std::string& line : unit.All("Service", "SystemCallFilter")) {
    const bool deny = line.starts_with('~');
    for (const std::string& name : CommandWords(deny ? line.substr(1) : line)) {
      for (const std::string& call : SystemCalls(name)) {
        if (deny) {
          allowed.erase(call);
        } else {
          allowed.insert(call);
        }
      }
    }
  }
  return allowed;
}

// The names of the system calls in an strace log of several processes.
std::set<std::string> TracedSystemCalls(const std::string& log) {
  std::set<std::string> calls;
  for (std::string_view line : shared::SplitLines(log)) {
    // "PID  name(arguments) = result", the pid padded to a common width.
    const size_t start = line.find_first_not_of(' ', line.find(' '));
    if (start == std::string_view::npos) continue;
    std::string_view call = line.substr(start);
    if (call.starts_with("<...") || call.starts_with("+++") || call.starts_with("---")) continue;
    calls.emplace(call.substr(0, call.find('(')));
  }
  return calls;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The machine: the server package installed under a root of its own, its postinst run there
// (which makes the root key) and the admin token written as the operator does.
class InstalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);  // the service's user walks through it
    Unpack("tessra-server", root_.path());
    const Outcome configured =
        RunProgram({"sh", root_.path() + "/DEBIAN/postinst", "configure", ""},
                   {.env = {{"DPKG_ROOT", root_.path()}}});
    ASSERT_EQ(configured.status, 0) << configured.err;
    WriteFile(Path("/etc/tessra-server/admin-token"), kAdminToken + "\n");
    ASSERT_EQ(chmod(Path("/etc/tessra-server/admin-token").c_str(), 0600), 0);
  }

  std::string Path(const std::string& absolute) const { return root_.path() + absolute; }
  UnitFile Unit(const std::string& name) const { return UnitFile(Path(kUnitDir + name)); }

  // Starts tessra-server.service's ExecStart (after `wrapper`, when given), on a free port as an
  // operator's Environment=TESSRA_SERVER_LISTEN=... would set it, and reads its URL.
  void Start(std::vector<std::string> wrapper = {}) {
    const PreparedService service = PrepareService(
        root_.path(), "tessra-server.service", ServiceUid(), {"TESSRA_SERVER_LISTEN=127.0.0.1:0"});
    wrapper.insert(wrapper.end(), service.argv.begin(), service.argv.end());
    server_ = std::make_unique<Process>(
        wrapper, Options{.exact_env = service.env, .cwd = "/", .run_as_uid = RunAs()});
    const std::string line = server_->ReadLine();
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    url_ = line.substr(line.rfind(' ') + 1);
  }

  int RunAs() const { return geteuid() == 0 ? static_cast<int>(kDynamicUid) : -1; }

  // The built client with `args`, against the service, without a keyring.
  Outcome Tessra(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                 const std::string& input = "") {
    auto all = WithoutOutsideSettings();
    all["HOME"] = home_.path();
    all["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    all["TESSRA_API_URL"] = url_;
    for (auto& [name, value] : env) all[name] = value;
    return RunTessra(std::move(args), {.env = all, .cwd = home_.path(), .input = input});
  }

  // A project with one secret, through the client as the README shows it; its admin setup key.
  std::string ProjectWithSecret() {
    const Outcome created = Tessra({"project", "create", "demo", "--api-url", url_},
                                   {{"TESSRA_ADMIN_TOKEN", kAdminToken}});
    EXPECT_EQ(created.status, 0) << created.err;
    const std::string marker = "Setup key (admin): ";
    const size_t at = created.out.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    const std::string key = created.out.substr(start, created.out.find('\n', start) - start);
    const Outcome set = Tessra({"secret", "set", "database-url", "--project", "demo"},
                               {{"TESSRA_KEY", key}}, "postgres://app:s3cret@db/app");
    EXPECT_EQ(set.status, 0) << set.err;
    return key;
  }

  Outcome RunWithSecret(const std::string& key) {
    WriteFile(home_.path() + "/tessra.yaml",
              "project: demo\nsecrets:\n  DATABASE_URL: database-url\n");
    return Tessra({"run", "--", "sh", "-c", "echo \"$DATABASE_URL\""}, {{"TESSRA_KEY", key}});
  }

  TempDir root_, home_;
  std::unique_ptr<Process> server_;
  std::string url_;
};

TEST_F(InstalledServer, ServesFromItsStateFolderAsItsOwnUser) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string key = ProjectWithSecret();
  const Outcome run = RunWithSecret(key);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "postgres://app:s3cret@db/app\n");

  // The data in the state folder, the audit in the logs folder, both the service user's.
  for (const char* path : {"/var/lib/tessra-server/tessra.db", "/var/log/tessra-server/audit.log"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OwnerOf(Path(path)), ServiceUid());
  }
  const std::string audit = ReadFile(Path("/var/log/tessra-server/audit.log"));
  EXPECT_NE(audit.find("\"project\":\"demo\""), std::string::npos) << audit;
  EXPECT_EQ(audit.find("s3cret"), std::string::npos);
  // The root key stays root's, outside the data; the service read its own copy.
  EXPECT_EQ(ModeOf(Path("/etc/tessra-server/root-key")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path("/var/lib/tessra-server/root-key")));

  server_->Signal(SIGTERM);
  const Outcome stopped = server_->Wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

TEST_F(InstalledServer, AuditLogRotatesAsLogrotateDoesIt) {
  // logrotate's configuration names the file the unit writes and signals that unit.
  const std::string rotation = ReadFile(Path("/etc/logrotate.d/tessra-server"));
  const std::vector<std::string> exec =
      CommandWords(Unit("tessra-server.service").Last("Service", "ExecStart"));
  const auto flag = std::find(exec.begin(), exec.end(), "--audit-log");
  ASSERT_NE(flag, exec.end());
  ASSERT_NE(std::next(flag), exec.end());
  EXPECT_NE(rotation.find("\n" + *std::next(flag) + " {\n"), std::string::npos) << rotation;
  EXPECT_NE(rotation.find("--signal=HUP tessra-server.service"), std::string::npos);
  EXPECT_NE(rotation.find("nocreate"), std::string::npos) << "the server makes the new file";

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string log = Path("/var/log/tessra-server/audit.log");
  ProjectWithSecret();
  // Rotation: the file renamed, then the signal of the postrotate step.
  std::filesystem::rename(log, log + ".1");
  const std::string before = ReadFile(log + ".1");
  server_->Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string after;
  while (after.find("\"project\":\"demo\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(RunWithSecret("not-a-key").status, 1);
    after = ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(after, "") << "no new audit log after SIGHUP";
  EXPECT_EQ(ReadFile(log + ".1"), before) << "a line went to the rotated file";
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(OwnerOf(log), ServiceUid());
}

TEST_F(InstalledServer, BackupUnitCopiesTheDataWhileTheServiceRuns) {
  // The same dynamic user: the data folder is readable by the backup alone because of it.
  for (const char* key : {"DynamicUser", "User"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Unit("tessra-server-backup.service").Last("Service", key),
              Unit("tessra-server.service").Last("Service", key));
  }
  EXPECT_EQ(Unit("tessra-server-backup.timer").Last("Unit", "Description").empty(), false);

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string key = ProjectWithSecret();
  const PreparedService backup =
      PrepareService(root_.path(), "tessra-server-backup.service", ServiceUid());
  const Outcome copied =
      RunProgram(backup.argv, {.exact_env = backup.env, .cwd = "/", .run_as_uid = RunAs()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const std::string file = backup.argv.back();
  EXPECT_EQ(file.rfind(Path("/var/lib/tessra-server-backups/"), 0), 0u) << file;
  EXPECT_EQ(OwnerOf(file), ServiceUid());
  EXPECT_EQ(ModeOf(file), 0600u);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait().status, 0);

  // The copy is the data: restored into a fresh folder, it serves the secret under the same key.
  const TempDir restored;
  const std::string data = restored.path() + "/data";
  const Outcome put = RunProgram({Path("/usr/bin/tessra-server"), "restore", file, "--data", data,
                                  "--audit-log", "-"});
  ASSERT_EQ(put.status, 0) << put.err;
  Process again({Path("/usr/bin/tessra-server"), "serve", "--data", data, "--audit-log", "-",
                 "--listen", "127.0.0.1:0", "--root-key-file", Path("/etc/tessra-server/root-key"),
                 "--admin-token-file", Path("/etc/tessra-server/admin-token")},
                {.env = {{"CREDENTIALS_DIRECTORY", std::nullopt}}});
  const std::string line = again.ReadLine();
  url_ = line.substr(line.rfind(' ') + 1);
  const Outcome run = RunWithSecret(key);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "postgres://app:s3cret@db/app\n");
}

// Every system call the programs make, at start, while serving, on SIGHUP and SIGTERM, and while
// taking a backup, passes the units' system call filter, which would otherwise fail it with EPERM.
TEST_F(InstalledServer, EverySystemCallPassesTheUnitsFilter) {
  // Written where the service user may write, as that user runs strace.
  const std::string trace = Path("/var/log/tessra-server/serve.strace");
  ASSERT_NO_FATAL_FAILURE(Start({"strace", "-f", "-qq", "-o", trace}));
  // Signals go to the server, strace's child.
  const std::vector<pid_t> children = server_->Children();
  ASSERT_EQ(children.size(), 1u);
  const std::string key = ProjectWithSecret();
  EXPECT_EQ(RunWithSecret(key).status, 0);
  ASSERT_EQ(kill(children[0], SIGHUP), 0);
  EXPECT_EQ(RunWithSecret(key).status, 0);
  const PreparedService backup =
      PrepareService(root_.path(), "tessra-server-backup.service", ServiceUid());
  const std::string backup_trace = Path("/var/log/tessra-server/backup.strace");
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", backup_trace};
  traced.insert(traced.end(), backup.argv.begin(), backup.argv.end());
  EXPECT_EQ(RunProgram(traced, {.exact_env = backup.env, .cwd = "/", .run_as_uid = RunAs()}).status,
            0);
  ASSERT_EQ(kill(children[0], SIGTERM), 0);
  ASSERT_EQ(server_->Wait().status, 0);  // strace ends as its child did

  struct Case {
    std::string unit, trace;
  };
  for (const Case& c : {Case{"tessra-server.service", trace},
                        Case{"tessra-server-backup.service", backup_trace}}) {
    SCOPED_TRACE(c.unit);
    const std::set<std::string> allowed = AllowedSystemCalls(Unit(c.unit));
    ASSERT_GT(allowed.size(), 100u);
    const std::set<std::string> made = TracedSystemCalls(ReadFile(c.trace));
    ASSERT_GT(made.size(), 10u) << ReadFile(c.trace).substr(0, 2000);
    for (const std::string& call : made) {
      EXPECT_TRUE(allowed.contains(call)) << call << " is filtered out";
    }
  }
}

TEST_F(InstalledServer, PostinstMakesOneRootKeyAndNeverReplacesIt) {
  const std::string key = Path("/etc/tessra-server/root-key");
  const std::string made = ReadFile(key);
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(ModeOf(Path("/etc/tessra-server")), 0700u);
  EXPECT_EQ(ModeOf(key), 0600u);
  // An upgrade configures again: the key stays, and no half-made file is left beside it.
  const Outcome again = RunProgram({"sh", Path("/DEBIAN/postinst"), "configure", "0.0.9"},
                                   {.env = {{"DPKG_ROOT", root_.path()}}});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(key), made);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Path("/etc/tessra-server"))) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"admin-token", "root-key"}));
}

TEST_F(InstalledServer, WithoutAnAdminTokenNothingServes) {
  // The unit is skipped while the file that its admin-token credential comes from is missing...
  const UnitFile unit = Unit("tessra-server.service");
  EXPECT_EQ("admin-token:" + unit.Last("Unit", "ConditionPathExists"),
            [&] {
              for (const std::string& c : unit.All("Service", "LoadCredential")) {
                if (c.starts_with("admin-token:")) return c;
              }
              return std::string();
            }());
  // ...and the program refuses to start without its credential, should it be started anyway.
  const PreparedService service =
      PrepareService(root_.path(), "tessra-server.service", ServiceUid());
  std::filesystem::remove(service.credentials + "/admin-token");
  const Outcome refused =
      RunProgram(service.argv, {.exact_env = service.env, .cwd = "/", .run_as_uid = RunAs()});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("an admin token is required"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tessra::test_support
