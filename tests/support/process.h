// Programs started by the tests: run to their end with what they printed, or started and watched
// (signalled, read line by line, their children listed) until they end. Output lands in
// memory-backed files, so a program never blocks on a full pipe and nothing reaches the disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessra::test_support {

struct Options {
  // Variables to set (or, with nullopt, to remove) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  // When not empty: the whole environment, entries exactly as given (`env` is then unused).
  std::vector<std::string> exact_env;
  std::string cwd;  // empty: the test's working directory
  // Fed to standard input, which then ends; with nullopt it stays open until Wait().
  std::optional<std::string> input = "";
  bool merge_stderr = false;  // standard error joins standard output
  // When not empty: a session of its own whose controlling terminal is this terminal device.
  std::string terminal;
  int run_as_uid = -1;  // >= 0: runs as this user and group, without supplementary groups
};

struct Outcome {
  int status = -1;  // exit status; 128+N when ended by signal N
  std::string out;  // standard output, less what ReadLine took
  std::string err;
  std::chrono::milliseconds elapsed{0};  // from the start to the end
  long peak_rss_kib = 0;
};

class Process {
 public:
  // argv[0] is a path, or a name looked up in the test's PATH. Throws std::runtime_error when
  // the program cannot be started.
  explicit Process(std::vector<std::string> argv, const Options& options = {});
  // One still running gets SIGTERM, and SIGKILL when it has not ended 5 s later.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the process alone.
  void Signal(int signal) const;
  // True until the process has ended.
  bool Running() const;
  // The pids of its children, from /proc.
  std::vector<pid_t> Children() const;
  // The next line of standard output, without its line feed. Throws std::runtime_error when
  // none comes within `timeout` or the process ends without one.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends standard input and waits for the end; after `limit` the process is killed and the
  // outcome shows SIGKILL.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  // Writes what standard input can take now; ends it once everything is written.
  void FeedInput();
  // Waits up to `timeout` for the end or for room on standard input; true once ended.
  bool AwaitEnd(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_input_;
  bool end_input_ = false;
  off_t out_taken_ = 0;  // how much of standard output ReadLine has read
  std::string out_buffered_;
  std::chrono::steady_clock::time_point start_;
};

// The test's environment without what would steer tessra from outside the test: the TESSRA_*
// variables and the proxy variables, each mapped to nullopt. Add the test's own on top.
std::map<std::string, std::optional<std::string>> WithoutOutsideSettings();

// Path of an executable in the build tree's bin folder.
std::string BuiltProgram(const std::string& name);

// Runs `argv` to its end.
Outcome RunProgram(std::vector<std::string> argv, const Options& options = {});

// Runs the built tessra with `args` to its end.
Outcome RunTessra(std::vector<std::string> args, const Options& options = {});

}  // namespace tessra::test_support
