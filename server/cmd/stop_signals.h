// The serving process's signals: SIGINT and SIGTERM stop it, SIGHUP reopens the audit log.
#pragma once

#include <functional>

namespace tessra::server::cmd {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later, so
// that only WaitForStop sees them, and ignores SIGPIPE (a client that hangs up must not end the
// server). Call it before any thread exists.
void BlockServingSignals();

// Waits until SIGINT or SIGTERM arrives, calling `onHangUp` for each SIGHUP meanwhile.
void WaitForStop(const std::function<void()>& onHangUp);

}  // namespace tessra::server::cmd
