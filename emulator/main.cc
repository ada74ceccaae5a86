// tessra-emulator: the secrets service's API served from memory on loopback, for development,
// offline use, tests and benchmarks. Nothing is written to disk.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "emulator/connections.h"
#include "emulator/options.h"
#include "emulator/routes.h"
#include "emulator/store.h"

int main(int argc, char** argv) {
  using namespace tessra::emulator;

  const char* envToken = std::getenv("TESSRA_EMULATOR_ADMIN_TOKEN");
  auto options =
      ParseOptions(std::vector<std::string>(argv + 1, argv + argc), envToken ? envToken : "");
  if (!options) {
    fmt::print(stderr, "tessra-emulator: {}\n\n{}", options.error().message(), kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kUsage);
    return 0;
  }

  // Blocked before any thread exists, so every server thread inherits the mask and only the
  // sigwait below ever sees these signals. A shell starts background jobs with SIGINT ignored,
  // and an ignored signal is dropped before sigwait could take it: restore the default first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  Store store(StoreOptions{.adminToken = options->adminToken, .tokenTTL = options->tokenTTL});
  httplib::Server server;
  // Answers are small and clients send the next request only after reading one: without this,
  // delayed acknowledgements add tens of milliseconds to every exchange on a kept connection.
  server.set_tcp_nodelay(true);
  const ConnectionServing connections(server, options->latency);
  InstallRoutes(server, store);
  if (options->verbose) InstallRequestLog(server, stderr);

  int port = options->port == 0 ? server.bind_to_any_port(options->host)
             : server.bind_to_port(options->host, options->port) ? options->port
                                                                 : -1;
  if (port < 0) {
    fmt::print(stderr, "tessra-emulator: cannot listen on {}\n",
               BaseURL(options->host, options->port));
    return 1;
  }
  connections.WidenBacklog();
  // Scripts read this first line to learn the port.
  fmt::print("listening on {}\n", BaseURL(options->host, port));
  std::fflush(stdout);

  std::atomic<bool> stopping = false;
  std::atomic<bool> ended = false;
  std::atomic<bool> failed = false;
  std::thread serving([&] {
    if (!server.listen_after_bind() && !stopping) failed = true;
    ended = true;
    // Wake the waiting main thread when the server ends on its own.
    if (!stopping) kill(getpid(), SIGTERM);
  });

  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  // stop() only affects a server whose loop has begun; a signal can arrive just before that.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  serving.join();
  if (failed) {
    fmt::print(stderr, "tessra-emulator: the server stopped unexpectedly\n");
    return 1;
  }
  return 0;
}
