// https with a certificate made at test time, trusted by the real client through SSL_CERT_FILE;
// plain http to that port gets no answer; and no plain http on an address that is not loopback
// unless the command line says so.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/loopback_certificate.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

using server::http::fakes::TestClient;
using server::http::fakes::TlsSettings;

TEST(Tls, TheClientTalksToServeOverHttps) {
  ServedFolder folder;
  const auto [cert, key] = MakeLoopbackCertificate(folder.path("."));
  auto server = folder.Serve({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:")) << server->url();

  TempDir home;
  auto env = WithoutOutsideSettings();
  env["HOME"] = home.path();
  env["SSL_CERT_FILE"] = cert;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  auto tessra = [&](std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    auto merged = env;
    for (auto& [name, value] : extra) merged[name] = value;
    return RunTessra(std::move(args), {.env = merged});
  };
  Outcome created = tessra({"project", "create", "tls", "--api-url", server->url()},
                           {{"TESSRA_ADMIN_TOKEN", kAdminToken}});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("Setup key \\(admin\\): (\\S+)")));
  const std::string setup_key = m[1];
  const std::map<std::string, std::optional<std::string>> keyed = {{"TESSRA_KEY", setup_key}};
  Outcome set = tessra({"secret", "set", "k", "over tls", "--project", "tls", "--api-url",
                        server->url()}, keyed);
  EXPECT_EQ(set.status, 0) << set.err;
  Outcome get = tessra({"secret", "get", "k", "--project", "tls", "--api-url", server->url()},
                       keyed);
  EXPECT_EQ(get.out, "over tls\n") << get.err;

  // Without the certificate trusted the client refuses the server.
  Outcome untrusted = tessra({"secret", "get", "k", "--project", "tls", "--api-url",
                              server->url()}, {{"TESSRA_KEY", setup_key},
                                               {"SSL_CERT_FILE", "/nonexistent.pem"},
                                               {"SSL_CERT_DIR", "/nonexistent"}});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("failed: "), std::string::npos) << untrusted.err;

  // Plain http to the TLS port: no HTTP answer, neither to raw bytes nor to the client.
  auto plain = TestClient::Connect("127.0.0.1", server->port());
  if (plain && plain->Send(TestClient::Request("GET", "/healthz"))) {
    EXPECT_FALSE(plain->Read()) << "an HTTP answer on the TLS port";
  }
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server->port());
  Outcome over_http = tessra({"secret", "get", "k", "--project", "tls", "--api-url", http_url},
                             keyed);
  EXPECT_EQ(over_http.status, 1);
  EXPECT_NE(over_http.err.find("failed: "), std::string::npos) << over_http.err;

  // A raw TLS client that trusts the certificate is served.
  auto secure = TestClient::Connect("127.0.0.1", server->port(), TlsSettings{.caFile = cert});
  ASSERT_TRUE(secure);
  ASSERT_TRUE(secure->Send(TestClient::Request("GET", "/healthz")));
  auto health = secure->Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(Tls, PlainHttpOnANonLoopbackAddressNeedsTheCommandLinesConsent) {
  ServedFolder folder;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Case refused[] = {
      {folder.ServeArgs({"--listen", "0.0.0.0:0"}), {}},
      {folder.ServeArgs({"--listen", "[::]:0"}), {}},
      {{"dev", "--listen", "0.0.0.0:0"}, {}},
      // --allow-remote is read from the command line alone.
      {{"dev", "--listen", "0.0.0.0:0"}, {{"TESSRA_SERVER_ALLOW_REMOTE", "1"}}},
      {{"serve", "--data", folder.data(), "--root-key-file", folder.root_key()},
       {{"TESSRA_SERVER_LISTEN", "0.0.0.0:0"}}},
  };
  for (const Case& c : refused) {
    auto env = ServerEnvironment();
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), BuiltProgram("tessra-server"));
    Outcome o = RunProgram(argv, {.env = env});
    EXPECT_EQ(o.status, 2) << c.args[0] << " " << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("not a loopback address"), std::string::npos) << o.err;
  }
  RunningServer remote({"dev", "--listen", "0.0.0.0:0", "--allow-remote"});
  EXPECT_TRUE(remote.url().starts_with("http://0.0.0.0:")) << remote.url();
}

}  // namespace
}  // namespace tessra::test_support
