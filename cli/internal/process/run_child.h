#pragma once

#include <string>
#include <vector>

#include "shared/error.h"

namespace tessra::process {

// Starts the program at `path` with the argument vector and environment given (nothing is
// looked up and no shell is involved), our own standard streams and no other descriptor, and
// waits for it to end. From just before the start, SIGINT, SIGTERM and the other signals that
// would end this process no longer do; they are forwarded to the child as StartSignalForwarder
// describes.
// Returns the exit status to end with: the child's own, or 255 when a signal ended it.
// Fails, naming the path, when the child cannot be started (nothing is started when an
// argument or environment entry holds a NUL byte) or waiting for it fails.
Result<int> RunChild(const std::string& path, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env);

}  // namespace tessra::process
