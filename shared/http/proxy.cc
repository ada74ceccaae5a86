/*
 * Chooses a proxy for a request URL from environment variables read through an injected lookup.
 * ProxyFor first sends localhost and loopback hosts direct, then picks the variable for the URL's
 * scheme. It then walks the comma-separated NO_PROXY list, lowering and trimming each entry and
 * asking Covers whether that entry matches. Addresses are compared as 16-byte values with IPv4 in
 * mapped form, so a single equality test and a single prefix test serve both families.
 */
#include "shared/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "shared/text.h"

namespace tessra::shared::http {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 as IPv4-mapped IPv6

std::optional<Address> ParseIp(const std::string& text) {
  Address address{};
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  address[10] = address[11] = 0xFF;
  std::copy(v4, v4 + 4, address.begin() + 12);
  return address;
}

bool IsV4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}

bool IsLoopback(const Address& a) {
  if (IsV4(a)) return a[12] == 127;
  return std::all_of(a.begin(), a.end() - 1, [](unsigned char b) { return b == 0; }) && a[15] == 1;
}

bool InRange(const Address& a, const Address& network, int prefix_bits) {
  for (int bit = 0; bit < prefix_bits; ++bit) {
    // Bits count from the most significant bit of byte 0; for example, bit 9 tests mask 0x40 of
    // byte 1.
    const int mask = 0x80 >> (bit % 8);
    if ((a[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

const char* FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// Whether one NO_PROXY entry covers the host (lower case, no brackets) and port.
bool Covers(std::string_view entry, const std::string& host, const std::string& port,
            const std::optional<Address>& host_ip) {
  if (entry == "*") return true;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ParseIp(std::string(entry.substr(0, slash)));
    const std::string bits(entry.substr(slash + 1));
    if (!network || !host_ip || bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const int prefix = std::stoi(bits) + (IsV4(*network) ? 96 : 0);
    return prefix <= 128 && IsV4(*network) == IsV4(*host_ip) && InRange(*host_ip, *network, prefix);
  }
  // A bare address matches only the identical address, never a host name.
  if (const auto ip = ParseIp(std::string(entry))) return host_ip && *ip == *host_ip;

  std::string_view name = entry;
  std::string_view entry_port;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (name.size() > close + 1 && name[close + 1] == ':') entry_port = name.substr(close + 2);
    name = name.substr(1, close - 1);
    if (const auto ip = ParseIp(std::string(name))) {
      return host_ip && *ip == *host_ip && (entry_port.empty() || entry_port == port);
    }
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    entry_port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  // "*.example.com" becomes ".example.com", which matches subdomains only, by suffix. A name
  // without a leading dot matches itself or any of its subdomains.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.empty()) return false;
  if (name.starts_with('.')) return host.ends_with(name);
  return shared::IsDomainOrSubdomain(host, name);
}

}  // namespace

std::string ProxyFor(const Url& url, const EnvLookup& env) {
  const std::string host = url.Hostname();
  const std::optional<Address> host_ip = ParseIp(host);
  // Checked before any variable is read, so loopback goes direct whatever the environment says.
  if (host == "localhost" || (host_ip && IsLoopback(*host_ip))) return "";

  const char* proxy = url.Scheme() == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                            : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";

  if (const char* no_proxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    const std::string port = url.Port();
    std::string_view list = no_proxy;
    while (!list.empty()) {
      // With no comma left, comma is the list size and the removal below empties the list, ending
      // the loop. Empty entries, as in ",,", are skipped.
      const size_t comma = std::min(list.find(','), list.size());
      const std::string entry =
          shared::AsciiLower(shared::Trim(list.substr(0, comma), shared::kBlanks));
      list.remove_prefix(std::min(comma + 1, list.size()));
      if (!entry.empty() && Covers(entry, host, port, host_ip)) return "";
    }
  }
  return proxy;
}

}  // namespace tessra::shared::http
