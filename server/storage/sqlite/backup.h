// Copies of the SQLite database, taken while a server runs and put back into an empty folder.
#pragma once

#include <string>

#include "shared/error.h"

namespace tessra::server::storage::sqlite {

// Writes a consistent copy of the database in `dataDir` to `file` while a server may be writing
// to it (it takes no lock). The copy is made beside `file`, synced and renamed over it, so `file`
// is either the old one or the whole copy; it is 0600 and belongs to the data folder's owner.
Result<void> Backup(const std::string& dataDir, const std::string& file);

// Fills `dataDir`, which must be empty or absent (it is created then), from a backup `file`. The
// file must be a database of ours at a schema this program can open; it is checked whole before
// anything is written. Takes the folder's lock, so a server there refuses to start meanwhile.
Result<void> Restore(const std::string& file, const std::string& dataDir);

}  // namespace tessra::server::storage::sqlite
