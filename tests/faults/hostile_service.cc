#include "tests/faults/hostile_service.h"

#include "tests/support/loopback_listener.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tessra::test_support {
namespace {

constexpr std::string_view kTokenAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 59\r\n\r\n"
    R"({"accessToken":"access","expiresAt":"later","role":"admin"})";

// Reads up to the end of a request head (requests to this service carry no body that matters).
// Returns the request line, or "" when the peer went away or the service is stopping.
std::string ReadRequestLine(int fd, int stop_fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return "";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
  }
  return head.substr(0, head.find("\r\n"));
}

}  // namespace

bool HostileConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HostileConnection::Stall() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char byte;
  while (poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
    if (recv(fd_, &byte, 1, 0) <= 0) return;
  }
}

HostileService::HostileService(Answer answer) : answer_(std::move(answer)) {
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HostileService::~HostileService() {
  if (write(stop_pipe_[1], "x", 1) != 1) std::abort();
  accept_thread_.join();
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string HostileService::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HostileService::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HostileService::Serve(int fd) {
  for (;;) {
    const std::string line = ReadRequestLine(fd, stop_pipe_[0]);
    if (line.empty()) break;
    const size_t start = line.find(' ') + 1;
    HostileConnection connection(fd, stop_pipe_[0],
                                 line.substr(start, line.find(' ', start) - start));
    if (line.starts_with("POST /v1/token ")) {
      if (!connection.Write(kTokenAnswer)) break;
      continue;
    }
    ++answered_;
    answer_(connection);
    break;
  }
  close(fd);
}

}  // namespace tessra::test_support
