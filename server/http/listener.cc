#include "server/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "shared/quote.h"
#include "shared/system_error.h"

namespace tessra::server::http {

Result<Listener> Listen(const std::string& host, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  Listener listener;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    listener.ipv6 = true;
  } else {
    return Fail(fmt::format("listen address {} is not a numeric IPv4 or IPv6 address",
                            shared::Quote(host)));
  }
  std::string where =
      listener.ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);

  listener.fd.reset(socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.fd) return Fail(shared::SystemError("socket", where, errno));
  const int yes = 1;
  setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listener.ipv6) {
    // "::" means IPv6 only; IPv4 clients are served by listening on an IPv4 address.
    setsockopt(listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  }
  if (bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return Fail(shared::SystemError("bind", where, errno));
  }
  // Room for a burst of connects: a client opening its kept connections at once, a proxy.
  if (listen(listener.fd.get(), SOMAXCONN) != 0) {
    return Fail(shared::SystemError("listen", where, errno));
  }
  socklen_t bound_length = sizeof storage;
  if (getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), &bound_length) != 0) {
    return Fail(shared::SystemError("getsockname", where, errno));
  }
  listener.port = ntohs(listener.ipv6 ? v6->sin6_port : v4->sin_port);
  return listener;
}

}  // namespace tessra::server::http
