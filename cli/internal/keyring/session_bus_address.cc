#include "cli/internal/keyring/session_bus_address.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "cli/internal/keyring/dbus_address.h"

extern char** environ;

namespace tessra::keyring {
namespace {

constexpr char kAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kNoAddress[] = "dbus: couldn't determine address of session bus";

std::optional<std::string> FromRuntimeDir(const std::string& runtime_dir) {
  std::string bus = runtime_dir + "/bus";
  struct stat st;
  // Anything but "does not exist" counts: connecting will tell what is wrong with it.
  if (stat(bus.c_str(), &st) == 0 || errno != ENOENT) {
    return "unix:path=" + EscapeBusAddressValue(bus);
  }
  std::ifstream file(runtime_dir + "/dbus-session", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string address = text.substr(kPrefix.size());
  while (!address.empty() && (address.back() == '\r' || address.back() == '\n')) {
    address.pop_back();
  }
  if (address.empty()) return std::nullopt;
  return address;
}

// Runs dbus-launch with its standard output and standard error in one pipe.
Result<std::string> RunLauncher() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(fmt::format("dbus-launch: {}", strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  char name[] = "dbus-launch";
  char* argv[] = {name, nullptr};
  pid_t pid;
  int spawn_error = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    return Fail(fmt::format("exec: \"dbus-launch\": {}", strerror(spawn_error)));
  }
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("dbus-launch: {}", strerror(errno)));
  }
  if (WIFSIGNALED(status)) return Fail(fmt::format("dbus-launch: signal {}", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("dbus-launch: exit status {}", WEXITSTATUS(status)));
  }
  return output;
}

Result<std::string> Autolaunch() {
  TRY_ASSIGN(std::string output, RunLauncher());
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

}  // namespace tessra::keyring
