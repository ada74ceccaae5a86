/*
 * Re-wraps the MAC key and every project key from the old root key to the new one through a single
 * storage call. RotateKeys hands the callback the current key record and project rows and stores
 * what it returns. Any failure to open under the old key returns an error from the callback
 * instead of new rows.
 */
#include "server/service/root_key_rotation.h"

#include <utility>
#include <vector>

#include "server/service/root_key_file.h"
#include "server/service/sealing.h"

namespace tessra::server::service {

Result<std::string> RotateRootKey(storage::Storage& storage, const SecretKey& oldKey,
                                  const SecretKey& newKey) {
  std::string oldId = RootKeyId(oldKey);
  // Keys are compared through their ids, so equal key bytes give equal ids and are refused.
  if (oldId == RootKeyId(newKey)) return Fail("the new root key is the same as the old one");
  auto rewrap = [&](const storage::KeyRecord& current, const std::vector<storage::ProjectRow>& projects)
      -> Result<std::pair<storage::KeyRecord, std::vector<storage::RewrappedProject>>> {
    // Opening the record also proves oldKey is the key it was made under.
    TRY_ASSIGN(SecretKey macKey, OpenKeyRecord(oldKey, current));
    TRY_ASSIGN(storage::KeyRecord record, MakeKeyRecord(newKey, macKey));
    std::vector<storage::RewrappedProject> rewrapped;
    rewrapped.reserve(projects.size());
    for (const storage::ProjectRow& project : projects) {
      TRY_ASSIGN(SecretKey key, UnwrapProjectKey(oldKey, project));
      TRY_ASSIGN(std::string wrapped, WrapProjectKey(newKey, project.name, key));
      rewrapped.push_back({.name = project.name, .wrappedKey = std::move(wrapped)});
    }
    return std::pair{std::move(record), std::move(rewrapped)};
  };
  TRY(storage.RotateKeys(rewrap));
  return oldId;
}

}  // namespace tessra::server::service
