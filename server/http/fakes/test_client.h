// A small HTTP/1.1 client for the server's tests, over plain TCP or TLS: it sends exactly the
// bytes it is given (odd paths, lying headers, half a body) and reads answers one by one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "shared/unique_fd.h"

namespace tessra::server::http::fakes {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TlsSettings {
  std::string caFile;  // the server's certificate is checked against it
  int maxVersion = 0;  // e.g. TLS1_1_VERSION; 0: the library's highest
  std::string cipherList;  // TLS 1.2 ciphers to offer; empty: the library's default
};

class TestClient {
 public:
  // Connected (and through the TLS handshake), or null.
  static std::unique_ptr<TestClient> Connect(const std::string& host, uint16_t port,
                                             const std::optional<TlsSettings>& tls = {});
  ~TestClient();

  bool Send(std::string_view bytes);
  // One answer; `head`: the answer to a HEAD request (no body follows). Null when the
  // connection ended or nothing came within the read timeout.
  std::optional<HttpAnswer> Read(bool head = false);
  // Whether the server closed the connection (nothing more arrives before the end).
  bool ClosedByPeer();

  // "METHOD PATH HTTP/1.1" with Host, the extra header lines and a Content-Length body.
  static std::string Request(std::string_view method, std::string_view path,
                             std::string_view body = {}, std::string_view headerLines = {});

 private:
  TestClient() = default;
  // Up to `size` bytes; 0 at the end or on an error.
  size_t Receive(char* buffer, size_t size);
  bool Fill();

  shared::UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// One exchange on a fresh connection.
std::optional<HttpAnswer> Exchange(uint16_t port, std::string_view request, bool head = false);

}  // namespace tessra::server::http::fakes
