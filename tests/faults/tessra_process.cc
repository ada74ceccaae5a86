/*
 * Starts the built tessra program as a child process and watches it until it is reaped. The
 * constructor builds the argument and environment vectors, creates two anonymous memory files for
 * standard output and error, and forks; the child redirects its standard streams, changes
 * directory, optionally drops to another user and executes the program. The object owns the pid
 * and both descriptors. Callers may signal the process, poll it, list its children through /proc
 * and finally call Wait, which reaps it, sets the pid to -1 and reads both memory files. Without
 * Wait, the destructor kills and reaps the process before closing the files.
 */
#include "tests/faults/tessra_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/run_binary.h"

extern char** environ;

namespace tessra::testing {
namespace {

// Reads with pread from offset zero because the child's writes through the shared descriptor have
// moved the file offset to the end, where a plain read would return nothing.
std::string ReadWhole(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

TessraProcess::TessraProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env,
                             const std::string& cwd, int run_as_uid) {
  std::vector<std::string> env_strings;
  // Drops every inherited variable whose name is a key of `env`, whether the key maps to a value
  // or to nullopt; the kept values are then appended. For example, {HOME: "/h", LANG: nullopt}
  // removes both inherited entries and adds only HOME=/h.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<std::string> argv_strings{BuiltProgram("tessra")};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The char pointers are taken only after argv_strings has stopped growing, so no reallocation
  // moves the strings under them.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec drops these descriptors at execve, but the dup2 copies on 1 and 2 do not carry
  // that flag, so the program still writes into the memory files.
  out_fd_ = memfd_create("tessra-out", MFD_CLOEXEC);
  err_fd_ = memfd_create("tessra-err", MFD_CLOEXEC);
  if (out_fd_ < 0 || err_fd_ < 0) throw std::runtime_error("memfd_create failed");
  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Exit code 126 marks a failure in setup and 127 a failed execve, so a test can tell either
    // apart from the program's own status.
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_fd_, 1) < 0 || dup2(err_fd_, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    // Groups are cleared and the gid set before setuid, because after setuid the process can no
    // longer change them; the gid takes the same number as the uid.
    if (run_as_uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(run_as_uid) != 0 || setuid(run_as_uid) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

TessraProcess::~TessraProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void TessraProcess::Signal(int signal) const { kill(pid_, signal); }

bool TessraProcess::Running() const {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable for Wait; with WNOHANG, si_pid stays 0 while it has not
  // ended. A failing waitid, as for an already reaped child, reports not running.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

std::vector<pid_t> TessraProcess::Children() const {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // The name in parentheses may itself contain spaces or ')', so parsing starts two characters
    // after the last ')'; "42 (a b) S 7 ..." gives state S and parent 7.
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

Ended TessraProcess::Wait(std::chrono::milliseconds limit) {
  Ended ended;
  // The limit counts from construction, not from this call, and the process is polled every 5 ms.
  while (Running() && std::chrono::steady_clock::now() - start_ < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (Running()) kill(pid_, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid_, &status, 0, &usage);
  pid_ = -1;
  ended.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  // An exit with code 3 gives 3; a process killed by SIGKILL, number 9, gives 137.
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // On Linux ru_maxrss is reported in kilobytes.
  ended.peak_rss_kib = usage.ru_maxrss;
  ended.out = ReadWhole(out_fd_);
  ended.err = ReadWhole(err_fd_);
  return ended;
}

Ended RunToEnd(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::string& cwd) {
  return TessraProcess(args, env, cwd).Wait();
}

}  // namespace tessra::testing
