// The storage the operator's commands work on, chosen from their flags in this one place.
#pragma once

#include <memory>

#include "server/cmd/command.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::cmd {

// The database of the data folder (--data, else the default), opened beside a server that may
// be serving it: its lock is not taken, and nothing is created. No root key is needed, since
// listing and removing rows unwraps nothing.
Result<std::unique_ptr<storage::Storage>> OpenOperatorStorage(const ParsedFlags& flags);

}  // namespace tessra::server::cmd
