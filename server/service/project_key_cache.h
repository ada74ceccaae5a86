// Unwrapped project data keys, kept in locked memory so that a read of a secret costs one
// AES-GCM open instead of two. An entry is used only while the stored wrapped key is the one it
// was unwrapped from.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "server/service/secret_key.h"
#include "server/storage/storage.h"
#include "shared/error.h"

namespace tessra::server::service {

class ProjectKeyCache {
 public:
  // `root` must outlive the cache. Past `capacity` entries the cache starts afresh.
  explicit ProjectKeyCache(const SecretKey& root, std::size_t capacity = 1024);

  // The data key of the project in `row`.
  Result<std::shared_ptr<const SecretKey>> KeyOf(const storage::ProjectRow& row);
  // A key just made for a new project, so that its first use need not unwrap it.
  void Remember(const std::string& project, const std::string& wrappedKey, SecretKey key);
  // Drops the key of a deleted project, so that it leaves memory now rather than at eviction.
  void Forget(std::string_view project);

 private:
  struct Entry {
    std::string wrappedKey;
    std::shared_ptr<const SecretKey> key;  // shared: a reader may hold it past an eviction
  };
  void store(const std::string& project, Entry entry);

  const SecretKey& root_;
  const std::size_t capacity_;
  std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tessra::server::service
