// What the server sets for its own process at start, before it touches key material or a
// request.
#pragma once

#include "shared/error.h"

namespace tessra::server::cmd {

// Not dumpable (other processes of the same user cannot read its memory through /proc or
// ptrace) and no core files, which would hold keys and values in the clear.
Result<void> HardenProcess();

// Request bodies of up to 1 MiB come and go by the thousand: buffers from 128 KiB up get pages
// of their own that go back to the system when freed, instead of staying in the heap (glibc
// raises its threshold for that after the first such free, and then keeps them).
void ReturnLargeBuffersToTheSystem();

}  // namespace tessra::server::cmd
