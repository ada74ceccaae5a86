// Where the server listens, as given on the command line.
#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::cmd {

struct ListenAddress {
  std::string host;  // numeric; IPv6 without brackets
  int port = 0;      // 0: any free port
};

// "127.0.0.1:8080", "[::1]:8080", "localhost:8080" (127.0.0.1). Names other than localhost are
// refused: the address decides who can reach the server and must not depend on a lookup.
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace tessra::server::cmd
