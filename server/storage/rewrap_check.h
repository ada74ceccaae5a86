// A root key rotation must hand back every stored project exactly once: a project left out would
// stay wrapped under a key that is going away.
#pragma once

#include <vector>

#include "server/storage/storage.h"

namespace tessra::server::storage {

Result<void> CheckRewrapCoversProjects(const std::vector<ProjectRow>& stored,
                                       const std::vector<RewrappedProject>& rewrapped);

}  // namespace tessra::server::storage
