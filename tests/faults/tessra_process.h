// A tessra process watched from outside: its pid for signals and /proc, its output captured in
// memory-backed files (nothing lands on disk), and its peak memory once it is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessra::testing {

struct Ended {
  int status = -1;  // exit status; 128+N when ended by signal N
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  long peak_rss_kib = 0;
};

class TessraProcess {
 public:
  // Starts the built tessra with `args`, the test's environment changed by `env` (nullopt
  // removes a variable), in `cwd`. With `run_as_uid` >= 0 it runs as that user and group.
  TessraProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& cwd, int run_as_uid = -1);
  // A process still running is killed and reaped.
  ~TessraProcess();
  TessraProcess(const TessraProcess&) = delete;
  TessraProcess& operator=(const TessraProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to tessra alone.
  void Signal(int signal) const;
  // True while the process has not ended (it may be a zombie not yet reaped).
  bool Running() const;
  // The pids of its children, from /proc.
  std::vector<pid_t> Children() const;
  // Waits for the end; after `limit` the process is killed and the outcome shows SIGKILL.
  Ended Wait(std::chrono::milliseconds limit = std::chrono::seconds(40));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// Runs tessra to its end.
Ended RunToEnd(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::string& cwd);

}  // namespace tessra::testing
