#include "cli/internal/keyring/session_bus_address.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

#include "cli/internal/keyring/dbus_address.h"
#include "cli/internal/process/fatal_signals.h"
#include "cli/internal/process/look_path.h"
#include "cli/internal/process/spawn_settings.h"
#include "shared/environment.h"
#include "shared/file_io.h"
#include "shared/system_error.h"
#include "shared/text.h"
#include "shared/unique_fd.h"

extern char** environ;

namespace tessra::keyring {
namespace {

using shared::SystemError;
using shared::UniqueFd;

constexpr char kAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kNoAddress[] = "dbus: couldn't determine address of session bus";

// The buses dbus-launch started for this process, kept until the process ends. A fatal signal
// stops them from its handler, hence atomics rather than a lock.
std::array<std::atomic<pid_t>, 4> launched_buses{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");

void StopAtExit() { StopLaunchedBus(); }

// The pid on the launcher's DBUS_SESSION_BUS_PID line. Only a plain number above 1 counts:
// kill() reads 0 and negative numbers as process groups, and 1 is init.
std::optional<pid_t> LaunchedBusPid(std::string_view output) {
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_PID=";
  for (const std::string_view line : shared::SplitLines(output)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string_view digits = line.substr(kPrefix.size());
    pid_t pid = 0;
    auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || rest != digits.data() + digits.size() || pid <= 1) {
      return std::nullopt;
    }
    return pid;
  }
  return std::nullopt;
}

// Remembers the bus the launcher reported, to stop it when the process ends, normally or by a
// fatal signal.
void RememberLaunchedBus(std::string_view launcher_output) {
  std::optional<pid_t> pid = LaunchedBusPid(launcher_output);
  if (!pid) return;
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    atexit(StopAtExit);
    process::RunBeforeFatalSignals(StopLaunchedBus);
  });
  for (std::atomic<pid_t>& slot : launched_buses) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, *pid)) return;
  }
  kill(*pid, SIGTERM);  // one more than can be kept must not outlive us either
}

std::optional<std::string> FromRuntimeDir(const std::string& runtime_dir) {
  std::string bus = runtime_dir + "/bus";
  struct stat st;
  // Anything but "does not exist" counts: connecting will tell what is wrong with it.
  if (stat(bus.c_str(), &st) == 0 || errno != ENOENT) {
    return "unix:path=" + EscapeBusAddressValue(bus);
  }
  Result<std::string> file = shared::ReadFile(runtime_dir + "/dbus-session");
  if (!file) return std::nullopt;
  std::string_view text = *file;
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view address = shared::TrimEnd(text.substr(kPrefix.size()), "\r\n");
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

// Runs dbus-launch with its standard output and standard error in one pipe. It is found as the
// command of `run` is, so a launcher planted in a checkout that PATH reaches only through a
// relative element is never started: that counts as no launcher at all.
Result<std::string> RunLauncher() {
  Result<std::string> program = process::LookPath("dbus-launch");
  if (!program) return Wrap("exec: \"dbus-launch\"", SystemError(ENOENT));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Wrap("dbus-launch", SystemError(errno));
  UniqueFd from_launcher(pipe_fds[0]);
  UniqueFd launcher_output(pipe_fds[1]);
  process::SpawnSettings settings;
  settings.DefaultSignals();  // not the fatal signals that Autolaunch holds back meanwhile
  settings.Open(0, "/dev/null", O_RDONLY);
  settings.Dup2(launcher_output.get(), 1);
  settings.Dup2(launcher_output.get(), 2);
  char name[] = "dbus-launch";
  char* argv[] = {name, nullptr};
  Result<pid_t> spawned = settings.Spawn(program->c_str(), argv, environ);
  launcher_output.reset();  // our copy of the write end would keep the read below from ending
  if (!spawned) return Wrap("exec: \"dbus-launch\"", std::move(spawned).error());
  const pid_t pid = *spawned;
  Result<std::string> output = shared::ReadAll(from_launcher.get());
  from_launcher.reset();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Wrap("dbus-launch", SystemError(errno));
  }
  if (!output) return Wrap("dbus-launch", std::move(output).error());
  if (WIFSIGNALED(status)) return Fail(fmt::format("dbus-launch: signal {}", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("dbus-launch: exit status {}", WEXITSTATUS(status)));
  }
  return output;
}

Result<std::string> Autolaunch() {
  // A fatal signal while the launcher runs waits until the bus it starts is known, so that
  // the bus is stopped before the signal ends us.
  const sigset_t fatal = process::FatalSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &fatal, &previous);
  Result<std::string> launched = RunLauncher();
  // Whatever else the output holds, a bus it names was started for us and must not outlive us.
  if (launched) RememberLaunchedBus(*launched);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  TRY_ASSIGN(std::string output, std::move(launched));
  size_t equals = output.find('=');
  size_t newline = output.find('\n');
  if (equals == std::string::npos || newline == std::string::npos || newline < equals) {
    return Fail(kNoAddress);
  }
  std::string variable = output.substr(0, equals);
  std::string address = output.substr(equals + 1, newline - equals - 1);
  setenv(variable.c_str(), address.c_str(), 1);
  return address;
}

}  // namespace

std::string UserRuntimeDir() { return fmt::format("/run/user/{}", getuid()); }

Result<std::string> FindSessionBusAddress(const std::string& runtime_dir) {
  const char* from_environment = shared::NonEmptyEnv(kAddressVariable);
  if (from_environment != nullptr && std::string_view(from_environment) != "autolaunch:") {
    return std::string(from_environment);
  }
  if (auto address = FromRuntimeDir(runtime_dir)) {
    setenv(kAddressVariable, address->c_str(), 1);
    return *address;
  }
  return Autolaunch();
}

void StopLaunchedBus() {
  for (std::atomic<pid_t>& slot : launched_buses) {
    if (const pid_t pid = slot.exchange(0); pid > 0) kill(pid, SIGTERM);
  }
}

}  // namespace tessra::keyring
