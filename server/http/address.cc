/*
 * Reads numeric IPv4 and IPv6 text with inet_pton into a 16-byte buffer tagged with its family,
 * and turns IPv4 addresses mapped into IPv6 into plain IPv4 before any comparison. Ranges are
 * compared bit by bit from the most significant bit. ParseCidr builds strict ranges, and Contains
 * and InAnyRange test membership against them. CallerAddress walks X-Forwarded-For from the right,
 * believing entries only while every hop so far lies in a trusted range. NumericSocketAddress and
 * NumericAddress convert between text and socket structures.
 */
#include "server/http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::server::http {
namespace {

// bytes holds the address in network order; an IPv4 address fills only the first four bytes and
// the rest stay zero.
struct IpAddress {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
};

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d): ten zero bytes, then two
// 0xFF bytes.
constexpr std::array<uint8_t, 12> kMappedIPv4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// A numeric IPv4 or IPv6 address as inet_pton reads it (no leading zeros, no zone).
std::optional<IpAddress> ParseIp(std::string_view text) {
  // Text this long cannot be a numeric address and would leave no room for the terminating NUL.
  // The zeroed buffer gives inet_pton the terminated string that a string_view lacks.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  IpAddress ip;
  // IPv4 is tried first. Text with a zone, brackets or a port fails both families and gives
  // nothing.
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return ip;
}

// An IPv4 address mapped into IPv6 taken as the IPv4 address it carries.
IpAddress Unmapped(IpAddress ip) {
  if (ip.family != AF_INET6 ||
      std::memcmp(ip.bytes.data(), kMappedIPv4Prefix.data(), kMappedIPv4Prefix.size()) != 0) {
    return ip;
  }
  IpAddress v4;
  v4.family = AF_INET;
  std::memcpy(v4.bytes.data(), ip.bytes.data() + kMappedIPv4Prefix.size(), 4);
  return v4;
}

// Any family other than AF_INET counts as 128 bits.
int BitsOf(int family) { return family == AF_INET ? 32 : 128; }

bool BitSet(const std::array<uint8_t, 16>& bytes, int bit) {
  // Bit 0 is the top bit of byte 0, the order prefixes count in. For example, bit 9 is byte 1
  // shifted right by 6.
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

}  // namespace

bool Cidr::Contains(std::string_view address) const {
  auto parsed = ParseIp(address);
  if (!parsed) return false;
  IpAddress ip = Unmapped(*parsed);
  if (ip.family != family) return false;
  for (int bit = 0; bit < prefixBits; ++bit) {
    if (BitSet(ip.bytes, bit) != BitSet(bytes, bit)) return false;
  }
  return true;
}

Result<Cidr> ParseCidr(std::string_view text) {
  auto refuse = [text](std::string_view why) {
    return Fail(fmt::format("address range {}: {}", shared::Quote(text), why));
  };
  // With no slash, find gives npos and substr(0, npos) is the whole text. A lone address therefore
  // becomes a full-width /32 or /128 range, as set below.
  size_t slash = text.find('/');
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return refuse("not a numeric IPv4 or IPv6 address");
  Cidr range{.family = ip->family, .bytes = ip->bytes, .prefixBits = BitsOf(ip->family)};
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // The empty text, a leading zero ("08") and more than three characters are refused before the
    // loop, which also keeps bits small. After a non-digit the loop keeps adding nonsense, but
    // decimal is already false, so the text is refused anyway.
    bool decimal = !digits.empty() && digits.size() <= 3 && (digits == "0" || digits[0] != '0');
    int bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') decimal = false;
      bits = bits * 10 + (c - '0');
    }
    if (!decimal || bits > BitsOf(ip->family)) {
      return refuse(fmt::format("the prefix length must be a number from 0 to {}",
                                BitsOf(ip->family)));
    }
    range.prefixBits = bits;
  }
  for (int bit = range.prefixBits; bit < BitsOf(range.family); ++bit) {
    if (BitSet(range.bytes, bit)) return refuse("address bits are set past the prefix length");
  }
  return range;
}

bool IsLoopback(std::string_view host) {
  auto parsed = ParseIp(host);
  if (!parsed) return false;
  IpAddress ip = Unmapped(*parsed);
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  constexpr std::array<uint8_t, 16> kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kIPv6Loopback;
}

std::optional<SocketAddress> NumericSocketAddress(const std::string& host, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  // c_str gives inet_pton a terminated string. v4 and v6 alias the same zeroed storage, and only
  // the one matching the parsed family is filled, with the port converted to network order.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return address;
}

std::string NumericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  // Any other family, such as a Unix socket, gives the empty string.
  if (address->sa_family != AF_INET6) return "";
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  IpAddress ip{.family = AF_INET6};
  std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
  // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d; unmapping writes them as plain
  // IPv4.
  ip = Unmapped(ip);
  inet_ntop(ip.family, ip.bytes.data(), text, sizeof text);
  return text;
}

bool InAnyRange(std::string_view address, std::span<const Cidr> ranges) {
  for (const Cidr& range : ranges) {
    if (range.Contains(address)) return true;
  }
  return false;
}

std::string CallerAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const Cidr> trustedProxies) {
  // With no header, or a peer outside every trusted range, the header is ignored entirely.
  if (forwardedFor.empty() || !InAnyRange(peer, trustedProxies)) return std::string(peer);
  std::string_view rest = forwardedFor;
  std::string caller(peer);
  while (true) {
    // Each pass takes the text after the last comma, trimmed of blanks, then cuts it from rest.
    // With no comma left, the whole remainder is the leftmost entry.
    size_t comma = rest.rfind(',');
    std::string_view entry =
        shared::Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1),
                     shared::kBlanks);
    auto parsed = ParseIp(entry);
    // One unreadable entry, even the empty one after a trailing comma, discards the whole header,
    // including entries already read.
    if (!parsed) return std::string(peer);
    char text[INET6_ADDRSTRLEN] = {};
    IpAddress ip = Unmapped(*parsed);
    inet_ntop(ip.family, ip.bytes.data(), text, sizeof text);
    caller = text;
    if (!InAnyRange(caller, trustedProxies) || comma == std::string_view::npos) return caller;
    rest = rest.substr(0, comma);
  }
}

}  // namespace tessra::server::http
