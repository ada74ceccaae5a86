/*
 * Creates the server's listening socket on a numeric address, reports each failing system call
 * together with the address it was for, and reads back the port actually bound.
 */
#include "server/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "server/http/address.h"
#include "shared/quote.h"
#include "shared/system_error.h"

namespace tessra::server::http {

Result<Listener> Listen(const std::string& host, uint16_t port) {
  auto address = NumericSocketAddress(host, port);
  if (!address) {
    return Fail(fmt::format("listen address {} is not a numeric IPv4 or IPv6 address",
                            shared::Quote(host)));
  }
  Listener listener;
  listener.ipv6 = address->family() == AF_INET6;
  // IPv6 addresses are bracketed in messages, as in "[::1]:8080", so the port is not read as part
  // of the address.
  std::string where =
      listener.ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);

  listener.fd.reset(socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.fd) return Fail(shared::SystemError("socket", where, errno));
  const int yes = 1;
  // Lets a restarted server bind the port again while connections from its last run linger in
  // TIME_WAIT.
  setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (listener.ipv6) {
    // "::" means IPv6 only; IPv4 clients are served by listening on an IPv4 address.
    setsockopt(listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  }
  if (bind(listener.fd.get(), address->get(), address->length) != 0) {
    return Fail(shared::SystemError("bind", where, errno));
  }
  // Room for a burst of connects: a client opening its kept connections at once, a proxy.
  if (listen(listener.fd.get(), SOMAXCONN) != 0) {
    return Fail(shared::SystemError("listen", where, errno));
  }
  // getsockname writes the bound address back into the same storage, which yields the chosen port
  // when 0 was asked for; the family decides which struct holds the port, and ntohs turns it into
  // host order.
  socklen_t bound_length = sizeof address->storage;
  if (getsockname(listener.fd.get(), address->get(), &bound_length) != 0) {
    return Fail(shared::SystemError("getsockname", where, errno));
  }
  listener.port = ntohs(listener.ipv6
                            ? reinterpret_cast<const sockaddr_in6*>(&address->storage)->sin6_port
                            : reinterpret_cast<const sockaddr_in*>(&address->storage)->sin_port);
  return listener;
}

}  // namespace tessra::server::http
