// Debian's nginx as a test peer in front of a loopback API: HTTP/2 over TLS on one port and plain
// HTTP/1.1 on another, both passing every request to the API over kept-alive HTTP/1.1
// connections. Its certificate, for 127.0.0.1, is made fresh; its access log names the client
// connection and protocol of each request. Everything lives in a folder of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {

struct LoggedRequest {
  long connection = 0;           // nginx's serial number of the client connection
  long connection_requests = 0;  // the request's number on that connection
  std::string protocol;          // "HTTP/2.0", "HTTP/1.1"
  int status = 0;
  double start = 0, end = 0;     // seconds since the epoch
  std::string uri;
};

class NginxPeer {
 public:
  // Starts nginx in front of `api_url` ("http://127.0.0.1:PORT"); throws std::runtime_error when
  // it cannot.
  explicit NginxPeer(const std::string& api_url);
  // The server blocks of a site (text for nginx's http block) that listen with TLS on `tls_port`
  // of 127.0.0.1 and use the certificate `dir`/cert.pem and its key `dir`/key.pem.
  using Site = std::function<std::string(const std::string& dir, int tls_port)>;
  // Starts nginx with `site` in place of the built-in one; http_url() is then empty.
  explicit NginxPeer(const Site& site);
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  const std::string& https_url() const { return https_url_; }
  const std::string& http_url() const { return http_url_; }
  // The server's certificate, to be trusted through SSL_CERT_FILE.
  std::string certificate() const { return dir_.path() + "/cert.pem"; }
  // Every request logged so far, in the order they ended.
  std::vector<LoggedRequest> Log() const;

 private:
  TempDir dir_;
  std::string https_url_, http_url_;
  std::unique_ptr<Process> nginx_;

  // Starts nginx on `config` and waits until every port of `ports` takes connections.
  void Start(const std::string& config, const std::vector<int>& ports);
};

// The most requests of `log` that were under way at the same moment.
size_t MostAtOnce(const std::vector<LoggedRequest>& log);

}  // namespace tessra::test_support
