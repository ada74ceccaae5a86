#include "shared/http/fakes/loopback_server.h"

#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>

namespace tessra::shared::http::fakes {
namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.first.size() == name.size() &&
        strncasecmp(header.first.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

Reply Respond(int status, std::string_view body, const Headers& extra) {
  std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                Reason(status), body.size());
  for (const auto& [name, value] : extra) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  raw += body;
  return Reply{raw};
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  const tessra::test_support::LoopbackListener listener = tessra::test_support::ListenOnLoopback();
  listen_fd_ = listener.fd;
  port_ = listener.port;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  const char stop = 's';
  (void)!write(stop_pipe_[1], &stop, 1);
  accept_thread_.join();
  for (std::thread& thread : connection_threads_) thread.join();
  for (const int fd : connection_fds_) close(fd);
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string LoopbackServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  const int ready = poll(fds, 2, timeout_ms);
  return ready > 0 && fds[1].revents == 0;
}

void LoopbackServer::AcceptLoop() {
  while (WaitReadable(listen_fd_)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread touches the lists until the destructor joins it.
    const int connection = static_cast<int>(connection_fds_.size());
    connection_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void LoopbackServer::Serve(int fd, int connection) {
  std::string buffer;
  char chunk[65536];
  auto read_more = [&]() {
    if (!WaitReadable(fd)) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    RecordedRequest request;
    request.connection = connection;
    request.arrived = std::chrono::steady_clock::now();
    std::string_view head(buffer.data(), head_end);
    const size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, line_end);
    const size_t space1 = line.find(' ');
    const size_t space2 = line.rfind(' ');
    request.method = std::string(line.substr(0, space1));
    request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
    size_t content_length = 0;
    for (size_t pos = line_end; pos < head.size();) {
      pos += 2;
      const size_t end = std::min(head.find("\r\n", pos), head.size());
      const std::string_view header = head.substr(pos, end - pos);
      const size_t colon = header.find(':');
      std::string name(header.substr(0, colon));
      std::string value(header.substr(std::min(header.find_first_not_of(' ', colon + 1),
                                               header.size())));
      if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
      pos = end;
    }
    buffer.erase(0, head_end + 4);
    while (buffer.size() < content_length) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    if (reply.delay.count() > 0) {
      pollfd stop = {stop_pipe_[0], POLLIN, 0};
      if (poll(&stop, 1, static_cast<int>(reply.delay.count())) != 0) return;
    }
    if (!WriteAll(fd, reply.raw) || reply.close) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace tessra::shared::http::fakes
