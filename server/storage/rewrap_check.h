// A root key rotation must hand back every stored project exactly once: a project left out would
// stay wrapped under a key that is going away.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "server/storage/storage.h"

namespace tessra::server::storage {

Result<void> CheckRewrapCoversProjects(const std::vector<ProjectRow>& stored,
                                       const std::vector<RewrappedProject>& rewrapped);

// Runs `rewrap` over the current record and every stored project, and checks that it hands
// every project back. Its failure is the rotation's own refusal, not a storage failure: it is
// also kept in `refused`, so that a backend returns it as it is once its transaction is undone.
Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> RunRewrap(
    const Storage::Rewrap& rewrap, const KeyRecord& current,
    const std::vector<ProjectRow>& projects, std::optional<Error>& refused);

}  // namespace tessra::server::storage
