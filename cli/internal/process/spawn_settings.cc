/*
 * Wraps the attribute object and file actions of one posix_spawn. The constructor initialises
 * both, and every set-up call passes its return code to Keep. Spawn refuses to start the program
 * once any of those codes was nonzero, so the caller sees one result for the whole set-up.
 */
#include "cli/internal/process/spawn_settings.h"

#include <signal.h>

#include "shared/system_error.h"

namespace tessra::process {

SpawnSettings::SpawnSettings() {
  Keep(posix_spawnattr_init(&attr_));
  Keep(posix_spawn_file_actions_init(&actions_));
}

SpawnSettings::~SpawnSettings() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

void SpawnSettings::Keep(int error) {
  // Only the first nonzero code is kept. Later codes, including successes, leave it unchanged, so
  // Spawn reports the earliest failure.
  if (error_ == 0) error_ = error;
}

void SpawnSettings::DefaultSignals() {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  Keep(posix_spawnattr_setsigdefault(&attr_, &all));
  Keep(posix_spawnattr_setsigmask(&attr_, &none));
  // flags_ accumulates, and setflags replaces the whole flag word, so OR-ing keeps bits that
  // earlier calls set.
  flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  Keep(posix_spawnattr_setflags(&attr_, flags_));
}

void SpawnSettings::Open(int fd, const char* path, int flags) {
  Keep(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
}

void SpawnSettings::Dup2(int from, int to) {
  Keep(posix_spawn_file_actions_adddup2(&actions_, from, to));
}

void SpawnSettings::CloseFrom(int lowest) {
  Keep(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
}

Result<pid_t> SpawnSettings::Spawn(const char* path, char* const argv[], char* const envp[]) {
  // This includes a failed initialisation in the constructor, and it fails before any child
  // exists.
  if (error_ != 0) return Fail(shared::SystemError(error_));
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno; pid holds a child only when the
  // result is 0.
  if (const int error = posix_spawn(&pid, path, &actions_, &attr_, argv, envp); error != 0) {
    return Fail(shared::SystemError(error));
  }
  return pid;
}

}  // namespace tessra::process
