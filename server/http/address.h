// Client addresses: numeric text for a socket address, address ranges (CIDR) of trusted
// proxies, and which address a request comes from when a trusted proxy forwarded it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::http {

// An IPv4 or IPv6 address range: "10.0.0.0/8", "fd00::/8", or one address alone.
struct Cidr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  int prefixBits = 0;

  // Whether the numeric address `address` lies inside. An IPv4 address written as IPv6
  // (::ffff:a.b.c.d) counts as the IPv4 address.
  bool Contains(std::string_view address) const;
};

// Reads a range strictly: a numeric address, optionally "/" and a prefix length in decimal
// without leading zeros, no larger than the address's bits, and no address bits set past it
// ("10.0.0.1/8" is refused as a likely typo).
Result<Cidr> ParseCidr(std::string_view text);

// Whether `host`, a numeric address, is a loopback address (127.0.0.0/8, ::1, or the IPv4
// loopback written as IPv6). Names such as "localhost" are not numeric and give false.
bool IsLoopback(std::string_view host);

// A numeric IPv4 or IPv6 address and a port, as the socket calls take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
// Nothing for a text that is not a numeric address.
std::optional<SocketAddress> NumericSocketAddress(const std::string& host, uint16_t port);

// The numeric text of a socket address ("192.0.2.1", "2001:db8::1"); an IPv4 address mapped
// into IPv6 is written as IPv4. Empty for other families.
std::string NumericAddress(const sockaddr* address);

// Whether the numeric address `address` lies in any of `ranges`.
bool InAnyRange(std::string_view address, std::span<const Cidr> ranges);

// The caller's address. When `peer` is a trusted proxy, the rightmost X-Forwarded-For entry
// that is not a trusted proxy (the leftmost when all are); a forwarded entry that is not a
// numeric address is not believed, and the peer is the caller then. `forwardedFor` holds every
// X-Forwarded-For header of the request joined by ",".
std::string CallerAddress(std::string_view peer, std::string_view forwardedFor,
                          std::span<const Cidr> trustedProxies);

}  // namespace tessra::server::http
