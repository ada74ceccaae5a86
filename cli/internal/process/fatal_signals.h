// Signals that end the process by default, and what happens when one arrives before the child of
// `run` is started.
#pragma once

#include <signal.h>

#include <vector>

namespace tessra::process {

// Every signal that can be caught and whose default action ends the process: those of the
// terminal, timers and resource limits, the real-time ones, and whatever other processes send.
// The faults of the process's own code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are left
// out: they must end it where they happen.
const std::vector<int>& FatalSignals();

// The same as a signal set.
sigset_t FatalSignalSet();

// From now on, each fatal signal that the process does not ignore first runs `cleanup`, which
// must be async-signal-safe, and then ends the process as its default action would (same
// status, a core dump where the default makes one). The forwarder of the child of `run`
// replaces this once the child is about to start. Later calls only replace `cleanup`.
void RunBeforeFatalSignals(void (*cleanup)());

}  // namespace tessra::process
