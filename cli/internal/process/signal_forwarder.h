#pragma once

#include <sys/types.h>

#include <functional>

#include "shared/error.h"

namespace tessra::process {

// From the first call on, SIGINT and SIGTERM no longer end the process: the first one that
// arrives is taken into a queue of one slot and a task beside the caller sends that same
// signal to the child set with StartForwardTarget, once; it is dropped when no child is set
// yet. Every later SIGINT or SIGTERM is discarded. A signal the kernel sent to our whole
// process group (the terminal's Ctrl-C) has already reached the child, which shares the
// group; it is not sent again but still counts as the one forwarded.
// Every other signal of FatalSignals() (SIGHUP, SIGQUIT, SIGPIPE, SIGPROF, the real-time ones,
// ...) no longer ends the process either: each one is sent on to the child every time it
// arrives, unless the kernel sent it to the whole group (the terminal's Ctrl-\, a hang-up); one
// taken while no child is set is dropped.
// Later calls do nothing.
void StartSignalForwarder();

// Runs `start`, which starts the child, while the forwarder is held back, and publishes the
// child it returns. A signal taken during the start is forwarded once the child is known,
// since the child may already be running by then; one taken before the start is dropped.
Result<pid_t> StartForwardTarget(const std::function<Result<pid_t>()>& start);

// Withdraws the child. Once this returns the forwarder will not signal it, so it may be
// reaped without the risk of signalling an unrelated process that reuses its id.
void ClearForwardTarget();

}  // namespace tessra::process
