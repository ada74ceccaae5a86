/*
 * Parses D-Bus address strings into BusEndpoint values and escapes values so they can be placed
 * inside an address. ParseBusAddress splits the text on ';' and passes each piece to ParseEntry.
 * ParseEntry splits off the transport at the first ':', turns the rest into a map of
 * percent-unescaped key=value pairs, and hands that map to the unix or TCP parser. Errors are kept
 * per entry, so one bad entry never drops the entries around it.
 */
#include "cli/internal/keyring/dbus_address.h"

#include <map>
#include <optional>

#include "shared/text.h"

namespace tessra::keyring {
namespace {

// These are the only bytes EscapeBusAddressValue copies unchanged; the backslash is among them.
bool IsOptionallyEscaped(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '_' || c == '*' || c == '\\';
}

// Keys and values both pass through here. Any percent escape that shared::PercentDecode rejects,
// such as a dangling "%2" or "%zz", fails the whole entry.
Result<std::string> Unescape(std::string_view value) {
  auto decoded = shared::PercentDecode(value);
  if (!decoded) return Fail("dbus: invalid bus address (bad escape sequence)");
  return std::move(*decoded);
}

using KeyValues = std::map<std::string, std::string, std::less<>>;

// Empty text gives an empty map, so "unix:" gets past this parser and fails later in ParseUnix. A
// trailing comma leaves an empty last pair with no '=' and fails. "=/a" fails because its key
// would be empty. Keys are compared after unescaping, so two spellings of the same key count as a
// duplicate.
Result<KeyValues> ParseKeyValues(std::string_view text) {
  KeyValues keys;
  if (text.empty()) return keys;
  while (true) {
    size_t comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return Fail("dbus: invalid bus address (key=value pair expected)");
    }
    TRY_ASSIGN(std::string key, Unescape(pair.substr(0, equals)));
    TRY_ASSIGN(std::string value, Unescape(pair.substr(equals + 1)));
    if (!keys.emplace(std::move(key), std::move(value)).second) {
      return Fail("dbus: invalid bus address (duplicate key)");
    }
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> Take(const KeyValues& keys, std::string_view key) {
  // Lookup by string_view works without building a string because KeyValues uses the transparent
  // std::less<>.
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  // The value is copied out and the map is left as it is, so keys no parser asks for, such as
  // guid, are ignored.
  return it->second;
}

// Exactly one of path and abstract must be given; the abstract name is stored in the same path
// field.
Result<BusEndpoint> ParseUnix(const KeyValues& keys) {
  auto path = Take(keys, "path");
  auto abstract = Take(keys, "abstract");
  if (path && abstract) return Fail("dbus: invalid address (both path and abstract set)");
  if (!path && !abstract) return Fail("dbus: invalid address (neither path nor abstract set)");
  if (path) return BusEndpoint{.transport = BusTransport::kUnixPath, .path = *path};
  return BusEndpoint{.transport = BusTransport::kUnixAbstract, .path = *abstract};
}

Result<BusEndpoint> ParseTcp(const KeyValues& keys, bool with_nonce) {
  BusEndpoint endpoint{.transport = with_nonce ? BusTransport::kNonceTcp : BusTransport::kTcp};
  // A host that is missing or empty both fall back to "localhost".
  endpoint.host = Take(keys, "host").value_or("localhost");
  if (endpoint.host.empty()) endpoint.host = "localhost";
  endpoint.port = Take(keys, "port").value_or("");
  // The length check runs before std::stoi, so stoi only ever sees one to five digits and cannot
  // overflow. For example, "65536" passes the digit checks but fails the range check, and "12x"
  // fails the digit check. "0" is accepted.
  if (endpoint.port.empty() || endpoint.port.size() > 5 ||
      endpoint.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(endpoint.port) > 65535) {
    return Fail("dbus: invalid address (missing or bad port)");
  }
  endpoint.family = Take(keys, "family").value_or("");
  if (endpoint.family != "" && endpoint.family != "ipv4" && endpoint.family != "ipv6") {
    return Fail("dbus: invalid address (unknown family)");
  }
  // noncefile is read only for nonce-tcp; on plain tcp it is ignored like any other unknown key.
  if (with_nonce) {
    endpoint.nonce_file = Take(keys, "noncefile").value_or("");
    if (endpoint.nonce_file.empty()) return Fail("dbus: invalid address (noncefile not set)");
  }
  return endpoint;
}

Result<BusEndpoint> ParseEntry(std::string_view entry) {
  size_t colon = entry.find(':');
  // An empty entry, such as the one left by an empty address or a trailing ';', has no colon and
  // fails here.
  if (colon == std::string_view::npos) return Fail("dbus: invalid bus address (no transport)");
  std::string_view transport = entry.substr(0, colon);
  // The transport name is matched case-sensitively, so "UNIX:" is rejected. Only the first colon
  // splits, so later colons stay in the values.
  if (transport != "unix" && transport != "tcp" && transport != "nonce-tcp") {
    return Fail("dbus: invalid bus address (invalid or unsupported transport)");
  }
  TRY_ASSIGN(KeyValues keys, ParseKeyValues(entry.substr(colon + 1)));
  if (transport == "unix") return ParseUnix(keys);
  return ParseTcp(keys, transport == "nonce-tcp");
}

}  // namespace

// The result always holds at least one entry, because the text after the last ';' is parsed even
// when it is empty.
std::vector<Result<BusEndpoint>> ParseBusAddress(std::string_view address) {
  std::vector<Result<BusEndpoint>> entries;
  while (true) {
    size_t semicolon = address.find(';');
    entries.push_back(ParseEntry(address.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return entries;
    address.remove_prefix(semicolon + 1);
  }
}

std::string EscapeBusAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above positive, so c >> 4 and c & 15 both
  // index kHex within its 16 digits. For example, a space (0x20) becomes "%20" and ',' becomes
  // "%2c".
  for (unsigned char c : value) {
    if (IsOptionallyEscaped(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tessra::keyring
