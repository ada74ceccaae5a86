// D-Bus server addresses: "transport:key=value,key=value" entries separated by ";".
// Parsing is pure so that it can be tested and fuzzed on its own; connecting lives in
// bus_connection.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tessra::keyring {

enum class BusTransport { kUnixPath, kUnixAbstract, kTcp, kNonceTcp };

// One place to connect to, with its values already unescaped.
struct BusEndpoint {
  BusTransport transport;
  std::string path;        // kUnixPath: socket file; kUnixAbstract: name without the leading NUL
  std::string host;        // kTcp, kNonceTcp
  std::string port;        // kTcp, kNonceTcp: decimal
  std::string family;      // kTcp, kNonceTcp: "", "ipv4" or "ipv6"
  std::string nonce_file;  // kNonceTcp
};

// Splits the list and parses each entry on its own: a caller tries them in order and reports
// the last failure when none connects, so a bad entry must not hide the good ones after it.
std::vector<Result<BusEndpoint>> ParseBusAddress(std::string_view address);

// Escapes a value for use inside an address: every byte other than letters, digits and
// - . / _ * \ becomes % and two lower-case hex digits.
std::string EscapeBusAddressValue(std::string_view value);

}  // namespace tessra::keyring
