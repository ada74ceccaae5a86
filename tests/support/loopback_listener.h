// A listening TCP socket on 127.0.0.1 at a free port, for the test servers.
#pragma once

#include <cstdint>

namespace tessra::test_support {

struct LoopbackListener {
  int fd;
  uint16_t port;
};

// Throws std::runtime_error when no socket can be had (tests only).
LoopbackListener ListenOnLoopback();

// A port on 127.0.0.1 that was free a moment ago, for a peer program to listen on.
int FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1 at `port` now.
bool AcceptsOnLoopback(int port);

}  // namespace tessra::test_support
