// What the operator gave as the database's address (a postgresql:// URL or key=value words),
// read once by libpq's own parser and completed with the timeouts this server relies on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tessra::server::storage::postgres {

struct ConnectParams {
  // Parallel lists for PQconnectdbParams: every setting the operator gave, then the defaults
  // for those they did not.
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // How errors name the database ("the PostgreSQL database tessra on db1,db2"): never a
  // password or any other setting.
  std::string description;
};

// Fails for text libpq cannot read; the failure quotes none of it, since it may hold a password.
// Opens libpq on first use, and fails naming its package when it cannot.
Result<ConnectParams> ParseConninfo(std::string_view conninfo);

}  // namespace tessra::server::storage::postgres
