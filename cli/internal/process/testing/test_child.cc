// A child for the process tests: reports what it was given.
//   fds            prints its open descriptors ("0 1 2")
//   signal-state   prints its blocked and ignored signal masks and whether it is dumpable
//   signals        prints "ready", then a line with the signal's name ("INT", "TERM", "HUP",
//                  "PIPE", "RTMIN+3", ...: every one of FatalSignals()) for each one received
//                  until its input ends; exits with the number of signals received
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/internal/process/fatal_signals.h"

namespace {

int PrintDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 100;
  std::string listed;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(entry->d_name) == dirfd(dir)) continue;
    listed += listed.empty() ? "" : " ";
    listed += name;
  }
  closedir(dir);
  std::printf("%s\n", listed.c_str());
  return 0;
}

int PrintSignalState() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      std::printf("%s\n", line.c_str());
    }
  }
  std::printf("dumpable: %d\n", prctl(PR_GET_DUMPABLE));
  return 0;
}

volatile sig_atomic_t received = 0;

// The line printed for each signal, by number: its abbreviation ("INT", "PIPE"), or "RTMIN+n".
std::string lines[_NSIG];

void OnSignal(int signo) {
  (void)!write(STDOUT_FILENO, lines[signo].data(), lines[signo].size());
  received = received + 1;
}

int CountSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signo : tessra::process::FatalSignals()) {
    const char* name = sigabbrev_np(signo);
    lines[signo] = name != nullptr && signo < SIGRTMIN
                       ? std::string(name) + "\n"
                       : "RTMIN+" + std::to_string(signo - SIGRTMIN) + "\n";
    sigaction(signo, &action, nullptr);
  }
  (void)!write(STDOUT_FILENO, "ready\n", 6);
  char buffer[256];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") return PrintDescriptors();
  if (mode == "signal-state") return PrintSignalState();
  if (mode == "signals") return CountSignals();
  std::fprintf(stderr, "unknown mode\n");
  return 100;
}
