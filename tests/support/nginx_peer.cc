/*
 * Runs nginx as a child process in a temporary folder and reads back what it served. A constructor
 * makes the certificate, picks free ports, builds the configuration from Config around either
 * BuiltInSite or a caller's Site, and hands it to Start, which writes nginx.conf and waits for the
 * ports. Log parses the access log written in Config's format, and MostAtOnce turns that log into
 * a peak count of overlapping requests.
 */
#include "tests/support/nginx_peer.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_certificate.h"
#include "tests/support/loopback_listener.h"

namespace tessra::test_support {
namespace {

// The settings of every peer, around `site`: everything in `dir`, an access log that names each
// request's connection and protocol.
std::string Config(const std::string& dir, const std::string& site) {
  std::ostringstream c;
  // With daemon and master_process off, a single nginx process stays in the foreground, so the
  // Process that started it is the server itself.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
    << "events { worker_connections 512; }\n"
    << "http {\n"
    << "  log_format peer '$connection $connection_requests $server_protocol $status $msec "
       "$request_time $request_uri';\n"
    << "  access_log " << dir << "/access.log peer;\n";
  // Every temporary path goes into `dir`, so nginx needs no write access outside its folder.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
  }
  c << site << "}\n";
  return c.str();
}

std::string BuiltInSite(const std::string& dir, const std::string& upstream, int tls_port,
                        int plain_port) {
  std::ostringstream c;
  // An empty Connection header together with HTTP/1.1 lets nginx keep upstream connections open in
  // the pool that keepalive 32 sizes.
  c << "  upstream api { server " << upstream << "; keepalive 32; }\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << tls_port << " ssl http2;\n"
    << "    listen 127.0.0.1:" << plain_port << ";\n"
    << "    ssl_certificate " << dir << "/cert.pem;\n"
    << "    ssl_certificate_key " << dir << "/key.pem;\n"
    << "    ssl_protocols TLSv1.2 TLSv1.3;\n"  // nginx 1.22 offers TLS 1.3 only when asked to
    << "    location / {\n"
    << "      proxy_pass http://api;\n"
    << "      proxy_http_version 1.1;\n"
    << "      proxy_set_header Connection \"\";\n"
    << "    }\n"
    << "  }\n";
  return c.str();
}

}  // namespace

NginxPeer::NginxPeer(const std::string& api_url) {
  const std::string& dir = dir_.path();
  MakeLoopbackCertificate(dir);  // cert.pem and key.pem, which the configuration names
  const std::string upstream = api_url.substr(api_url.find("://") + 3);
  const int tls_port = FreeLoopbackPort();
  const int plain_port = FreeLoopbackPort();
  Start(Config(dir, BuiltInSite(dir, upstream, tls_port, plain_port)), {tls_port, plain_port});
  https_url_ = "https://127.0.0.1:" + std::to_string(tls_port);
  http_url_ = "http://127.0.0.1:" + std::to_string(plain_port);
}

NginxPeer::NginxPeer(const Site& site) {
  const std::string& dir = dir_.path();
  MakeLoopbackCertificate(dir);
  const int tls_port = FreeLoopbackPort();
  Start(Config(dir, site(dir, tls_port)), {tls_port});
  https_url_ = "https://127.0.0.1:" + std::to_string(tls_port);
}

void NginxPeer::Start(const std::string& config, const std::vector<int>& ports) {
  const std::string& dir = dir_.path();
  WriteFile(dir + "/nginx.conf", config);
  nginx_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto accepting = [&] {
    return std::all_of(ports.begin(), ports.end(), [](int port) { return AcceptsOnLoopback(port); });
  };
  while (!accepting()) {
    // If nginx exits, this fails at once with its error log in the message instead of waiting out
    // the ten seconds.
    if (!nginx_->Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("nginx did not start: " + ReadFile(dir + "/error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NginxPeer::~NginxPeer() = default;  // the Process ends nginx

std::vector<LoggedRequest> NginxPeer::Log() const {
  std::vector<LoggedRequest> log;
  std::istringstream lines(ReadFile(dir_.path() + "/access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    LoggedRequest r;
    double duration = 0;
    fields >> r.connection >> r.connection_requests >> r.protocol >> r.status >> r.end >>
        duration >> r.uri;
    // $msec is when the request ended and $request_time is how long it took, so an end of 100.250
    // and a duration of 0.050 give a start of 100.200.
    r.start = r.end - duration;
    log.push_back(std::move(r));
  }
  return log;
}

size_t MostAtOnce(const std::vector<LoggedRequest>& log) {
  // Each request's start counts one up and its end one down; an end sorts before a start at the
  // same moment.
  std::vector<std::pair<double, int>> events;
  for (const LoggedRequest& r : log) {
    events.emplace_back(r.start, 1);
    events.emplace_back(r.end, -1);
  }
  // Pairs sort by time, then by step, so -1 comes before +1. Requests [1,3] and [3,5] give the
  // events +1,-1,+1,-1 and a most of 1, since requests that only touch do not overlap.
  std::sort(events.begin(), events.end());
  long now = 0, most = 0;
  for (const auto& [when, step] : events) {
    now += step;
    most = std::max(most, now);
  }
  return static_cast<size_t>(most);
}

}  // namespace tessra::test_support
