// A scriptable HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP layer and its callers. It
// records every request exactly as it arrived and answers with whatever raw bytes the test gives,
// so tests can also send malformed, cut-short or late answers. Every thread and socket ends with
// the object.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/http/http_transport.h"

namespace tessra::shared::http::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  Headers headers;     // in arrival order, names as sent
  std::string body;
  int connection = 0;  // which accepted connection carried it, counted from 0
  std::chrono::steady_clock::time_point arrived;  // when its head had been read

  // The value of the first header named `name` (any letter case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  std::string raw;                      // bytes written back
  std::chrono::milliseconds delay{0};   // wait before writing
  bool close = false;                   // close the connection after writing
};

// A complete answer with Content-Length, a reason phrase and the extra headers.
Reply Respond(int status, std::string_view body, const Headers& extra = {});

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  // Waits until `fd` is readable; false when the server is stopping or `timeout` passed.
  bool WaitReadable(int fd, int timeout_ms = -1) const;

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> connection_fds_;
  std::thread accept_thread_;
};

}  // namespace tessra::shared::http::fakes
