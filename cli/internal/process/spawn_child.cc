#include "cli/internal/process/spawn_child.h"

#include <fmt/core.h>
#include <string_view>

#include "cli/internal/process/spawn_settings.h"
#include "shared/quote.h"

namespace tessra::process {
namespace {

std::string StartingContext(std::string_view path) {
  return fmt::format("starting {}", shared::Quote(path));
}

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
  // Our own handlers, and whatever a library ignored (SIGPIPE), must not carry over.
  settings.DefaultSignals();
  settings.CloseFrom(3);
  auto pid = settings.Spawn(command.path.c_str(), command.argv.data(), command.envp.data());
  if (!pid) return Wrap(StartingContext(command.path), std::move(pid).error());
  return pid;
}

}  // namespace tessra::process
