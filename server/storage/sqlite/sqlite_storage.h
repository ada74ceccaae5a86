// The SQLite backend of `serve --data DIR`: one database file in the data folder, in WAL mode
// with a sync at every commit. Writes go one at a time through one connection; reads run on a
// connection per thread, in parallel with each other and with the writer. Nothing is loaded into
// memory at start.
#pragma once

#include <memory>
#include <string>

#include "server/storage/storage.h"

namespace tessra::server::storage::sqlite {

// Opens the storage in `dataDir`, creating the folder (0700; its parent must exist) and the
// database (`tessra.db`, 0600) when absent and bringing its schema up to date. The folder's lock
// is held while the storage lives, so a second process is refused. A file that is not ours, a
// damaged one or one from a newer version is refused with nothing changed.
Result<std::unique_ptr<Storage>> Open(const std::string& dataDir);

}  // namespace tessra::server::storage::sqlite
