/*
 * Runs a program with posix_spawn, pipes for its three standard streams and one poll loop that
 * drains output and error while writing the given input; after the timeout it sends SIGKILL, then
 * reaps the program for its exit status.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessra::testing {

std::string BuiltProgram(const std::string& name) {
  return std::string(TESSRA_BINARY_DIR) + "/bin/" + name;
}

namespace {

// Inherited entries named in `changes` are dropped, then each set value is added; a nullopt only
// removes.
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Outcome RunProgram(const std::string& path, const Invocation& invocation) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!invocation.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, invocation.cwd.c_str());
  }
  // The path also serves as argv[0].
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), invocation.args.begin(), invocation.args.end());
  std::vector<std::string> env_strings = MergedEnvironment(invocation.env);
  auto argv = Pointers(argv_strings);
  auto envp = Pointers(env_strings);
  pid_t pid;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so that end of file on the output pipes comes once the child
  // closes them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  }

  Outcome outcome;
  size_t written = 0;
  int stdin_fd = in[1];
  // Empty input closes standard input before the loop, so the program sees end of file at once.
  if (invocation.stdin_text.empty()) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll ignores a negative fd, so finished streams and a closed input drop out of the set.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stdin_fd, POLLOUT, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    // At most 1 s per wait, so the timeout is checked even while the program stays silent.
    poll(fds, 3, 1000);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared: with timeout_seconds 60 the kill comes once the second counters
    // differ by 61.
    if (now.tv_sec - start.tv_sec > invocation.timeout_seconds) {
      kill(pid, SIGKILL);
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hung-up pipe also sets revents; its read returns 0 and marks the stream done.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (stdin_fd >= 0 && fds[2].revents != 0) {
      signal(SIGPIPE, SIG_IGN);
      const ssize_t n = write(stdin_fd, invocation.stdin_text.data() + written,
                              invocation.stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, such as EPIPE from a program that stopped reading, ends the input like a
      // complete one.
      if (n < 0 || written == invocation.stdin_text.size()) {
        close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  if (stdin_fd >= 0) close(stdin_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // After the SIGKILL the status becomes 128+9 = 137.
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace tessra::testing
