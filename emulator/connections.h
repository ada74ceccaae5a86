// How the emulator serves its connections: enough threads for a client that keeps several
// connections open and opens more, kept connections never closed after a number of requests,
// and optionally the latency of a distant service.
#pragma once

#include <chrono>

#include <httplib.h>

namespace tessra::emulator {

// Connections served at once: a client's eight kept connections, new ones beside them, and
// several clients.
inline constexpr size_t kServingThreads = 64;

// With a `latency` above zero, every answer is held back by it, and the first answer on a
// connection by twice that (the round trip of the connect).
void ServeConnections(httplib::Server& server, std::chrono::milliseconds latency);

}  // namespace tessra::emulator
