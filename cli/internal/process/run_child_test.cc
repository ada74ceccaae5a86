// RunChild sets process-wide signal handling, so it is exercised inside a small driver program
// (test_driver.cc) that these tests start, feed, signal and read, leaving the test runner alone.
#include "cli/internal/process/run_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using test_support::Outcome;
using test_support::Process;
using namespace std::string_literals;

// Both helper programs are located once, during static initialization; kChild is the program most
// tests have the driver start, and its modes print what it observes.
const std::string kDriver = test_support::BuiltProgram("tessra_process_test_driver");
const std::string kChild = test_support::BuiltProgram("tessra_process_test_child");
// Upper bound for each wait on a driver's output, its end, or its pending signals.
constexpr auto kPatience = std::chrono::seconds(20);

// The driver's command line with `args`.
std::vector<std::string> DriverArgs(std::vector<std::string> args) {
  // The driver's own path goes first, as argv[0].
  args.insert(args.begin(), kDriver);
  return args;
}

// The driver with `args`, fed `input`, run to its end.
Outcome RunDriver(std::vector<std::string> args, std::string input = "") {
  // Only the input option is named, so every other option of RunProgram keeps its default.
  return test_support::RunProgram(DriverArgs(std::move(args)), {.input = std::move(input)});
}

// Waits until the process has taken every signal sent to it.
void AwaitSignalsTaken(pid_t pid) {
  // Polls until the deadline, since nothing notifies the test when a signal has been taken.
  const auto deadline = steady_clock::now() + kPatience;
  while (steady_clock::now() < deadline) {
    // Read afresh each round, as the kernel regenerates the file's contents on every read.
    std::istringstream status(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
      // ShdPnd is the hex mask of signals pending for the whole process; any digit other than 0
      // after index 7, just past the label, means one is still waiting.
      if (line.starts_with("ShdPnd:")) {
        pending = line.find_first_not_of("0\t ", 7) != std::string::npos;
      }
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached only when the mask stayed non-zero for all of kPatience.
  ADD_FAILURE() << "signals still pending";
}

// A pseudo-terminal: the driver gets the device as its controlling terminal, the test types on
// the other side.
class PseudoTerminal {
 public:
  // O_NOCTTY keeps the terminal from becoming the test runner's controlling terminal; grantpt and
  // unlockpt must both succeed before the terminal device can be opened.
  PseudoTerminal() : fd_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) ADD_FAILURE() << "no pseudo-terminal";
  }
  ~PseudoTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Empty when opening failed, which the constructor has already recorded as a test failure.
  std::string device() const { return fd_ >= 0 ? ptsname(fd_) : ""; }
  // Typing the interrupt character on this side makes the terminal send SIGINT to its foreground
  // process group, not to one process.
  void PressCtrlC() const { ASSERT_EQ(write(fd_, "\x03", 1), 1); }
  // The quit character likewise sends SIGQUIT to the whole foreground group.
  void PressCtrlBackslash() const { ASSERT_EQ(write(fd_, "\x1c", 1), 1); }

 private:
  int fd_;
};

// Exit statuses pass through unchanged, and a child ended by any signal, SIGKILL or SIGTERM alike,
// makes the driver end with 255; neither path may print anything.
TEST(RunChildTest, EndsWithTheChildsStatus) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 255},
      {"kill -TERM $$", 255},
  };
  for (const auto& c : cases) {
    const Outcome finished = RunDriver({"sh", "-c", c.script});
    EXPECT_EQ(finished.status, c.status) << c.script;
    EXPECT_EQ(finished.out + finished.err, "") << c.script;
  }
}

// The inner driver starts with SIGCHLD ignored; unless it restores the default, the kernel reaps
// sh by itself and waiting fails instead of giving 3.
TEST(RunChildTest, KeepsTheChildsStatusWhenStartedWithSigchldIgnored) {
  const Outcome finished =
      RunDriver({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" sh -c 'exit 3'", kDriver});
  // bash (unlike dash) passes an ignored SIGCHLD on to the inner driver, named by $0; the outer
  // one only passes its status on.
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(finished.status, 3);
}

// The child shares the driver's standard streams, so the fed input that cat reads comes straight
// back out on standard output.
TEST(RunChildTest, PassesTheStandardStreams) {
  const Outcome finished = RunDriver({"sh", "-c", "cat; echo to-err >&2"}, "line one\nline two\n");
  EXPECT_EQ(finished.out, "line one\nline two\n");
  EXPECT_EQ(finished.err, "to-err\n");
  EXPECT_EQ(finished.status, 0);
}

// Secrets fill only names unset in the exact environment: HOME and EMPTY are inherited, so only
// NEW is added, and HOME=/root gives way to HOME=/again at its own place; env -0 ends entries with
// NUL, hence the std::string literal.
TEST(RunChildTest, PassesTheEnvironmentAndArguments) {
  const Outcome finished = test_support::RunProgram(
      DriverArgs({"--secret", "HOME=from-secret", "--secret", "NEW=n", "--secret",
                  "EMPTY=from-secret", "env", "-0"}),
      {.exact_env = {"PATH=/usr/bin:/bin", "HOME=/root", "EMPTY=", "HOME=/again"}});
  EXPECT_EQ(finished.out, "PATH=/usr/bin:/bin\0EMPTY=\0HOME=/again\0NEW=n\0"s);
  EXPECT_EQ(finished.status, 0);

  // Arguments reach the child unchanged, spaces and empty ones included; "a b" becomes $0 of the
  // inner script.
  const Outcome args = RunDriver({"sh", "-c", "printf '%s|' \"$0\" \"$@\"", "a b", "", "c"});
  EXPECT_EQ(args.out, "a b||c|");
}

TEST(RunChildTest, ChildGetsOnlyTheStandardDescriptors) {
  // Even with --leak-fd given to the driver, the child must report only descriptors 0, 1 and 2.
  const Outcome finished = RunDriver({"--leak-fd", kChild, "fds"});
  EXPECT_EQ(finished.out, "0 1 2\n");
  EXPECT_EQ(finished.status, 0);
}

TEST(RunChildTest, ChildStartsWithDefaultSignalsAndDumpable) {
  // Whatever the two driver flags change, the child must start with no blocked signal, none of
  // signals 1 to 31 ignored, and dumpable set to 1.
  const Outcome finished =
      RunDriver({"--disturb-signals", "--non-dumpable", kChild, "signal-state"});
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  int dumpable = -1;
  // All three fields must be parsed, or the child's output is printed to show what it wrote.
  ASSERT_EQ(std::sscanf(finished.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\ndumpable: %d",
                        &blocked, &ignored, &dumpable),
            3)
      << finished.out;
  EXPECT_EQ(blocked, 0u);
  // Signals 1 to 31; glibc's posix_spawn leaves its two reserved real-time signals ignored.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << std::hex << ignored;
  EXPECT_EQ(dumpable, 1);
}

TEST(RunChildTest, ForwardsTheFirstSignalOnceAndIgnoresLaterOnes) {
  // Each signal gets a fresh driver, so the once-only forwarding starts anew.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Process driver(DriverArgs({kChild, "signals"}), {.input = std::nullopt});
    // Signalling only after "ready" is read means the child is already running under the driver.
    ASSERT_EQ(driver.ReadLine(kPatience), "ready");
    ASSERT_EQ(kill(driver.pid(), signo), 0);
    EXPECT_EQ(driver.ReadLine(kPatience), signo == SIGTERM ? "TERM" : "INT");
    // Both later signals must be swallowed by the driver: neither forwarded nor ending it.
    ASSERT_EQ(kill(driver.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(driver.pid(), SIGINT), 0);
    // Both signals must be delivered and handled before the driver is waited for, so the empty
    // output shows they were not forwarded.
    AwaitSignalsTaken(driver.pid());
    const Outcome finished = driver.Wait(kPatience);
    EXPECT_EQ(finished.out, "");  // nothing more reached the child
    EXPECT_EQ(finished.status, 1);  // the child's count: the driver was not ended by them
  }
}

TEST(RunChildTest, TerminalInterruptIsNotSentTwice) {
  // Ctrl-C reaches the whole foreground group, the child included, on its own.
  PseudoTerminal terminal;
  Process driver(DriverArgs({kChild, "signals"}),
                 {.input = std::nullopt, .terminal = terminal.device()});
  ASSERT_EQ(driver.ReadLine(kPatience), "ready");
  terminal.PressCtrlC();
  // The child reports a single INT, though the driver also received the terminal's SIGINT.
  EXPECT_EQ(driver.ReadLine(kPatience), "INT");
  AwaitSignalsTaken(driver.pid());
  // That interrupt counted as the one forwarded signal.
  ASSERT_EQ(kill(driver.pid(), SIGTERM), 0);
  AwaitSignalsTaken(driver.pid());
  const Outcome finished = driver.Wait(kPatience);
  EXPECT_EQ(finished.out, "");
  // As after a forwarded signal, the later SIGTERM neither reaches the child nor ends the driver.
  EXPECT_EQ(finished.status, 1);
}

// Unlike SIGTERM and SIGINT, each of these is passed on every time, so two sends give two lines
// and a count of 2.
TEST(RunChildTest, PassesOnEveryOtherEndingSignalAndOutlivesTheChild) {
  const struct {
    int signo;
    // The child's report; real-time signals are written as offsets from SIGRTMIN, so the line for
    // SIGRTMAX is computed from the platform's range.
    std::string line;
  } cases[] = {
      {SIGHUP, "HUP"},       {SIGQUIT, "QUIT"},   {SIGUSR1, "USR1"},
      {SIGUSR2, "USR2"},     {SIGALRM, "ALRM"},   {SIGPIPE, "PIPE"},
      {SIGTRAP, "TRAP"},     {SIGSYS, "SYS"},     {SIGXCPU, "XCPU"},
      {SIGXFSZ, "XFSZ"},     {SIGIO, "POLL"},     {SIGPROF, "PROF"},
      {SIGVTALRM, "VTALRM"}, {SIGPWR, "PWR"},     {SIGSTKFLT, "STKFLT"},
      {SIGRTMIN, "RTMIN+0"}, {SIGRTMAX, "RTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Process driver(DriverArgs({kChild, "signals"}), {.input = std::nullopt});
    ASSERT_EQ(driver.ReadLine(kPatience), "ready");
    for (int send = 0; send < 2; ++send) {
      // Each send is answered before the next, so the two cannot merge into one pending instance
      // as standard signals do.
      ASSERT_EQ(kill(driver.pid(), c.signo), 0);
      EXPECT_EQ(driver.ReadLine(kPatience), c.line);
    }
    AwaitSignalsTaken(driver.pid());
    const Outcome finished = driver.Wait(kPatience);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.status, 2);  // the child's count: the driver was not ended by them
  }
}

TEST(RunChildTest, TerminalQuitIsNotSentTwice) {
  PseudoTerminal terminal;
  Process driver(DriverArgs({kChild, "signals"}),
                 {.input = std::nullopt, .terminal = terminal.device()});
  ASSERT_EQ(driver.ReadLine(kPatience), "ready");
  terminal.PressCtrlBackslash();
  EXPECT_EQ(driver.ReadLine(kPatience), "QUIT");
  AwaitSignalsTaken(driver.pid());
  // Unlike an interrupt, a quit sent to the driver alone is still passed on afterwards.
  ASSERT_EQ(kill(driver.pid(), SIGQUIT), 0);
  EXPECT_EQ(driver.ReadLine(kPatience), "QUIT");
  AwaitSignalsTaken(driver.pid());
  const Outcome finished = driver.Wait(kPatience);
  EXPECT_EQ(finished.out, "");
  // Two QUITs counted by the child: one from the terminal, one forwarded.
  EXPECT_EQ(finished.status, 2);
}

// Creates files in a scratch directory that the tests then try to start.
class StartFailureTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    test_support::WriteFile(path, content);
    // chmod is not affected by the umask, so the file ends up with exactly `mode`.
    chmod(path.c_str(), mode);
    return path;
  }

  test_support::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(StartFailureTest, ReportsThePathAndTheSystemsReason) {
  const struct {
    std::string path;
    // The system's message for the failed start; for bad-interpreter it is ENOENT although the
    // file exists, because its #! line names a missing program.
    const char* reason;
  } cases[] = {
      {MakeFile("not-executable", "#!/bin/sh\n", 0644), "Permission denied"},
      {MakeFile("no-format", "echo not a program\n", 0755), "Exec format error"},
      {MakeFile("bad-interpreter", "#!/nonexistent/sh\n", 0755), "No such file or directory"},
      {dir_ + "/missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The expected message names the path exactly as passed, with status 1 for any failure to
    // start.
    const Outcome finished = RunDriver({"--no-lookup", c.path});
    EXPECT_EQ(finished.err, "starting \"" + c.path + "\": " + c.reason + "\n");
    EXPECT_EQ(finished.status, 1) << c.path;
  }
}

TEST_F(StartFailureTest, RefusesNulBytesWithoutStarting) {
  // Refused before anything process-wide is touched, so it can run right here.
  const std::string marker = dir_ + "/started";
  // Were the shell ever started, it would create the marker file named by $0, which the last check
  // looks for.
  const std::vector<std::string> argv{"/bin/sh", "-c", "touch \"$0\"", marker};
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // The name reported is the text before the entry's '=', with a NUL shown as \x00; arguments
    // count from 0, so the third is argument 2.
    const char* message;
  } cases[] = {
      {argv, {"PATH=/bin", "DB_URL=abc\0def"s},
       "starting \"/bin/sh\": environment variable \"DB_URL\" contains a NUL byte"},
      {argv, {"ODD\0NAME=x"s},
       "starting \"/bin/sh\": environment variable \"ODD\\x00NAME\" contains a NUL byte"},
      {{"/bin/sh", "-c", "touch \0"s, marker}, {},
       "starting \"/bin/sh\": argument 2 contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunChild("/bin/sh", c.argv, c.env);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), c.message);
  }
  // The marker's absence shows that no case started the shell.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tessra::process
