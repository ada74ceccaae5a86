// What the server does to itself before it touches key material.
#pragma once

#include "shared/error.h"

namespace tessra::server::cmd {

// Not dumpable (other processes of the same user cannot read its memory through /proc or
// ptrace) and no core files, which would hold keys and values in the clear.
Result<void> HardenProcess();

}  // namespace tessra::server::cmd
