// With no session bus around, tessra starts one through the real dbus-launch; that bus and the
// keyring daemon activated on it must end with tessra instead of piling up, two per command. A
// bus that tessra found rather than started is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/faults/hostile_service.h"
#include "tests/support/keyring_peers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat; ' ' when there is no such process.
char ProcessState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? ' ' : stat[name_end + 2];
}

// Still running: neither gone nor a zombie waiting for a parent that does not reap it.
bool Alive(pid_t pid) {
  char state = ProcessState(pid);
  return state != ' ' && state != 'Z' && state != 'X';
}

// Live processes named `comm` (as /proc shows it) that inherited HOME=`home`: only what this
// test's tessra started, never the machine's own daemons nor other tests' buses.
std::vector<pid_t> LiveWithHome(const std::string& comm, const std::string& home) {
  std::vector<pid_t> found;
  const std::string wanted = "HOME=" + home;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (ReadFile(entry.path() / "comm") != comm + "\n") continue;
    std::string environ = ReadFile(entry.path() / "environ");
    size_t at = 0;
    bool match = false;
    for (size_t end; !match && (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
      match = environ.compare(at, end - at, wanted) == 0;
    }
    pid_t pid = std::stoi(name);
    if (match && Alive(pid)) found.push_back(pid);
  }
  return found;
}

class LaunchedBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& dir : {home_, runtime_, bin_}) fs::create_directory(dir);
    chmod(runtime_.c_str(), 0700);
    // The real launcher, with what it printed kept for the test.
    WriteFile(bin_ + "/dbus-launch", "#!/bin/sh\nout=$(/usr/bin/dbus-launch) || exit $?\n"
                                     "printf '%s\\n' \"$out\" >" + launched_ + "\n"
                                     "printf '%s\\n' \"$out\"\n");
    chmod((bin_ + "/dbus-launch").c_str(), 0755);
    WriteFile(home_ + "/tessra.yaml", "project: p\nsecrets:\n  V: k\n");
  }
  void TearDown() override { KillLeftovers(); }

  // A failed case must not leave its daemons to the next ones.
  void KillLeftovers() const {
    for (const char* comm : {"dbus-daemon", "gnome-keyring-d"}) {
      for (pid_t pid : LiveWithHome(comm, home_)) kill(pid, SIGKILL);
    }
  }

  // A bare environment: no DISPLAY, no bus address, a private home and run-time dir.
  Options BareOptions(std::vector<std::string> extra_env = {}) const {
    Options options;
    options.cwd = home_;
    options.exact_env = {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_,
                         "XDG_RUNTIME_DIR=" + runtime_};
    options.exact_env.insert(options.exact_env.end(), extra_env.begin(), extra_env.end());
    return options;
  }

  Outcome Tessra(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return RunTessra(std::move(args), BareOptions(std::move(extra_env)));
  }

  // The DBUS_SESSION_BUS_PID that the launcher printed, or 0 when it did not run.
  pid_t LaunchedPid() const {
    std::string out = ReadFile(launched_);
    constexpr std::string_view kPid = "DBUS_SESSION_BUS_PID=";
    size_t at = out.find(kPid);
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + kPid.size()));
  }

  // Waits up to 5 s for `bus` and every other daemon this test's tessra started to end (a
  // process on its way out shows no environment any more); what is left.
  std::vector<pid_t> LeftBehind(pid_t bus) const {
    std::vector<pid_t> left;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      left = LiveWithHome("dbus-daemon", home_);
      auto keyrings = LiveWithHome("gnome-keyring-d", home_);
      left.insert(left.end(), keyrings.begin(), keyrings.end());
      if (Alive(bus) && std::find(left.begin(), left.end(), bus) == left.end()) {
        left.push_back(bus);
      }
      if (left.empty()) break;
    }
    return left;
  }

  TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string runtime_ = dir_.path() + "/run";
  std::string bin_ = dir_.path() + "/bin";
  std::string launched_ = dir_.path() + "/launched";
};

TEST_F(LaunchedBusTest, LaunchedBusAndItsKeyringEndWithTessra) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"logout", "--project", "p"}, 0},
      // A failure after the keyring lookup ends through another path.
      {{"run", "--", "true"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove(launched_);
    auto outcome = Tessra(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    pid_t bus = LaunchedPid();
    ASSERT_GT(bus, 1) << "dbus-launch did not run";
    EXPECT_EQ(LeftBehind(bus), std::vector<pid_t>{});
    KillLeftovers();
  }
}

// `run` ends with its child's failing status by another path than a normal exit; the bus it
// launched to look for a stored login still goes. The project file's setup key gets it to the
// child without a stored login.
TEST_F(LaunchedBusTest, LaunchedBusEndsWhenTheChildOfRunFails) {
  const std::string admin_token = "launched-bus-admin-token";
  Process server({BuiltProgram("tessra-server"), "dev"},
                 {.env = {{"TESSRA_SERVER_ADMIN_TOKEN", admin_token}}});
  const std::string line = server.ReadLine();
  const std::string prefix = "listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::string url = line.substr(prefix.size());
  const Outcome created = Tessra({"project", "create", "p", "--api-url", url},
                                 {"TESSRA_ADMIN_TOKEN=" + admin_token});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string key_label = "Setup key (admin): ";
  const size_t at = created.out.find(key_label);
  ASSERT_NE(at, std::string::npos) << created.out;
  const size_t key_at = at + key_label.size();
  const std::string key = created.out.substr(key_at, created.out.find('\n', key_at) - key_at);
  WriteFile(home_ + "/tessra.yaml", "project: p\napiUrl: " + url + "\nsetupKey: " + key +
                                        "\nsecrets: {}\n");

  const Outcome run = Tessra({"run", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(run.status, 3) << run.err;
  const pid_t bus = LaunchedPid();
  ASSERT_GT(bus, 1) << "dbus-launch did not run";
  EXPECT_EQ(LeftBehind(bus), std::vector<pid_t>{});
}

// A signal sent by another process while `run` still fetches (its enrollment stalls) ends tessra
// as the signal's default action would, and the bus tessra launched goes first.
TEST_F(LaunchedBusTest, FatalSignalBeforeTheChildStopsTheBusAndEndsAsItsDefault) {
  HostileService service([](HostileConnection& c) { c.Stall(); });
  WriteFile(home_ + "/tessra.yaml", "project: p\napiUrl: " + service.url() +
                                        "\nsetupKey: k\nsecrets:\n  V: k\n");
  for (const int signo : {SIGTERM, SIGHUP, SIGPIPE, SIGPROF, SIGRTMIN + 2}) {
    SCOPED_TRACE(signo);
    fs::remove(launched_);
    const int answered = service.answered();
    Process tessra({BuiltProgram("tessra"), "run", "--", "touch", "started"}, BareOptions());
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         service.answered() == answered && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(service.answered(), answered) << "the enrollment never reached the service";
    tessra.Signal(signo);
    const Outcome ended = tessra.Wait(10s);
    EXPECT_EQ(ended.status, 128 + signo) << ended.err;
    EXPECT_FALSE(fs::exists(home_ + "/started"));
    const pid_t bus = LaunchedPid();
    ASSERT_GT(bus, 1) << "dbus-launch did not run";
    EXPECT_EQ(LeftBehind(bus), std::vector<pid_t>{});
    KillLeftovers();
  }
}

TEST_F(LaunchedBusTest, BusFoundInTheEnvironmentIsLeftRunning) {
  PrivateBus bus;
  // Its daemon is this test's only dbus-daemon child; tessra is also shown its pid, as a
  // launcher would print it, which must not count as a bus tessra started.
  pid_t daemon = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = ReadFile(entry.path() / "stat");
    if (stat.find("(dbus-daemon)") == std::string::npos) continue;
    size_t name_end = stat.rfind(')');
    if (std::stoi(stat.substr(name_end + 4)) == getpid()) {
      daemon = std::stoi(entry.path().filename());
    }
  }
  ASSERT_GT(daemon, 1);

  Tessra({"logout", "--project", "p"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                        "DBUS_SESSION_BUS_PID=" + std::to_string(daemon)});
  EXPECT_EQ(LaunchedPid(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Alive(daemon));
  WaitForBusName(bus.address(), "org.freedesktop.DBus");  // still answers
}

}  // namespace
}  // namespace tessra::test_support
