// RunChild sets process-wide signal handling, so it is exercised inside a small driver program
// (test_driver.cc) that these tests start, feed, signal and read, leaving the test runner alone.
#include "cli/internal/process/run_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessra::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using namespace std::string_literals;

const std::string kDriver = TESSRA_BINARY_DIR "/bin/tessra_process_test_driver";
const std::string kChild = TESSRA_BINARY_DIR "/bin/tessra_process_test_child";
constexpr auto kPatience = std::chrono::seconds(20);

struct Finished {
  int status = -1;  // the exit status; -1 when the driver did not exit normally
  std::string out;
  std::string err;
};

// One run of the driver with pipes on its standard streams, optionally in a session of its own
// with a terminal. Whatever happens, the driver is gone when this object is.
class Driver {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env;  // empty: the test's own
    bool with_terminal = false;
  };

  explicit Driver(const Options& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    std::string terminal;
    if (options.with_terminal) {
      terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
      }
      terminal = ptsname(terminal_);
    }

    std::vector<std::string> argv{kDriver};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv_ptrs;
    for (auto& a : argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    std::vector<std::string> env = options.env;
    std::vector<char*> env_ptrs;
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      if (options.with_terminal) {
        // A new session whose first terminal becomes its controlling one, with this process
        // group in the foreground.
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);
        if (tty < 0) _exit(120);
        close(tty);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv_ptrs[0], argv_ptrs.data(), options.env.empty() ? environ : env_ptrs.data());
      _exit(121);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_, terminal_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  void Write(std::string_view text) {
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void PressCtrlC() { ASSERT_EQ(write(terminal_, "\x03", 1), 1); }

  // The next line of standard output, without its line feed.
  std::string ReadLine() {
    const auto deadline = steady_clock::now() + kPatience;
    for (;;) {
      if (const size_t lf = out_buffer_.find('\n'); lf != std::string::npos) {
        std::string line = out_buffer_.substr(0, lf);
        out_buffer_.erase(0, lf + 1);
        return line;
      }
      if (!ReadSome(out_, out_buffer_, deadline)) return "<no line: " + out_buffer_ + ">";
    }
  }

  // Waits until the driver has taken every signal sent to it.
  void AwaitSignalsTaken() {
    const auto deadline = steady_clock::now() + kPatience;
    while (steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      bool pending = false;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
          pending = line.find_first_not_of("0\t ", 7) != std::string::npos;
        }
      }
      if (!pending) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "signals still pending";
  }

  // Ends the driver's input, reads both outputs to their end and collects its status.
  Finished Finish() {
    close(in_);
    in_ = -1;
    Finished finished;
    const auto deadline = steady_clock::now() + kPatience;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && steady_clock::now() < deadline) {
      pollfd fds[] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) out_open = ReadSome(out_, out_buffer_, deadline);
      if (fds[1].revents) err_open = ReadSome(err_, finished.err, deadline);
    }
    finished.out = out_buffer_;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "the driver did not end";
        return finished;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
    return finished;
  }

 private:
  // Appends what `fd` has; false at its end or when the deadline passed.
  static bool ReadSome(int fd, std::string& buffer, steady_clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 100) == 0) {
      if (steady_clock::now() > deadline) return false;
    }
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, n);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, terminal_ = -1;
  std::string out_buffer_;
};

Finished RunDriver(std::vector<std::string> args, std::string_view input = "") {
  Driver driver({.args = std::move(args)});
  driver.Write(input);
  return driver.Finish();
}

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
    const Finished finished = RunDriver({"sh", "-c", c.script});
    EXPECT_EQ(finished.status, c.status) << c.script;
    EXPECT_EQ(finished.out + finished.err, "") << c.script;
  }
}

TEST(RunChildTest, KeepsTheChildsStatusWhenStartedWithSigchldIgnored) {
  const Finished finished =
      RunDriver({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" sh -c 'exit 3'", kDriver});
  // bash (unlike dash) passes an ignored SIGCHLD on to the inner driver, named by $0; the outer
  // one only passes its status on.
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(finished.status, 3);
}

TEST(RunChildTest, PassesTheStandardStreams) {
  const Finished finished = RunDriver({"sh", "-c", "cat; echo to-err >&2"}, "line one\nline two\n");
  EXPECT_EQ(finished.out, "line one\nline two\n");
  EXPECT_EQ(finished.err, "to-err\n");
  EXPECT_EQ(finished.status, 0);
}

TEST(RunChildTest, PassesTheEnvironmentAndArguments) {
  Driver driver({.args = {"--secret", "HOME=from-secret", "--secret", "NEW=n", "--secret",
                          "EMPTY=from-secret", "env", "-0"},
                 .env = {"PATH=/usr/bin:/bin", "HOME=/root", "EMPTY=", "HOME=/again"}});
  const Finished finished = driver.Finish();
  EXPECT_EQ(finished.out, "PATH=/usr/bin:/bin\0EMPTY=\0HOME=/again\0NEW=n\0"s);
  EXPECT_EQ(finished.status, 0);

  const Finished args = RunDriver({"sh", "-c", "printf '%s|' \"$0\" \"$@\"", "a b", "", "c"});
  EXPECT_EQ(args.out, "a b||c|");
}

TEST(RunChildTest, ChildGetsOnlyTheStandardDescriptors) {
  const Finished finished = RunDriver({"--leak-fd", kChild, "fds"});
  EXPECT_EQ(finished.out, "0 1 2\n");
  EXPECT_EQ(finished.status, 0);
}

TEST(RunChildTest, ChildStartsWithDefaultSignalsAndDumpable) {
  const Finished finished =
      RunDriver({"--disturb-signals", "--non-dumpable", kChild, "signal-state"});
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  int dumpable = -1;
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
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Driver driver({.args = {kChild, "signals"}});
    ASSERT_EQ(driver.ReadLine(), "ready");
    ASSERT_EQ(kill(driver.pid(), signo), 0);
    EXPECT_EQ(driver.ReadLine(), signo == SIGTERM ? "TERM" : "INT");
    ASSERT_EQ(kill(driver.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(driver.pid(), SIGINT), 0);
    driver.AwaitSignalsTaken();
    const Finished finished = driver.Finish();
    EXPECT_EQ(finished.out, "");  // nothing more reached the child
    EXPECT_EQ(finished.status, 1);  // the child's count: the driver was not ended by them
  }
}

TEST(RunChildTest, TerminalInterruptIsNotSentTwice) {
  // Ctrl-C reaches the whole foreground group, the child included, on its own.
  Driver driver({.args = {kChild, "signals"}, .with_terminal = true});
  ASSERT_EQ(driver.ReadLine(), "ready");
  driver.PressCtrlC();
  EXPECT_EQ(driver.ReadLine(), "INT");
  driver.AwaitSignalsTaken();
  // That interrupt counted as the one forwarded signal.
  ASSERT_EQ(kill(driver.pid(), SIGTERM), 0);
  driver.AwaitSignalsTaken();
  const Finished finished = driver.Finish();
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.status, 1);
}

class StartFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/tessra-runchild-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(StartFailureTest, ReportsThePathAndTheSystemsReason) {
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {MakeFile("not-executable", "#!/bin/sh\n", 0644), "Permission denied"},
      {MakeFile("no-format", "echo not a program\n", 0755), "Exec format error"},
      {MakeFile("bad-interpreter", "#!/nonexistent/sh\n", 0755), "No such file or directory"},
      {dir_ + "/missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const Finished finished = RunDriver({"--no-lookup", c.path});
    EXPECT_EQ(finished.err, "starting \"" + c.path + "\": " + c.reason + "\n");
    EXPECT_EQ(finished.status, 1) << c.path;
  }
}

TEST_F(StartFailureTest, RefusesNulBytesWithoutStarting) {
  // Refused before anything process-wide is touched, so it can run right here.
  const std::string marker = dir_ + "/started";
  const std::vector<std::string> argv{"/bin/sh", "-c", "touch \"$0\"", marker};
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> env;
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
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tessra::process
