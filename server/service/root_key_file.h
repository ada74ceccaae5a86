// The root key's file: exactly 32 random bytes, kept apart from the data it protects.
#pragma once

#include <string>

#include "server/service/secret_key.h"
#include "shared/error.h"

namespace tessra::server::service {

// Creates `path` (mode 0600) holding a new random key and makes it durable (the file and its
// folder synced). Refuses when anything of that name exists: a key is never replaced.
Result<void> CreateRootKeyFile(const std::string& path);

// The key in `path`, which must hold exactly 32 bytes. A key file inside `dataDir` (the two
// compared as real paths; the folder need not exist yet) is refused: a copy of the data would
// carry its own key (an empty `dataDir`: the data is in a database server, not a folder). A
// missing file is an error, never a reason to make a new key.
Result<SecretKey> ReadRootKeyFile(const std::string& path, const std::string& dataDir);

// A short public fingerprint of a root key, for messages and the stored records: it names the
// key without revealing anything of it.
std::string RootKeyId(const SecretKey& key);

}  // namespace tessra::server::service
