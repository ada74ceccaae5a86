#include "server/storage/sqlite/commit_marker.h"

#include <sqlite3.h>

namespace tessra::server::storage::sqlite {
namespace {

// The WAL's shared memory is mapped in regions of this size; the header opens the first.
constexpr int kRegionBytes = 32768;
// The header's first word: the version of the shared-memory format.
constexpr std::uint32_t kFormatVersion = 3007000;
// Its byte at this offset is 1 once the header has been written.
constexpr int kIsInitOffset = 12;

}  // namespace

CommitMarker CommitMarker::Of(Connection& db) {
  CommitMarker marker;
  // Shared memory is the WAL's; asking another journal mode for it would make a "-shm" file.
  Result<Statement> mode = db.Prepare("PRAGMA journal_mode");
  if (!mode) return marker;
  if (Result<bool> row = mode->Step(); !row || !*row || mode->Bytes(0) != "wal") return marker;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return marker;
  }
  // Without extending: the region exists once the connection has read in WAL mode.
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return marker;
  }
  const auto* header = static_cast<const std::uint32_t*>(const_cast<const void*>(region));
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  if (__atomic_load_n(&header[0], __ATOMIC_ACQUIRE) != kFormatVersion ||
      __atomic_load_n(&bytes[kIsInitOffset], __ATOMIC_ACQUIRE) != 1) {
    return marker;
  }
  marker.header_ = header;
  return marker;
}

CommitMarker::Value CommitMarker::Now() const {
  // Word by word, while a commit may be rewriting it: a copy read meanwhile is either the header
  // before that commit, which has not completed, or differs from it, which only costs a needless
  // new transaction.
  Value value;
  for (std::size_t at = 0; at < value.size(); ++at) {
    value[at] = __atomic_load_n(&header_[at], __ATOMIC_ACQUIRE);
  }
  return value;
}

}  // namespace tessra::server::storage::sqlite
