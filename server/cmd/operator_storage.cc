/*
 * Always opens the data folder's SQLite database, from --data or else kDefaultDataDir; a
 * --database flag plays no part here.
 */
#include "server/cmd/operator_storage.h"

#include "server/storage/sqlite/sqlite_storage.h"

namespace tessra::server::cmd {

Result<std::unique_ptr<storage::Storage>> OpenOperatorStorage(const ParsedFlags& flags) {
  return storage::sqlite::OpenBesideServer(flags.Get("data", kDefaultDataDir));
}

}  // namespace tessra::server::cmd
