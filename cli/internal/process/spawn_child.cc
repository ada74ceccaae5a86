#include "cli/internal/process/spawn_child.h"

#include <spawn.h>

#include <csignal>
#include <fmt/core.h>
#include <string_view>

#include "shared/quote.h"
#include "shared/system_error.h"

namespace tessra::process {
namespace {

std::string StartingContext(std::string_view path) {
  return fmt::format("starting {}", shared::Quote(path));
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSettings {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSettings() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

Result<ChildCommand> PrepareChild(const std::string& path, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  if (path.find('\0') != std::string::npos) {
    return Wrap(StartingContext(path), Error("the program path contains a NUL byte"));
  }
  if (argv.empty()) return Wrap(StartingContext(path), Error("empty argument list"));

  ChildCommand command{.path = path, .argv = {}, .envp = {}};
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return Wrap(StartingContext(path), Error(fmt::format("argument {} contains a NUL byte", i)));
    }
    command.argv.push_back(const_cast<char*>(argv[i].c_str()));
  }
  command.argv.push_back(nullptr);

  for (const std::string& entry : env) {
    if (entry.find('\0') != std::string::npos) {
      // Only the name: the value may be a secret.
      const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      return Wrap(StartingContext(path),
                  Error(fmt::format("environment variable {} contains a NUL byte",
                                    shared::Quote(name))));
    }
    command.envp.push_back(const_cast<char*>(entry.c_str()));
  }
  command.envp.push_back(nullptr);
  return command;
}

// posix_spawn rather than fork and exec: glibc runs the child on our memory (clone with
// CLONE_VM|CLONE_VFORK), so no code of ours runs between the two, which keeps it safe beside
// the other threads of the process (a D-Bus reader may hold a lock of malloc at that moment),
// and it hands the exec failure's errno back to us. It never retries through a shell: a file
// the system cannot execute is reported as such.
Result<pid_t> SpawnChild(const ChildCommand& command) {
  SpawnSettings settings;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Our own handlers, and whatever a library ignored (SIGPIPE), must not carry over.
  posix_spawnattr_setsigdefault(&settings.attr, &all);
  posix_spawnattr_setsigmask(&settings.attr, &none);
  posix_spawnattr_setflags(&settings.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Close-on-exec is not enough: a library may have opened a descriptor without it.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);

  pid_t pid = 0;
  const int err = posix_spawn(&pid, command.path.c_str(), &settings.actions, &settings.attr,
                              command.argv.data(), command.envp.data());
  if (err != 0) return Wrap(StartingContext(command.path), shared::SystemError(err));
  return pid;
}

}  // namespace tessra::process
