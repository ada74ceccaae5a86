// What is sealed under which key, with which associated data. The associated data binds each
// sealed field to its place (root key, project, secret name), so that a sealed field copied into
// another row, or a row rewritten by someone without the keys, fails to open instead of
// answering with another project's data.
#pragma once

#include <string>
#include <string_view>

#include "server/service/secret_key.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::service {

// A key record for `root`: its id, the key check and `macKey` wrapped.
Result<storage::KeyRecord> MakeKeyRecord(const SecretKey& root, const SecretKey& macKey);

// The MAC key of a stored record, after checking that `root` is the key that made it. A record
// made under another root key is refused with a message naming both keys.
Result<SecretKey> OpenKeyRecord(const SecretKey& root, const storage::KeyRecord& record);

Result<std::string> WrapProjectKey(const SecretKey& root, std::string_view project,
                                   const SecretKey& projectKey);
// The data key of a stored project row.
Result<SecretKey> UnwrapProjectKey(const SecretKey& root, const storage::ProjectRow& row);

Result<std::string> SealValue(const SecretKey& projectKey, std::string_view project,
                              std::string_view name, std::string_view value);
Result<std::string> OpenValue(const SecretKey& projectKey, std::string_view project,
                              std::string_view name, std::string_view sealed);

}  // namespace tessra::server::service
