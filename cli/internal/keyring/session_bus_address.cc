#include "cli/internal/keyring/session_bus_address.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "cli/internal/keyring/dbus_address.h"
#include "cli/internal/process/look_path.h"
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

// The buses dbus-launch started for this process; kept until the process ends.
struct LaunchedBuses {
  std::mutex lock;
  std::vector<pid_t> pids;
  bool stop_at_exit = false;  // the exit hook is in place
};

LaunchedBuses& Launched() {
  static LaunchedBuses* launched = new LaunchedBuses;  // still there for the exit hook
  return *launched;
}

void StopAtExit() { StopLaunchedBus(); }

// The pid on the launcher's DBUS_SESSION_BUS_PID line. Only a plain number above 1 counts:
// kill() reads 0 and negative numbers as process groups, and 1 is init.
std::optional<pid_t> LaunchedBusPid(std::string_view output) {
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_PID=";
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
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

// Remembers the bus the launcher reported, to stop it when the process ends.
void RememberLaunchedBus(std::string_view launcher_output) {
  std::optional<pid_t> pid = LaunchedBusPid(launcher_output);
  if (!pid) return;
  LaunchedBuses& launched = Launched();
  std::lock_guard hold(launched.lock);
  if (!launched.stop_at_exit) launched.stop_at_exit = atexit(StopAtExit) == 0;
  launched.pids.push_back(*pid);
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, launcher_output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, launcher_output.get(), 2);
  char name[] = "dbus-launch";
  char* argv[] = {name, nullptr};
  pid_t pid;
  int spawn_error = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  launcher_output.reset();  // our copy of the write end would keep the read below from ending
  if (spawn_error != 0) return Wrap("exec: \"dbus-launch\"", SystemError(spawn_error));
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
  TRY_ASSIGN(std::string output, RunLauncher());
  // Whatever else the output holds, a bus it names was started for us and must not outlive us.
  RememberLaunchedBus(output);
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
  const char* from_environment = getenv(kAddressVariable);
  if (from_environment != nullptr && *from_environment != '\0' &&
      std::string_view(from_environment) != "autolaunch:") {
    return std::string(from_environment);
  }
  if (auto address = FromRuntimeDir(runtime_dir)) {
    setenv(kAddressVariable, address->c_str(), 1);
    return *address;
  }
  return Autolaunch();
}

void StopLaunchedBus() {
  LaunchedBuses& launched = Launched();
  std::lock_guard hold(launched.lock);
  for (pid_t pid : launched.pids) kill(pid, SIGTERM);
  launched.pids.clear();
}

}  // namespace tessra::keyring
