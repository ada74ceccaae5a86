/*
 * Caches project data keys by project name behind a shared mutex, so lookups run concurrently and
 * only stores and removals lock exclusively. KeyOf serves a cached key only while the row's
 * wrapped key matches the one it was unwrapped from; otherwise it unwraps under the root key and
 * stores the result. Keys are handed out as shared pointers, so a cleared or replaced entry stays
 * valid for whoever holds it.
 */
#include "server/service/project_key_cache.h"

#include <mutex>
#include <utility>

#include "server/service/sealing.h"

namespace tessra::server::service {

ProjectKeyCache::ProjectKeyCache(const SecretKey& root, std::size_t capacity)
    : root_(root), capacity_(capacity) {}

Result<std::shared_ptr<const SecretKey>> ProjectKeyCache::KeyOf(const storage::ProjectRow& row) {
  {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(row.name);
    // A row whose wrapped key changed misses here, so a key replaced in storage is never answered
    // from the cache.
    if (found != entries_.end() && found->second.wrappedKey == row.wrappedKey) {
      return found->second.key;
    }
  }
  // Unwrapping runs outside the lock; two threads may both unwrap the same row, and the later
  // store simply overwrites the earlier one.
  TRY_ASSIGN(SecretKey key, UnwrapProjectKey(root_, row));
  auto shared = std::make_shared<const SecretKey>(std::move(key));
  store(row.name, Entry{row.wrappedKey, shared});
  return shared;
}

void ProjectKeyCache::Remember(const std::string& project, const std::string& wrappedKey,
                               SecretKey key) {
  store(project, Entry{wrappedKey, std::make_shared<const SecretKey>(std::move(key))});
}

void ProjectKeyCache::Forget(std::string_view project) {
  std::unique_lock lock(mutex_);
  if (auto found = entries_.find(project); found != entries_.end()) entries_.erase(found);
}

void ProjectKeyCache::store(const std::string& project, Entry entry) {
  std::unique_lock lock(mutex_);
  // When full, a new project clears the whole map; with a capacity of 1024, the 1025th distinct
  // project empties it first. Replacing an existing project's entry never clears.
  if (entries_.size() >= capacity_ && !entries_.contains(project)) entries_.clear();
  entries_.insert_or_assign(project, std::move(entry));
}

}  // namespace tessra::server::service
