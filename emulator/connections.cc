#include "emulator/connections.h"

#include <sys/socket.h>

#include <limits>
#include <thread>

namespace tessra::emulator {
namespace {

// Answers given on the connection that this thread serves. A connection is served by one thread
// from its first request to its end.
thread_local int answers_on_connection = 0;

class ConnectionPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> serve) override {
    pool_.enqueue([serve = std::move(serve)] {
      answers_on_connection = 0;
      serve();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_{kServingThreads};
};

}  // namespace

ConnectionServing::ConnectionServing(httplib::Server& server, std::chrono::milliseconds latency) {
  // Replaces cpp-httplib's own socket options, of which only SO_REUSEADDR matters here.
  server.set_socket_options([fd = listening_fd_](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *fd = sock;
  });
  server.new_task_queue = [] { return new ConnectionPool; };
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  if (latency <= std::chrono::milliseconds(0)) return;
  server.set_post_routing_handler([latency](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(answers_on_connection++ == 0 ? 2 * latency : latency);
  });
}

void ConnectionServing::WidenBacklog() const {
  if (*listening_fd_ >= 0) listen(*listening_fd_, SOMAXCONN);
}

}  // namespace tessra::emulator
