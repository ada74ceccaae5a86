// Faults around tessra: a keyring or bus that goes away, a settings folder that cannot be
// written or that someone else controls, no HOME, a closed standard output, a project file
// that cannot be used, and interrupts while fetching or while the child runs. Each ends the way a
// user is told it will, keeps what was stored, and leaves no process behind.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/faults/hostile_service.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/service_fixture.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string NotLoggedIn(const std::string& project) {
  return "Error: not logged in to project \"" + project + "\" — run `tessra login --project " +
         project + " --key <setup-key>`, or add a read-only setupKey to tessra.yaml\n";
}

// A small tmpfs mounted over `path` until the end of the scope (this needs root).
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& options) : path_(path) {
    fs::create_directories(path);
    mounted_ = mount("tessra-faults", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// `argv` with its standard output closed.
std::vector<std::string> WithStdoutClosed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >&-"});
  return argv;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class LocalFaults : public ServiceTest {
 protected:
  std::string settings() const { return home() + "/.tessra/config.json"; }
  Outcome SecretGet(const std::string& project,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    return Tessra({"secret", "get", "db", "--project", project}, std::move(env));
  }
};

TEST_F(LocalFaults, KeyringDaemonGoneFallsThroughWithoutHanging) {
  PrivateBus bus;
  auto keyring = std::make_unique<RealKeyring>(bus);
  const std::map<std::string, std::optional<std::string>> on_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  const std::string project = unique_project("keyring");
  const std::string key = CreateProject(project);
  auto login = Tessra({"login", "--project", project, "--key", key, "--api-url", url()}, on_bus);
  ASSERT_EQ(login.status, 0) << login.err;
  const std::string saved = ReadFile(settings());
  keyring.reset();

  auto get = SecretGet(project, on_bus);
  EXPECT_EQ(get.status, 1);
  EXPECT_THAT(get.err, StartsWith(NotLoggedIn(project)));

  auto again = Tessra(
      {"login", "--project", project, "--key", MintKey(project, ""), "--api-url", url()}, on_bus);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, StartsWith("Error: storing refresh token in keychain: "));
  EXPECT_EQ(ReadFile(settings()), saved) << "nothing saved after the failed store";
}

TEST_F(LocalFaults, BusGoneFallsThroughToEnrollmentFromTheProjectFile) {
  const std::map<std::string, std::optional<std::string>> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + cwd() + "/no-bus-here"}};
  const std::string project = unique_project("nobus");
  const std::string key = CreateProject(project);
  ASSERT_EQ(Tessra({"secret", "set", "db", "v", "--project", project, "--api-url", url()},
                   {{"TESSRA_KEY", key}})
                .status,
            0);

  EXPECT_THAT(SecretGet(project, no_bus).err, StartsWith(NotLoggedIn(project)));
  auto login = Tessra({"login", "--project", project, "--key", key, "--api-url", url()}, no_bus);
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, StartsWith("Error: storing refresh token in keychain: "));

  WriteFile(cwd() + "/tessra.yaml", "project: " + project + "\napiUrl: " + url() +
                                        "\nsetupKey: " + key + "\nsecrets:\n  DB: db\n");
  auto run = Tessra({"run", "--", "sh", "-c", "echo $DB"}, no_bus);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "v\n");
  EXPECT_FALSE(fs::exists(settings())) << "settings are saved only with a stored token";
}

TEST_F(LocalFaults, ClosedStandardOutputFailsThePrint) {
  // The keyring's bus socket, opened before the value is printed, must not get descriptor 1.
  PrivateBus bus;
  RealKeyring keyring(bus);
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"TESSRA_API_URL", std::nullopt},
      {"TESSRA_REFRESH_TOKEN", std::nullopt},
      {"TESSRA_KEY", std::nullopt}};
  const std::string project = unique_project("closedout");
  const std::string key = CreateProject(project);
  ASSERT_EQ(Tessra({"login", "--project", project, "--key", key, "--api-url", url()}, env).status,
            0);
  ASSERT_EQ(Tessra({"secret", "set", "db", "closed-out-value", "--project", project}, env).status,
            0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"secret", "get", "db", "--project", project}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv{BuiltProgram("tessra")};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome printed = RunProgram(WithStdoutClosed(argv), {.env = env, .cwd = cwd()});
    EXPECT_EQ(printed.status, 1);
    EXPECT_THAT(printed.err, HasSubstr("writing to standard output: Bad file descriptor"));
    EXPECT_THAT(printed.err, ::testing::Not(HasSubstr("closed-out-value")));
  }
}

TEST_F(LocalFaults, HomeUnsetFailsTheSaveButKeepsTheToken) {
  const std::string project = unique_project("nohome");
  const std::string key = CreateProject(project);
  auto login = Tessra({"login", "--project", project, "--key", key, "--api-url", url()},
                      {{"HOME", std::nullopt}});
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, StartsWith("Error: saving project settings: "));
  EXPECT_NE(KeyringEntry(project), "") << "the stored token stays";
  auto get = Tessra({"secret", "get", "missing", "--project", project, "--api-url", url()},
                    {{"HOME", std::nullopt}});
  EXPECT_THAT(get.err, StartsWith("Error: API error 404")) << "the stored token still serves";
}

TEST_F(LocalFaults, UnwritableSettingsFolderKeepsTheSavedSettings) {
  for (const std::string fault : {"read-only", "full"}) {
    SCOPED_TRACE(fault);
    TmpfsMount folder(home() + "/.tessra", "size=64k,mode=0700");
    if (!folder.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string first = unique_project("first");
    Login(first, CreateProject(first));
    const std::string saved = ReadFile(settings());
    const auto entries = Entries(home() + "/.tessra");
    if (fault == "read-only") {
      ASSERT_TRUE(folder.MakeReadOnly());
    } else {
      std::ofstream filler(home() + "/.tessra/filler");
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const std::string second = unique_project("second");
    auto login =
        Tessra({"login", "--project", second, "--key", CreateProject(second), "--api-url", url()});
    EXPECT_EQ(login.status, 1);
    EXPECT_THAT(login.err, StartsWith("Error: saving project settings: "));
    EXPECT_EQ(ReadFile(settings()), saved);
    auto after = Entries(home() + "/.tessra");
    std::erase(after, "filler");
    EXPECT_EQ(after, entries) << "no temporary file left behind";
    EXPECT_THAT(SecretGet(first).err, HasSubstr("API error 404")) << "the first login still works";
  }
}

// Attacks on the settings as a login meets them: each is refused with the path and the reason,
// and whatever was planted stays exactly as it was.
TEST_F(LocalFaults, LoginRefusesSettingsOthersControl) {
  const std::string dir = home() + "/.tessra";
  const std::string planted = cwd() + "/planted";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refused;
  };
  const Case cases[] = {
      {"settings file linked to a set-id file anyone may write",
       [&] {
         WriteFile(planted, "{}");
         fs::permissions(planted, fs::perms::all | fs::perms::set_uid);
         fs::create_symlink(planted, dir + "/config.json");
       },
       dir + "/config.json is writable by group or others"},
      {"lock linked elsewhere in a folder anyone may write",
       [&] {
         fs::permissions(dir, fs::perms::all);
         fs::create_symlink(planted, dir + "/config.json.lock");
       },
       dir + " is writable by group or others"},
      {"folder of another user", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); },
       dir + " is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove(planted);
    fs::create_directory(dir, home());
    c.plant();
    const auto planted_before = fs::symlink_status(planted);
    const auto settings_before = fs::symlink_status(settings());
    const std::string project = unique_project("planted");
    auto login = Tessra(
        {"login", "--project", project, "--key", CreateProject(project), "--api-url", url()});
    EXPECT_EQ(login.status, 1);
    EXPECT_THAT(login.err,
                StartsWith("Error: saving project settings: reading config: " + c.refused + "\n"));
    EXPECT_EQ(fs::symlink_status(settings()).type(), settings_before.type());
    EXPECT_EQ(fs::symlink_status(planted).type(), planted_before.type());
    EXPECT_EQ(fs::symlink_status(planted).permissions(), planted_before.permissions());
    if (fs::exists(planted)) {
      EXPECT_EQ(ReadFile(planted), "{}");
    }
  }
}

// The owner of a home folder (HOME kept by sudo -E) links ~/.tessra into another user's folder:
// tessra run as root neither reads nor replaces the settings there. A link of the user's own or
// root's is followed as before.
TEST_F(LocalFaults, SettingsFolderLinkedByAnotherUserIsForeign) {
  constexpr uid_t kNobody = 65534;
  const std::string dir = home() + "/.tessra";
  TempDir victim;
  const std::string victim_settings = victim.path() + "/config.json";
  const std::string dead_url = "http://127.0.0.1:1";
  for (const uid_t link_owner : {kNobody, uid_t{0}}) {
    SCOPED_TRACE(link_owner);
    ASSERT_EQ(chmod(victim.path().c_str(), 0700), 0);
    WriteFile(victim_settings, "{\"projects\": {\"p\": {\"apiUrl\": \"" + dead_url + "\"}}}");
    ASSERT_EQ(chmod(victim_settings.c_str(), 0600), 0);
    const std::string before = ReadFile(victim_settings);
    fs::remove_all(dir);
    fs::create_directory_symlink(victim.path(), dir);
    ASSERT_EQ(chown(home().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(lchown(dir.c_str(), link_owner, link_owner), 0);
    const bool foreign = link_owner == kNobody;

    auto get = Tessra({"secret", "get", "db", "--project", "p"},
                      {{"TESSRA_REFRESH_TOKEN", "not-a-token"}, {"TESSRA_API_URL", url()}});
    EXPECT_EQ(get.status, 1);
    EXPECT_THAT(get.err, HasSubstr(foreign ? "API error 401" : "Couldn't connect to server"));

    const std::string project = unique_project("linked");
    auto login = Tessra(
        {"login", "--project", project, "--key", CreateProject(project), "--api-url", url()});
    if (foreign) {
      EXPECT_EQ(login.status, 1);
      EXPECT_THAT(login.err, StartsWith("Error: saving project settings: reading config: " +
                                        dir + " is a symbolic link owned by another user\n"));
      EXPECT_EQ(ReadFile(victim_settings), before);
    } else {
      EXPECT_EQ(login.status, 0) << login.err;
      EXPECT_THAT(ReadFile(victim_settings), HasSubstr(project));
    }
    EXPECT_TRUE(fs::is_symlink(dir));
  }
}

// Settings another user could have written never choose the server: the saved URL of a dead
// port is used only from a folder and file of the user's own that no one else may write.
TEST_F(LocalFaults, SettingsOthersControlAreNotRead) {
  constexpr int kNobody = 65534;
  struct Case {
    const char* name;
    int user;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    mode_t file_mode;
    bool read;
  };
  const Case cases[] = {
      {"own", 0, 0, 0700, 0, 0600, true},
      {"own, as another user", kNobody, kNobody, 0700, kNobody, 0644, true},
      {"root's, as another user", kNobody, 0, 0755, 0, 0644, false},
      {"another user's", 0, kNobody, 0755, kNobody, 0644, false},
      {"folder anyone may write", 0, 0, 0777, 0, 0600, false},
      {"file its group may write", 0, 0, 0700, 0, 0660, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir user_home;
    ASSERT_EQ(chown(user_home.path().c_str(), c.user, c.user), 0);
    const std::string dir = user_home.path() + "/.tessra";
    fs::create_directory(dir);
    WriteFile(dir + "/config.json",
              "{\"projects\": {\"p\": {\"apiUrl\": \"http://127.0.0.1:1\"}}}");
    ASSERT_EQ(chown((dir + "/config.json").c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(chmod((dir + "/config.json").c_str(), c.file_mode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
    auto get = RunTessra({"secret", "get", "db", "--project", "p"},
                         {.env = {{"HOME", user_home.path()},
                                  {"TESSRA_REFRESH_TOKEN", "not-a-token"},
                                  {"TESSRA_API_URL", url()},
                                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                          .cwd = user_home.path(),
                          .run_as_uid = c.user});
    EXPECT_EQ(get.status, 1);
    if (c.read) {
      EXPECT_THAT(get.err, HasSubstr("Couldn't connect to server")) << "the saved URL is used";
    } else {
      EXPECT_THAT(get.err, HasSubstr("API error 401")) << "the saved URL is not used";
    }
  }
}

// Under AddressSanitizer the peak measures its allocator (quarantine, redzones), not tessra's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMeasuresTessraMemory = false;
#else
constexpr bool kMeasuresTessraMemory = true;
#endif

// A project file that `run` refuses before it asks the service anything: the service is a bare
// listening socket, so even a connection would show.
class RefusedProjectFile : public ::testing::Test {
 protected:
  ~RefusedProjectFile() override { close(service_.fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(service_.port); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  Outcome Run(std::vector<std::string> args) {
    return RunTessra(std::move(args), {.env = {{"HOME", dir_.path()},
                                               {"TESSRA_REFRESH_TOKEN", "refresh"},
                                               {"TESSRA_API_URL", std::nullopt},
                                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                                       .cwd = dir_.path()});
  }
  bool Contacted() const {
    pollfd pending{.fd = service_.fd, .events = POLLIN, .revents = 0};
    return poll(&pending, 1, 0) != 0;
  }

  TempDir dir_;
  LoopbackListener service_ = ListenOnLoopback();
};

TEST_F(RefusedProjectFile, NameThatCannotBeAnEnvironmentVariable) {
  for (const auto& [entry, quoted] :
       {std::pair<std::string, std::string>{"\"A=B\": k", "\"A=B\""}, {"\"\": k", "\"\""}}) {
    SCOPED_TRACE(entry);
    WriteFile(Path("tessra.yaml"), "project: p\napiUrl: " + url() + "\nsecrets:\n  FINE: k\n  " +
                                       entry + "\n");
    const Outcome o = Run({"run", "--", "sh", "-c", "touch started"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith("Error: invalid environment variable name " + quoted +
                                  " in tessra.yaml\n"));
    EXPECT_FALSE(fs::exists(Path("started"))) << "no child";
    EXPECT_FALSE(Contacted());
  }
}

TEST_F(RefusedProjectFile, ReadThroughAPipe) {
  const Outcome o = RunProgram(
      {"bash", "-c",
       "exec \"$0\" run --config <(printf 'project: p\\nsecrets:\\n  \"A=B\": k\\n') -- true",
       BuiltProgram("tessra")},
      {.env = {{"HOME", dir_.path()}, {"TESSRA_REFRESH_TOKEN", "refresh"}}, .cwd = dir_.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("Error: invalid environment variable name \"A=B\" in /dev/fd/"));
}

// An endless project file, named directly or through a link, fails at the size limit at once.
TEST_F(RefusedProjectFile, EndlessFileStopsAtTheSizeLimit) {
  ASSERT_EQ(symlink("/dev/zero", Path("tessra.yaml").c_str()), 0);
  for (const auto& [args, path] :
       {std::pair{std::vector<std::string>{"run", "--config", "/dev/zero", "--", "true"},
                  std::string("/dev/zero")},
        {{"run", "--", "true"}, "tessra.yaml"}}) {
    SCOPED_TRACE(path);
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith(fmt::format(
                           "Error: loading {0}: reading {0}: read {0}: file larger than 16 MiB\n",
                           path)));
    EXPECT_LT(o.elapsed, 10s);
    if (kMeasuresTessraMemory) {
      EXPECT_LT(o.peak_rss_kib, 64 * 1024);
    }
    EXPECT_FALSE(Contacted());
  }
}

// The fetch of `run` hangs on a service that never answers.
class InterruptedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() + "/tessra.yaml",
              "project: p\napiUrl: " + service_.url() + "\nsecrets:\n  V: k\n");
  }
  std::vector<std::string> RunArgs(const std::string& script) const {
    return {BuiltProgram("tessra"), "run", "--", "sh", "-c", script};
  }
  Options RunOptions() const {
    return {.env = {{"HOME", dir_.path()},
                    {"TESSRA_REFRESH_TOKEN", "refresh"},
                    {"TESSRA_API_URL", std::nullopt}},
            .cwd = dir_.path()};
  }
  Process Start(const std::string& script) { return Process(RunArgs(script), RunOptions()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  HostileService service_{[](HostileConnection& c) {
    if (c.target() == "/v1/projects/p/secrets/stall") return c.Stall();
    if (c.target() == "/v1/projects/p/secrets/drop") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"val");
      return;
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"value\":\"v1\"}");
  }};
};

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 10s) {
  for (auto start = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - start < limit; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

TEST_F(InterruptedRun, SigintDuringTheFetchEndsAtOnceWithoutAChild) {
  WriteFile(Path("tessra.yaml"),
            "project: p\napiUrl: " + service_.url() + "\nsecrets:\n  V: stall\n");
  Process tessra = Start("touch started");
  ASSERT_TRUE(WaitFor([&] { return service_.answered() == 1; }));
  tessra.Signal(SIGINT);
  const Outcome ended = tessra.Wait(5s);
  EXPECT_EQ(ended.status, 128 + SIGINT);
  EXPECT_LT(ended.elapsed, 5s);
  EXPECT_FALSE(fs::exists(Path("started")));
}

TEST_F(InterruptedRun, SigintDuringTheChildIsForwardedOnce) {
  Process tessra = Start(
      "trap 'echo interrupted >> interrupts' INT; echo $$ > ready; "
      "while :; do sleep 0.05; done");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("ready")) && fs::file_size(Path("ready")); }));
  tessra.Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("interrupts")); }));
  tessra.Signal(SIGINT);
  tessra.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  const pid_t child = std::stoi(ReadFile(Path("ready")));
  EXPECT_TRUE(tessra.Running()) << "later signals neither end tessra nor reach the child";
  EXPECT_EQ(ReadFile(Path("interrupts")), "interrupted\n");
  kill(child, SIGKILL);
  const Outcome ended = tessra.Wait(5s);
  EXPECT_EQ(ended.status, 255);
  EXPECT_EQ(ended.err, "");
}

TEST_F(InterruptedRun, OtherEndingSignalsReachTheChildEachTimeAndTessraWaits) {
  // The shell knows SIGSTKFLT and the real-time signals by number only.
  const std::pair<int, std::string> signals[] = {
      {SIGHUP, "HUP"},   {SIGQUIT, "QUIT"},     {SIGUSR1, "USR1"},  {SIGUSR2, "USR2"},
      {SIGALRM, "ALRM"}, {SIGPIPE, "PIPE"},     {SIGTRAP, "TRAP"},  {SIGSYS, "SYS"},
      {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},     {SIGIO, "IO"},      {SIGPROF, "PROF"},
      {SIGPWR, "PWR"},   {SIGVTALRM, "VTALRM"}, {SIGSTKFLT, "16"},
      {SIGRTMIN, std::to_string(SIGRTMIN)},   {SIGRTMAX, std::to_string(SIGRTMAX)},  {SIGHUP, "HUP"},       {SIGPIPE, "PIPE"},
  };
  std::string traps;
  for (const auto& [signo, name] : signals) traps += " " + name;
  Process tessra = Start("for s in" + traps + "; do trap \"echo $s >> got\" $s; done; "
                         "echo $$ > ready; while [ ! -e stop ]; do sleep 0.05; done");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("ready")) && fs::file_size(Path("ready")); }));
  std::string expected;
  for (const auto& [signo, name] : signals) {
    tessra.Signal(signo);
    expected += name + "\n";
    const auto got = [&] { return fs::exists(Path("got")) ? ReadFile(Path("got")) : ""s; };
    ASSERT_TRUE(WaitFor([&] { return got() == expected; })) << name << ": " << got();
  }
  EXPECT_TRUE(tessra.Running());
  WriteFile(Path("stop"), "");
  const Outcome ended = tessra.Wait(5s);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "");
}

TEST_F(InterruptedRun, ChildInheritsAClosedStandardOutputAsDevNull) {
  const Outcome ended =
      RunProgram(WithStdoutClosed(RunArgs("t=$(readlink /proc/$$/fd/1); "
                                          "{ echo probe; } 2>/dev/null || t=\"$t refused\"; "
                                          "echo \"$t\" > fd1")),
                 RunOptions());
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ReadFile(Path("fd1")), "/dev/null refused\n");
}

TEST_F(InterruptedRun, ServiceDroppingTheConnectionFailsTheFetch) {
  WriteFile(Path("tessra.yaml"),
            "project: p\napiUrl: " + service_.url() + "\nsecrets:\n  V: k\n  W: drop\n");
  const Outcome ended = Start("touch started").Wait(25s);
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.err, StartsWith("Error: fetching secrets: fetching drop (env: W): request to "
                                    "/v1/projects/p/secrets/drop failed: "));
  EXPECT_FALSE(fs::exists(Path("started")));
}

}  // namespace
}  // namespace tessra::test_support
