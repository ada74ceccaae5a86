// The libcurl transport against loopback peers: compression, limits, redirects on the wire,
// proxies, TLS and the time limit.
#include "shared/http/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "shared/http/fakes/loopback_server.h"
#include "shared/http/http_client.h"
#include "tests/support/gzip.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessra::shared::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using fakes::LoopbackServer;
using fakes::RecordedRequest;
using fakes::Reply;
using fakes::Respond;
using tessra::test_support::Gzip;
using tessra::test_support::ScopedEnv;
using namespace std::chrono_literals;

// One exchange through the process's transport, as a caller of HttpClient makes it.
Result<HttpResponse> Exchange(ExchangeRequest request,
                              std::chrono::milliseconds timeout = 20s) {
  const HttpClient http(&SharedCurlTransport(), timeout, &std::getenv);
  return http.Do(std::move(request));
}

// The body of a GET of `url` with a bearer credential.
Result<std::string> Get(const std::string& url, std::string ca_file = "") {
  TRY_ASSIGN(Url parsed, ParseUrl(url));
  TRY_ASSIGN(HttpResponse response, Exchange({.method = "GET",
                                              .url = std::move(parsed),
                                              .headers = {{"Authorization", "Bearer tok"}},
                                              .ca_file = std::move(ca_file)}));
  return std::move(response.body);
}

Reply GzipReply(std::string_view compressed) {
  return Respond(200, compressed, {{"Content-Encoding", "gzip"}});
}

TEST(CurlTransportCompression, DecompressesGzipAndRejectsBrokenStreams) {
  const std::string zipped = Gzip("zipped");
  std::string corrupt = zipped;
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want;  // none: the exchange fails
  } const cases[] = {
      {"whole", zipped, "zipped"},
      {"two members", Gzip("tw") + Gzip("o"), "two"},
      {"empty", "", ""},
      {"cut before the trailer", zipped.substr(0, zipped.size() - 6), std::nullopt},
      {"cut inside the data", zipped.substr(0, zipped.size() / 2), std::nullopt},
      {"corrupt", corrupt, std::nullopt},
      {"garbage after the member", zipped + "junk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return GzipReply(c.body); });
    auto body = Get(server.url() + "/x");
    ASSERT_EQ(body.has_value(), c.want.has_value()) << (body ? *body : body.error().message());
    if (c.want) {
      EXPECT_EQ(*body, *c.want);
    }
    EXPECT_EQ(server.requests().at(0).Header("Accept-Encoding"), "gzip");
  }
}

TEST(CurlTransportLimits, BodyLargerThanTheCapFails) {
  const std::string plain(kMaxResponseBody + 1, ' ');
  const std::string bomb = Gzip(plain);
  ASSERT_LT(bomb.size(), 1u << 20);
  for (const Reply& reply : {Respond(200, plain), GzipReply(bomb)}) {
    LoopbackServer server([&](const RecordedRequest&) { return reply; });
    auto body = Get(server.url() + "/x");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "response body larger than 64 MiB");
  }
}

// Redirects as they reach the wire.
TEST(CurlTransportRedirects, SeeOtherTurnsAPutIntoAGetWithTheOtherHeaders) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.method == "PUT") return Respond(302, "", {{"Location", "/elsewhere?x=1"}});
    return Respond(200, "there");
  });
  auto response = Exchange({"PUT", *ParseUrl(server.url() + "/v1/thing"),
                            {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
                            R"({"value":"v"})"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "there");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"value":"v"})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/elsewhere?x=1");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].Header("Referer"), server.url() + "/v1/thing");
}

TEST(CurlTransportRedirects, TemporaryRedirectRepeatsMethodAndBody) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/v1/enroll") return Respond(307, "", {{"Location", "enroll-here"}});
    return Respond(200, "enrolled");
  });
  auto response = Exchange({"POST", *ParseUrl(server.url() + "/v1/enroll"),
                            {{"Content-Type", "application/json"}}, R"({"project":"p"})"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "enrolled");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1/enroll-here");
  EXPECT_EQ(requests[1].body, R"({"project":"p"})");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST(CurlTransportRedirects, ChainEndsAtTheTenthRequest) {
  for (const int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    std::atomic<int> answered = 0;
    LoopbackServer server([&](const RecordedRequest&) {
      if (answered++ < redirects) return Respond(308, "", {{"Location", "/v1/token"}});
      return Respond(200, "token");
    });
    auto body = Get(server.url() + "/v1/token");
    EXPECT_EQ(server.requests().size(), 10u);
    if (redirects == 9) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, "token");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), "stopped after 10 redirects");
    }
  }
}

TEST(CurlTransportRedirects, AuthorizationStaysWithTheFirstHost) {
  // 127.0.0.1 and localhost are different host names on the same machine.
  LoopbackServer other([](const RecordedRequest&) { return Respond(200, "other"); });
  LoopbackServer first([&](const RecordedRequest& r) {
    if (r.target.starts_with("/v1/")) {
      return Respond(302, "", {{"Location", fmt::format("http://localhost:{}/a", other.port())}});
    }
    return Respond(200, "back");
  });
  auto body = Get(first.url() + "/v1/x");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "other");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(other.requests()[0].Header("Referer"), first.url() + "/v1/x");
}

class CurlTransportProxy : public ::testing::Test {
 protected:
  // A forwarding proxy that answers itself, and refuses tunnels.
  LoopbackServer proxy_{[](const RecordedRequest& r) {
    if (r.method == "CONNECT") return Respond(403, "");
    return Respond(200, "via proxy");
  }};
  LoopbackServer origin_{[](const RecordedRequest&) { return Respond(200, "direct"); }};
  ScopedEnv lower_http_{"http_proxy", std::nullopt};
  ScopedEnv lower_https_{"https_proxy", std::nullopt};
  ScopedEnv no_proxy_{"NO_PROXY", std::nullopt};
  ScopedEnv lower_no_proxy_{"no_proxy", std::nullopt};
};

TEST_F(CurlTransportProxy, UpperCaseHttpProxyCarriesPlainHttp) {
  ScopedEnv http("HTTP_PROXY", proxy_.url());
  auto body = Get("http://secrets.invalid:8080/v1/x");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "via proxy");
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, "http://secrets.invalid:8080/v1/x");
  EXPECT_EQ(proxy_.requests()[0].Header("Authorization"), "Bearer tok");
}

TEST_F(CurlTransportProxy, OurNoProxyRulesDecide) {
  ScopedEnv http("HTTP_PROXY", proxy_.url());
  // A leading dot names subdomains only, so the domain itself still goes through the proxy.
  ScopedEnv no_proxy("NO_PROXY", ".secrets.invalid");
  auto body = Get("http://secrets.invalid/v1/x");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(CurlTransportProxy, HttpsProxyTunnelsHttps) {
  ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:9");  // must not be used for https
  ScopedEnv https("HTTPS_PROXY", proxy_.url());
  auto body = Get("https://secrets.invalid/v1/x");
  ASSERT_FALSE(body);
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy_.requests()[0].target, "secrets.invalid:443");
  EXPECT_FALSE(proxy_.requests()[0].HasHeader("Authorization"));
}

TEST_F(CurlTransportProxy, LoopbackAndNoProxyHostsAreReachedDirectly) {
  ScopedEnv http("HTTP_PROXY", proxy_.url());
  EXPECT_EQ(Get(origin_.url() + "/x").value_or("failed"), "direct");
  EXPECT_EQ(Get(fmt::format("http://localhost:{}/x", origin_.port())).value_or("failed"),
            "direct");
  EXPECT_TRUE(proxy_.requests().empty());
}

// libcurl quotes a proxy it cannot use, password and all.
TEST_F(CurlTransportProxy, FailuresNeverShowTheProxyPassword) {
  for (const char* proxy :
       {"http://u:S3cret@[bad", "u:S3cret@pro xy:1", "bogus://u:S3cret@proxy:1"}) {
    ScopedEnv http("HTTP_PROXY", proxy);
    auto body = Get("http://secrets.invalid/v1/x");
    ASSERT_FALSE(body) << proxy;
    EXPECT_THAT(body.error().message(), HasSubstr("u:xxxxx@")) << proxy;
    EXPECT_THAT(body.error().message(), Not(HasSubstr("S3cret"))) << proxy;
  }
}

// A self-signed certificate for 127.0.0.1, made fresh for the test.
class CurlTransportTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key_.string(), cert_.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
    server_->Get(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("over tls", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  Result<std::string> GetOverTls(std::string ca_file = "") const {
    return Get(fmt::format("https://127.0.0.1:{}/x", port_), std::move(ca_file));
  }

  tessra::test_support::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  const std::filesystem::path cert_ = dir_ / "cert.pem";
  const std::filesystem::path key_ = dir_ / "key.pem";
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(CurlTransportTls, TrustsRootsNamedByTheEnvironment) {
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    EXPECT_FALSE(GetOverTls());
  }
  {
    ScopedEnv file("SSL_CERT_FILE", cert_);
    auto body = GetOverTls();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "over tls");
  }
  {
    // A hashed directory, as "openssl rehash" would make it.
    const std::filesystem::path roots = dir_ / "roots";
    std::filesystem::create_directory(roots);
    const std::string command =
        fmt::format("openssl x509 -hash -noout -in {}", cert_.string());
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char hash[64] = "";
    ASSERT_NE(fgets(hash, sizeof hash, pipe), nullptr);
    pclose(pipe);
    std::filesystem::copy_file(cert_, roots / (std::string(hash, 8) + ".0"));
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", roots);
    auto body = GetOverTls();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "over tls");
  }
}

// A request's own CA file replaces the roots that the environment names.
TEST_F(CurlTransportTls, TrustsTheRequestsCaFileAlone) {
  auto body = GetOverTls(cert_);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "over tls");

  // Another self-signed certificate: the server's is no longer trusted, whatever the
  // environment names.
  const std::filesystem::path other = dir_ / "other.pem";
  const std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -keyout {} -out {} 2>/dev/null",
      (dir_ / "other.key").string(), other.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  ScopedEnv file("SSL_CERT_FILE", cert_);
  EXPECT_FALSE(GetOverTls(other));
  auto missing = GetOverTls(dir_ / "absent.pem");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("absent.pem"));
}

TEST(CurlTransportTimeout, TimeLimitCoversTheBodyAndTheWholeChain) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/stall-body") {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"value\":", 0ms, false};
    }
    if (r.target == "/slow-redirect") {
      return Reply{Respond(302, "", {{"Location", "/slow"}}).raw, 900ms};
    }
    return Reply{Respond(200, "{}").raw, 900ms};
  });
  for (const std::string path : {"/stall-body", "/slow-redirect"}) {
    SCOPED_TRACE(path);
    auto url = ParseUrl(server.url() + path);
    ASSERT_TRUE(url);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Exchange({"GET", *url}, 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // Each hop alone fits the limit.
  EXPECT_TRUE(Exchange({"GET", *ParseUrl(server.url() + "/slow")}, 1500ms));
}

}  // namespace
}  // namespace tessra::shared::http
