// Replacing the root key: every project key, the MAC key and the key check are wrapped anew
// under the new key in one transaction, so the data never holds a mix of the two.
#pragma once

#include <string>

#include "server/service/secret_key.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::service {

// Returns the old key's id (backups made before still need the old key). Refused, changing
// nothing, when `oldKey` is not the key the data is sealed under or equals `newKey`.
Result<std::string> RotateRootKey(storage::Storage& storage, const SecretKey& oldKey,
                                  const SecretKey& newKey);

}  // namespace tessra::server::service
