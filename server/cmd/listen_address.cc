#include "server/cmd/listen_address.h"

#include <charconv>

#include <fmt/core.h>

#include "server/http/address.h"
#include "shared/quote.h"

namespace tessra::server::cmd {

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&] {
    return Fail(
        fmt::format("--listen wants ADDRESS:PORT with a numeric address, such as "
                    "127.0.0.1:8080 or [::1]:8080; got {}",
                    shared::Quote(text)));
  };
  // The last colon is used because an IPv6 host has colons of its own. In "[::1]:8080" the split
  // is at index 5, which leaves host "[::1]" and port "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  if (host == "localhost") host = "127.0.0.1";
  std::string_view portText = text.substr(colon + 1);
  int port = -1;
  // from_chars accepts a leading minus, so "-1" parses and is then refused by the range check. The
  // end check refuses trailing text such as "80x".
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535 || !http::NumericSocketAddress(host, 0)) {
    return bad();
  }
  return ListenAddress{std::move(host), port};
}

}  // namespace tessra::server::cmd
