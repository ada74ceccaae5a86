#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/error.h"

namespace tessra::process {

// A program, argument vector and environment checked and laid out for the system call.
// Points into the strings it was made from, which must outlive it.
struct ChildCommand {
  std::string path;
  std::vector<char*> argv;  // null-terminated
  std::vector<char*> envp;  // null-terminated
};

// Fails, naming the path, when an argument or environment entry cannot be passed to a
// program (a NUL byte would silently cut it short) or the argument vector is empty.
Result<ChildCommand> PrepareChild(const std::string& path, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env);

// Starts the program with our standard input, output and error and no other descriptor, every
// signal at its default action and none blocked, so it starts as if run directly. Fails, naming
// the path and the system's reason, when the program cannot be executed.
Result<pid_t> SpawnChild(const ChildCommand& command);

}  // namespace tessra::process
