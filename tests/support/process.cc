/*
 * Starts the tests' programs with fork and execve and watches them until they end. Standard output
 * and error go to memfd files that the parent reads with pread from its own offsets, so a program
 * never blocks on them; standard input is a nonblocking pipe fed from a pending string whenever
 * poll reports room. A pidfd tells when the child has ended, and Wait reaps it with wait4 for its
 * status and peak memory.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tessra::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// exact_env, when given, is the whole environment; otherwise each inherited entry named in env is
// dropped and the set values added, so {HOME: "/t", HTTP_PROXY: nullopt} replaces HOME and removes
// HTTP_PROXY.
std::vector<std::string> Environment(const Options& options) {
  if (!options.exact_env.empty()) return options.exact_env;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!options.env.contains(text.substr(0, text.find('=')))) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into `texts`, which must stay alive and unchanged until execve; the trailing
// null ends the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The executable that `name` stands for, looked up in our PATH when it has no slash.
std::string Locate(const std::string& name) {
  // An empty PATH element means the current folder; a name found nowhere is returned as is, so
  // execve fails and its errno reaches the parent.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;
}

std::string ReadFrom(int fd, off_t offset) {
  std::string text;
  char buffer[65536];
  // pread leaves the file offset alone; the child shares that offset through its fd 1 or 2, so its
  // writes keep appending while the parent reads.
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// Sends errno on `report` for the parent to throw, and ends the forked child.
[[noreturn]] void FailInChild(int report) {
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void Exec(const std::string& path, char** argv, char** envp, const Options& options,
                       int input, int out, int err, int report) {
  if (!options.terminal.empty()) {
    // A session leader without a terminal gets the first one it opens as its controlling one.
    if (setsid() < 0) FailInChild(report);
    const int tty = open(options.terminal.c_str(), O_RDWR);
    if (tty < 0) FailInChild(report);
    close(tty);
  }
  // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execve while the memfds
  // and pipe ends themselves close.
  if (dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(options.merge_stderr ? out : err, 2) < 0) {
    FailInChild(report);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) FailInChild(report);
  const int uid = options.run_as_uid;
  // Groups go first: once setuid drops root, the process may no longer change its groups. The uid
  // also serves as the gid.
  if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
    FailInChild(report);
  }
  signal(SIGPIPE, SIG_DFL);  // ignored here only, so that feeding input cannot end the test
  execve(path.c_str(), argv, envp);
  FailInChild(report);
}

}  // namespace

Process::Process(std::vector<std::string> argv, const Options& options) {
  // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE in FeedInput
  // instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  const std::string path = Locate(argv.at(0));
  std::vector<std::string> env = Environment(options);
  // Everything the child needs is built before fork, so the child only calls async-signal-safe
  // functions.
  std::vector<char*> argv_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(env);

  int input[2] = {-1, -1}, report[2] = {-1, -1};
  out_fd_ = memfd_create("test-out", MFD_CLOEXEC);
  err_fd_ = memfd_create("test-err", MFD_CLOEXEC);
  if (out_fd_ < 0 || err_fd_ < 0 || pipe2(input, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    CloseAll({out_fd_, err_fd_, input[0], input[1], report[0], report[1]});
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
  }
  start_ = steady_clock::now();
  // The report pipe's write end is close-on-exec: a successful execve closes it and the read below
  // gets end of file, while a failed one first writes errno.
  pid_ = fork();
  if (pid_ == 0) {
    Exec(path, argv_pointers.data(), env_pointers.data(), options, input[0], out_fd_, err_fd_,
         report[1]);
  }
  int error = pid_ < 0 ? errno : 0;
  // The parent's own copy of the write end must be closed, or the read below would never see end
  // of file.
  CloseAll({input[0], report[1]});
  if (pid_ > 0 && read(report[0], &error, sizeof error) == sizeof error) {
    waitpid(pid_, nullptr, 0);  // exec failed
    pid_ = -1;
  }
  close(report[0]);
  // glibc 2.36 declares pidfd_open without C linkage: call the kernel directly.
  if (pid_ > 0 && (pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))) < 0) {
    // Without a pidfd, Running and AwaitEnd cannot watch the child, so it is killed and the start
    // fails.
    error = errno;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (pid_ < 0) {
    CloseAll({out_fd_, err_fd_, input[1]});
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  input_fd_ = input[1];
  // Nonblocking, so FeedInput writes only what the pipe takes now and leaves the rest pending.
  fcntl(input_fd_, F_SETFL, O_NONBLOCK);
  // The default input "" closes standard input at once; nullopt leaves it open until Wait.
  if (options.input) {
    pending_input_ = *options.input;
    end_input_ = true;
  }
  FeedInput();
}

Process::~Process() {
  if (pid_ > 0) {
    if (Running()) {
      kill(pid_, SIGTERM);
      const auto deadline = steady_clock::now() + std::chrono::seconds(5);
      while (!AwaitEnd(milliseconds(100)) && steady_clock::now() < deadline) {
      }
      if (Running()) kill(pid_, SIGKILL);
    }
    waitpid(pid_, nullptr, 0);
  }
  CloseAll({pidfd_, input_fd_, out_fd_, err_fd_});
}

void Process::Signal(int signal) const { kill(pid_, signal); }

bool Process::Running() const {
  if (pid_ <= 0) return false;
  pollfd ended{pidfd_, POLLIN, 0};
  // A pidfd becomes readable once its process has ended; a zero-timeout poll only checks.
  return poll(&ended, 1, 0) == 0;
}

std::vector<pid_t> Process::Children() const {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid_) {
      children.push_back(std::stoi(entry.path().filename()));
    }
  }
  return children;
}

std::string Process::ReadLine(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Checked before reading: if the process had already ended, all it wrote is in the memfd, so a
    // missing line is final.
    const bool ended = !Running();
    const std::string arrived = ReadFrom(out_fd_, out_taken_);
    out_taken_ += static_cast<off_t>(arrived.size());
    out_buffered_ += arrived;
    if (const size_t newline = out_buffered_.find('\n'); newline != std::string::npos) {
      std::string line = out_buffered_.substr(0, newline);
      out_buffered_.erase(0, newline + 1);
      return line;
    }
    if (ended) throw std::runtime_error("the process ended without a line: " + out_buffered_);
    if (steady_clock::now() >= deadline) {
      throw std::runtime_error("timed out waiting for a line from a process: " + out_buffered_);
    }
    // New output wakes nothing up: look again shortly.
    AwaitEnd(milliseconds(2));
  }
}

Outcome Process::Wait(milliseconds limit) {
  if (pid_ <= 0) throw std::logic_error("waiting for a process that already ended");
  end_input_ = true;
  FeedInput();
  const auto deadline = steady_clock::now() + limit;
  // Waits in slices until the deadline; a child still running then is killed, and wait4 below
  // reaps it, giving status 128+9 = 137.
  while (!AwaitEnd(std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                  deadline - steady_clock::now())))) {
    if (steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  rusage usage{};
  wait4(pid_, &status, 0, &usage);
  pid_ = -1;
  Outcome outcome;
  outcome.elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start_);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.peak_rss_kib = usage.ru_maxrss;
  // Lines ReadLine already returned are left out; the partial line it buffered is kept.
  outcome.out = std::move(out_buffered_) + ReadFrom(out_fd_, out_taken_);
  outcome.err = ReadFrom(err_fd_, 0);
  return outcome;
}

void Process::FeedInput() {
  if (input_fd_ < 0) return;
  while (!pending_input_.empty()) {
    const ssize_t n = write(input_fd_, pending_input_.data(), pending_input_.size());
    if (n > 0) {
      pending_input_.erase(0, static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      pending_input_.clear();  // the program no longer reads it
    }
  }
  // Standard input is closed only after all pending input is written; until then Wait and AwaitEnd
  // keep feeding it.
  if (end_input_) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

bool Process::AwaitEnd(milliseconds timeout) {
  // poll ignores a negative fd, so the input slot counts only while input is pending; the result
  // is only whether the pidfd became readable.
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (input_fd_ >= 0 && !pending_input_.empty()) fds[1].fd = input_fd_;
  poll(fds, 2, static_cast<int>(timeout.count()));
  FeedInput();
  return fds[0].revents != 0;
}

std::map<std::string, std::optional<std::string>> WithoutOutsideSettings() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"TESSRA_API_URL", "TESSRA_REFRESH_TOKEN", "TESSRA_KEY",
                           "TESSRA_ADMIN_TOKEN", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                           "https_proxy"}) {
    // A nullopt value makes Environment drop the variable from the child's environment.
    env[name] = std::nullopt;
  }
  return env;
}

std::string BuiltProgram(const std::string& name) {
  return std::string(TESSRA_BINARY_DIR) + "/bin/" + name;
}

Outcome RunProgram(std::vector<std::string> argv, const Options& options) {
  // Wait reaps the child and sets pid_ to -1, so the temporary's destructor only closes
  // descriptors.
  return Process(std::move(argv), options).Wait();
}

Outcome RunTessra(std::vector<std::string> args, const Options& options) {
  args.insert(args.begin(), BuiltProgram("tessra"));
  return RunProgram(std::move(args), options);
}

}  // namespace tessra::test_support
