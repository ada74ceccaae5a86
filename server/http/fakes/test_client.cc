/*
 * Drives raw HTTP/1.1 exchanges against the server. Connect opens a TCP socket with a 15 s read
 * timeout and, when TLS settings are given, completes a verified handshake. Read parses one answer
 * out of a buffer that may already hold bytes past it, so pipelined answers on one connection come
 * out in order. Exchange combines Connect, Send and Read for one round trip on a fresh connection.
 */
#include "server/http/fakes/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "server/http/address.h"
#include "shared/text.h"

namespace tessra::server::http::fakes {

std::unique_ptr<TestClient> TestClient::Connect(const std::string& host, uint16_t port,
                                                const std::optional<TlsSettings>& tls) {
  std::unique_ptr<TestClient> client(new TestClient);
  auto address = NumericSocketAddress(host, port);
  if (!address) return nullptr;
  client->fd_.reset(socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The receive timeout bounds every Read and ClosedByPeer; without it a server that never answers
  // would hang the test.
  timeval timeout{.tv_sec = 15, .tv_usec = 0};
  setsockopt(client->fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int yes = 1;
  setsockopt(client->fd_.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (connect(client->fd_.get(), address->get(), address->length) != 0) {
    return nullptr;
  }
  if (!tls) return client;
  client->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client->ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(client->ctx_, tls->caFile.c_str(), nullptr);
  // Capping the version also lowers the minimum version and the security level to 0, so the
  // library will offer an old protocol such as TLS 1.1 when a test asks for it.
  if (tls->maxVersion != 0) {
    SSL_CTX_set_min_proto_version(client->ctx_, 0);
    SSL_CTX_set_security_level(client->ctx_, 0);
    SSL_CTX_set_max_proto_version(client->ctx_, tls->maxVersion);
  }
  if (!tls->cipherList.empty()) SSL_CTX_set_cipher_list(client->ctx_, tls->cipherList.c_str());
  client->ssl_ = SSL_new(client->ctx_);
  SSL_set_fd(client->ssl_, client->fd_.get());
  // On a failed handshake the dropped client's destructor frees the SSL objects.
  if (SSL_connect(client->ssl_) != 1) return nullptr;
  return client;
}

TestClient::~TestClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

bool TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop resends the rest. MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE on the plain path.
    ssize_t sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                        : ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

size_t TestClient::Receive(char* buffer, size_t size) {
  ssize_t got = ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size))
                     : ::recv(fd_.get(), buffer, size, 0);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

bool TestClient::Fill() {
  char buffer[16384];
  size_t got = Receive(buffer, sizeof buffer);
  pending_.append(buffer, got);
  return got > 0;
}

std::optional<HttpAnswer> TestClient::Read(bool head) {
  size_t end;
  // Reads until the blank line ending the headers is buffered; an end or a timeout before then
  // gives null.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string_view header_block = std::string_view(pending_).substr(0, end);
  HttpAnswer answer;
  bool first = true;
  while (!header_block.empty()) {
    size_t eol = header_block.find("\r\n");
    std::string_view line = header_block.substr(0, eol);
    header_block =
        eol == std::string_view::npos ? std::string_view() : header_block.substr(eol + 2);
    if (first) {
      first = false;
      // The status line must be at least as long as "HTTP/1.1 200"; the three digits at offsets 9
      // to 11 are the status.
      if (line.size() < 12) return std::nullopt;
      answer.status = std::atoi(std::string(line.substr(9, 3)).c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are lower-cased and values trimmed; a repeated header keeps its last value.
    answer.headers[shared::AsciiLower(line.substr(0, colon))] =
        std::string(shared::Trim(line.substr(colon + 1), shared::kBlanks));
  }
  pending_.erase(0, end + 4);
  size_t length = 0;
  if (auto found = answer.headers.find("content-length"); found != answer.headers.end()) {
    length = std::strtoull(found->second.c_str(), nullptr, 10);
  }
  // HEAD answers and 204 and 304 carry no body whatever Content-Length says; without this Read
  // would wait for bytes that never come.
  if (head || answer.status == 204 || answer.status == 304) length = 0;
  while (pending_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  answer.body = pending_.substr(0, length);
  // Bytes past this answer stay in pending_ for the next Read.
  pending_.erase(0, length);
  return answer;
}

bool TestClient::ClosedByPeer() {
  char buffer[16384];
  while (true) {
    errno = 0;
    ssize_t got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                       : ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got > 0) continue;
    // The end, or a reset; a read timeout means the connection is still open.
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

std::string TestClient::Request(std::string_view method, std::string_view path,
                                std::string_view body, std::string_view headerLines) {
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}", method, path, headerLines);
  // POST and PUT always carry a Content-Length, even 0; other methods get one only with a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  return request;
}

std::optional<HttpAnswer> Exchange(uint16_t port, std::string_view request, bool head) {
  auto client = TestClient::Connect("127.0.0.1", port);
  if (!client || !client->Send(request)) return std::nullopt;
  return client->Read(head);
}

}  // namespace tessra::server::http::fakes
