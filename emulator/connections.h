// How the emulator serves its connections: enough threads for a client that keeps several
// connections open and opens more, kept connections never closed after a number of requests,
// and optionally the latency of a distant service.
#pragma once

#include <chrono>
#include <memory>

#include <httplib.h>

namespace tessra::emulator {

// Connections served at once: a client's eight kept connections, new ones beside them, and
// several clients.
inline constexpr size_t kServingThreads = 64;

class ConnectionServing {
 public:
  // Set up before the server binds. With a `latency` above zero, every answer is held back by
  // it, and the first answer on a connection by twice that (the round trip of the connect).
  ConnectionServing(httplib::Server& server, std::chrono::milliseconds latency);
  // After binding: room for a burst of new connections. cpp-httplib listens with a backlog of 5,
  // so the rest of a burst (a client opening its kept connections at once, a proxy in front)
  // would be dropped and connect only a second later.
  void WidenBacklog() const;

 private:
  std::shared_ptr<int> listening_fd_ = std::make_shared<int>(-1);
};

}  // namespace tessra::emulator
