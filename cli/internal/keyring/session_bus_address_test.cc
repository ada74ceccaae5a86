#include "cli/internal/keyring/session_bus_address.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessra::keyring {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "<unset>";
}

// A run-time directory and a PATH whose only dbus-launch prints `launcher_output`.
class FindSessionBusAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(runtime_.c_str(), 0700);
    mkdir(bin_.c_str(), 0700);
  }
  void InstallLauncher(const std::string& script) {
    WriteFile(bin_ + "/dbus-launch", "#!/bin/sh\n" + script + "\n");
    chmod((bin_ + "/dbus-launch").c_str(), 0755);
  }

  TempDir dir_;
  std::string runtime_ = dir_.path() + "/run";
  std::string bin_ = dir_.path() + "/bin";
  ScopedEnv address_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv path_{"PATH", bin_ + ":/usr/bin:/bin"};
  ScopedEnv launched_{"LAUNCHED_ADDRESS", std::nullopt};
};

TEST_F(FindSessionBusAddressTest, EnvironmentComesFirst) {
  WriteFile(runtime_ + "/bus", "");
  address_.Set("tcp:host=x,port=1;anything");
  EXPECT_EQ(FindSessionBusAddress(runtime_), "tcp:host=x,port=1;anything");
}

TEST_F(FindSessionBusAddressTest, RuntimeBusIsEscapedAndExported) {
  std::string odd = runtime_ + "/a dir";
  mkdir(odd.c_str(), 0700);
  WriteFile(odd + "/bus", "");  // any existing entry counts, even a plain file
  for (const char* variable : {"", "autolaunch:"}) {
    address_.Set(variable);
    EXPECT_EQ(FindSessionBusAddress(odd), "unix:path=" + runtime_ + "/a%20dir/bus");
    EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + runtime_ + "/a%20dir/bus");
  }
}

TEST_F(FindSessionBusAddressTest, DbusSessionFile) {
  InstallLauncher("echo LAUNCHED_ADDRESS=from-launcher");
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/x,guid=1\r\n\n", "unix:path=/x,guid=1"},
      {"DBUS_SESSION_BUS_ADDRESS=tcp:host=h,port=1", "tcp:host=h,port=1"},
      // Not usable: the launcher is asked instead.
      {"DBUS_SESSION_BUS_ADDRESS=\n", "from-launcher"},
      {"OTHER=unix:path=/x\n", "from-launcher"},
  };
  for (const Case& c : cases) {
    address_.Set(std::nullopt);
    WriteFile(runtime_ + "/dbus-session", c.content);
    EXPECT_EQ(FindSessionBusAddress(runtime_), c.want) << c.content;
    if (c.want != "from-launcher") {
      EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), c.want);
    }
  }
}

TEST_F(FindSessionBusAddressTest, Launcher) {
  struct Case {
    std::string script;
    std::string want;  // the address, or the error text
    const char* variable;  // the variable that must now hold the address
  };
  const Case cases[] = {
      {"echo DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/x,guid=9\necho DBUS_SESSION_BUS_PID=1",
       "unix:abstract=/tmp/x,guid=9", "DBUS_SESSION_BUS_ADDRESS"},
      // Standard error is read too, and the named variable is the one that is set.
      {"echo LAUNCHED_ADDRESS=unix:path=/y >&2", "unix:path=/y", "LAUNCHED_ADDRESS"},
      {"echo no address here", "dbus: couldn't determine address of session bus", nullptr},
      {"printf 'A=b'", "dbus: couldn't determine address of session bus", nullptr},
      {"printf 'first line\\nA=b\\n'", "dbus: couldn't determine address of session bus", nullptr},
      {"echo A=b; exit 3", "dbus-launch: exit status 3", nullptr},
  };
  for (const Case& c : cases) {
    address_.Set(std::nullopt);
    InstallLauncher(c.script);
    auto address = FindSessionBusAddress(runtime_);
    EXPECT_EQ(address ? *address : address.error().message(), c.want) << c.script;
    if (c.variable != nullptr) {
      EXPECT_EQ(Env(c.variable), c.want) << c.script;
    }
  }
}

// A launcher reachable only through a relative PATH element is never started: a checkout could
// plant one. It counts as no launcher; one under an absolute element is used.
TEST_F(FindSessionBusAddressTest, LauncherOnlyUnderAbsolutePathElements) {
  InstallLauncher("echo DBUS_SESSION_BUS_ADDRESS=unix:path=/from-bin");
  const std::string work = dir_.path() + "/work";
  const std::string empty = dir_.path() + "/empty";  // absolute, without a launcher
  const std::string marker = dir_.path() + "/planted-ran";
  for (const std::string& folder : {work, work + "/rel/dir", empty}) {
    std::filesystem::create_directories(folder);
  }
  for (const std::string& folder : {work, work + "/rel/dir"}) {
    WriteFile(folder + "/dbus-launch", "#!/bin/sh\ntouch " + marker +
                                           "\necho DBUS_SESSION_BUS_ADDRESS=unix:path=/planted\n");
    chmod((folder + "/dbus-launch").c_str(), 0755);
  }
  test_support::ScopedCwd in_work(work);

  constexpr char kNotFound[] = "exec: \"dbus-launch\": No such file or directory";
  struct Case {
    std::string path;
    std::string want;  // the address, or the error text
  };
  const Case cases[] = {
      {":" + empty, kNotFound},
      {empty + ":", kNotFound},
      {"::", kNotFound},
      {".", kNotFound},
      {"rel/dir", kNotFound},
      {empty + ":rel/dir:" + empty, kNotFound},
      // The first hit decides, as for the command of `run`.
      {".:" + bin_, kNotFound},
      {empty + ":" + bin_ + ":", "unix:path=/from-bin"},
      {bin_ + ":.", "unix:path=/from-bin"},
  };
  for (const Case& c : cases) {
    address_.Set(std::nullopt);
    path_.Set(c.path);
    auto address = FindSessionBusAddress(runtime_);
    EXPECT_EQ(address ? *address : address.error().message(), c.want) << c.path;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.path;
  }
}

// The pid the launcher reports is the bus to stop, and only a plain number counts.
TEST_F(FindSessionBusAddressTest, StopsOnlyTheBusTheLauncherReported) {
  const std::string pid_file = dir_.path() + "/pid";
  struct Case {
    std::string pid_line;  // "$!" stands for the pid of the stand-in bus
    bool stopped;
  };
  const Case cases[] = {
      {"DBUS_SESSION_BUS_PID=$!", true},
      {"DBUS_SESSION_BUS_PID=$!x", false},
      {"DBUS_SESSION_BUS_PID= $!", false},
      {"OTHER_PID=$!", false},
  };
  for (const Case& c : cases) {
    address_.Set(std::nullopt);
    InstallLauncher("sleep 60 </dev/null >/dev/null 2>&1 &\necho $! >" + pid_file +
                    "\necho DBUS_SESSION_BUS_ADDRESS=unix:path=/x\necho " + c.pid_line);
    ASSERT_TRUE(FindSessionBusAddress(runtime_)) << c.pid_line;
    const pid_t bus = std::stoi(test_support::ReadFile(pid_file));
    StopLaunchedBus();
    StopLaunchedBus();  // a second call has nothing left to stop
    // Gone or a zombie: the stand-in's parent shell has ended, and no one may reap it.
    auto ended = [&] {
      std::string stat = test_support::ReadFile("/proc/" + std::to_string(bus) + "/stat");
      return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
    };
    for (int i = 0; i < 250 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stopped ? 20 : 1));
    }
    EXPECT_EQ(ended(), c.stopped) << c.pid_line;
    kill(bus, SIGKILL);
  }
}

TEST_F(FindSessionBusAddressTest, MissingLauncher) {
  path_.Set(bin_);
  auto address = FindSessionBusAddress(runtime_);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "exec: \"dbus-launch\": No such file or directory");
}

}  // namespace
}  // namespace tessra::keyring
