// What changes at every commit to a database in WAL mode, made by any connection of any process:
// the header SQLite keeps at the start of the WAL's shared memory (the "-shm" file) and rewrites
// as each transaction commits (its layout is part of SQLite's documented WAL format: 48 bytes,
// with the frame count, salts and checksums of the last commit). A reader that saw the same
// header before its transaction began knows that nothing was committed since.
#pragma once

#include <array>
#include <cstdint>

#include "server/storage/sqlite/connection.h"

namespace tessra::server::storage::sqlite {

class CommitMarker {
 public:
  using Value = std::array<std::uint32_t, 12>;

  // The marker of `db`'s database as `db` sees it, once `db` has read in WAL mode. It stays valid
  // while `db` is open. An unknown one when the header cannot be found or is of a format this
  // code does not know: the caller then cannot tell, and must assume a commit at every read.
  static CommitMarker Of(Connection& db);

  bool known() const { return header_ != nullptr; }
  // The header now; only for a known marker.
  Value Now() const;

 private:
  const std::uint32_t* header_ = nullptr;
};

}  // namespace tessra::server::storage::sqlite
