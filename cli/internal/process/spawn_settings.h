// The attributes and file actions of one posix_spawn, freed on every path. Each set-up call can
// fail (out of memory, a bad descriptor): the first failure is kept and fails Spawn, so a
// program never starts with less set up than its caller asked for.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "shared/error.h"

namespace tessra::process {

class SpawnSettings {
 public:
  SpawnSettings();
  ~SpawnSettings();
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The program starts with every signal at its default action and none blocked, whatever
  // this process set up or a library ignored (SIGPIPE).
  void DefaultSignals();
  // Descriptor `fd` of the program is `path` opened with `flags`.
  void Open(int fd, const char* path, int flags);
  // Descriptor `to` of the program is a copy of our `from`.
  void Dup2(int from, int to);
  // Every descriptor from `lowest` on is closed in the program (close-on-exec is not enough:
  // a library may have opened one without it).
  void CloseFrom(int lowest);

  // Starts `path` with `argv` and `envp`. Fails with the system's reason (SystemError) of
  // the first set-up call that failed, else of posix_spawn itself.
  Result<pid_t> Spawn(const char* path, char* const argv[], char* const envp[]);

 private:
  void Keep(int error);

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
  int error_ = 0;
};

}  // namespace tessra::process
