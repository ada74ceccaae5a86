// The listening socket, made here rather than by the HTTP library so that the address family,
// the backlog and the port actually bound are ours to know.
#pragma once

#include <cstdint>
#include <string>

#include "shared/error.h"
#include "shared/unique_fd.h"

namespace tessra::server::http {

struct Listener {
  shared::UniqueFd fd;
  uint16_t port = 0;  // as bound: the free port picked when 0 was asked for
  bool ipv6 = false;
};

// A non-blocking TCP socket listening on the numeric address `host` (IPv4 or IPv6, without
// brackets) and `port`; port 0 picks a free one.
Result<Listener> Listen(const std::string& host, uint16_t port);

}  // namespace tessra::server::http
