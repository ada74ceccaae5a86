// Any bytes as DBUS_SESSION_BUS_ADDRESS: one result per ";"-separated entry, each an endpoint
// or an error. The same bytes as a value escaped into an address read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/internal/keyring/dbus_address.h"

namespace {

using namespace tessra::keyring;

// Prints the offending input and aborts, so the fuzzer records a finding; the precision argument
// keeps printf within the view's bytes.
[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// Only tcp and nonce-tcp endpoints are checked. The length test runs before stoul, so a long digit
// run cannot make stoul throw; "65536" passes both the digit and length tests and is caught only
// by the value test.
void CheckEndpoint(const BusEndpoint& endpoint, std::string_view input) {
  const bool tcp = endpoint.transport == BusTransport::kTcp ||
                   endpoint.transport == BusTransport::kNonceTcp;
  if (!tcp) return;
  const std::string& port = endpoint.port;
  const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || port.size() > 5 || std::stoul(port) > 65535) {
    Die("accepted a bad port", input);
  }
  if (endpoint.host.empty()) Die("accepted an empty host", input);
  if (endpoint.transport == BusTransport::kNonceTcp && endpoint.nonce_file.empty()) {
    Die("accepted nonce-tcp without a nonce file", input);
  }
}

// Escaping must leave none of the four separator characters. The escaped text must then read back
// as the original, both as a unix path and as a nonce file.
void CheckEscapedValue(std::string_view value) {
  const std::string escaped = EscapeBusAddressValue(value);
  if (escaped.find_first_of(",;=:") != std::string::npos) {
    Die("escaped value has a separator", value);
  }
  const auto read = [&](const std::string& address) -> std::string {
    auto entries = ParseBusAddress(address);
    if (entries.size() != 1 || !entries[0]) Die("escaped value does not parse", value);
    // A nonce-tcp entry yields its nonce file and any other entry yields its path.
    return entries[0]->transport == BusTransport::kNonceTcp ? entries[0]->nonce_file
                                                            : entries[0]->path;
  };
  if (read("unix:path=" + escaped) != value) Die("escaped path reads back different", value);
  // An empty value is read back only as a path, since CheckEndpoint treats an accepted empty nonce
  // file as a fault.
  if (!value.empty() && read("nonce-tcp:port=1,noncefile=" + escaped) != value) {
    Die("escaped nonce file reads back different", value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every ';' starts a new entry, so "a;;b" has two separators and must give three results, empty
  // entries included.
  size_t separators = 0;
  for (const char c : input) separators += c == ';';
  const auto entries = ParseBusAddress(input);
  if (entries.size() != separators + 1) Die("one result per entry expected", input);
  for (const auto& entry : entries) {
    if (entry) CheckEndpoint(*entry, input);
  }
  CheckEscapedValue(input);
  return 0;
}
