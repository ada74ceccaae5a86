// A service on 127.0.0.1 that hands out access tokens properly and answers every other request
// by writing raw bytes of the test's choosing: endless, stalled, cut short or malformed answers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessra::test_support {

// One accepted connection, seen by a misbehaving answer.
class HostileConnection {
 public:
  HostileConnection(int fd, int stop_fd, std::string target)
      : fd_(fd), stop_fd_(stop_fd), target_(std::move(target)) {}
  const std::string& target() const { return target_; }
  // Writes all of `bytes`; false once the peer has gone or the service is stopping.
  bool Write(std::string_view bytes);
  // Blocks until the peer goes away or the service stops.
  void Stall();

 private:
  int fd_;
  int stop_fd_;
  std::string target_;
};

class HostileService {
 public:
  // `answer` serves every request but POST /v1/token; its connection is closed after it.
  using Answer = std::function<void(HostileConnection&)>;

  explicit HostileService(Answer answer);
  ~HostileService();
  HostileService(const HostileService&) = delete;
  HostileService& operator=(const HostileService&) = delete;

  std::string url() const;
  // How many requests reached `answer` so far.
  int answered() const { return answered_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Answer answer_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace tessra::test_support
