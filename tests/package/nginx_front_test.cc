// The example nginx configuration that the server package ships, run with only its names,
// certificate and node address put in: the real client speaks HTTP/2 over TLS to it, and the
// server's abuse limits and audit see the client's address, not nginx's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/package/packages.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

// `text` with its one `from` replaced by `to`; a test failure when `from` is not there once, so
// that a change of the shipped file shows here.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    ADD_FAILURE() << "the example nginx.conf has not exactly one \"" << from << "\"";
    return text;
  }
  return text.replace(at, from.size(), to);
}

class BehindNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    package_ = std::make_unique<TempDir>();
    Unpack("tessra-server", package_->path());
    folder_ = std::make_unique<ServedFolder>();
    // As the configuration's comment asks: nginx (on loopback here) is the trusted proxy. Three
    // failures lock an address, so that the test reaches the limit quickly.
    server_ = folder_->Serve({"--trusted-proxy", "127.0.0.1/32", "--failure-limit", "3"});
    const std::string node = server_->url().substr(server_->url().find("://") + 3);
    const std::string example =
        ReadFile(package_->path() + "/usr/share/doc/tessra-server/examples/nginx.conf");
    nginx_ = std::make_unique<NginxPeer>([=](const std::string& dir, int port) {
      std::string site = example;
      site = ReplaceOnce(site, "listen 443 ssl http2;",
                         "listen 127.0.0.1:" + std::to_string(port) + " ssl http2;");
      site = ReplaceOnce(site, "listen [::]:443 ssl http2;",
                         "listen [::1]:" + std::to_string(port) + " ssl http2;");
      site = ReplaceOnce(site, "/etc/ssl/certs/secrets.example.org.pem", dir + "/cert.pem");
      site = ReplaceOnce(site, "/etc/ssl/private/secrets.example.org.key", dir + "/key.pem");
      return ReplaceOnce(site, "server 127.0.0.1:8420;", "server " + node + ";");
    });
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    server_.reset();
    folder_.reset();
    package_.reset();
  }

  Outcome Tessra(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env,
                 const std::string& input = "") {
    auto all = WithoutOutsideSettings();
    all["HOME"] = home_.path();
    all["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    all["SSL_CERT_FILE"] = nginx_->certificate();
    all["TESSRA_API_URL"] = nginx_->https_url();
    for (auto& [name, value] : env) all[name] = value;
    return RunTessra(std::move(args), {.env = all, .cwd = home_.path(), .input = input});
  }

  // The status of a request with a credential the server never made, from `address` (of
  // 127.0.0.1, ::1) to nginx, with `headers` added.
  std::string RefusedStatus(const std::string& address, std::vector<std::string> headers = {}) {
    const std::string hostport = nginx_->https_url().substr(8);
    std::vector<std::string> args = {
        "curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
        nginx_->certificate(), "-H", "Authorization: Bearer not-a-credential"};
    if (address == "::1") {
      args.insert(args.end(), {"--connect-to", hostport + ":[::1]:" + hostport.substr(10)});
    }
    for (const std::string& header : headers) args.insert(args.end(), {"-H", header});
    args.push_back(nginx_->https_url() + "/v1/projects/demo/secrets");
    const Outcome got = RunProgram(args);
    EXPECT_EQ(got.status, 0) << got.err;
    return got.out;
  }

  static inline std::unique_ptr<TempDir> package_;
  static inline std::unique_ptr<ServedFolder> folder_;
  static inline std::unique_ptr<RunningServer> server_;
  static inline std::unique_ptr<NginxPeer> nginx_;
  TempDir home_;
};

TEST_F(BehindNginx, TheClientSpeaksHttp2ThroughIt) {
  const size_t before = nginx_->Log().size();
  const Outcome created = Tessra({"project", "create", "demo", "--api-url", nginx_->https_url(),
                                  "--admin-token", kAdminToken},
                                 {});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string marker = "Setup key (admin): ";
  const size_t start = created.out.find(marker) + marker.size();
  const std::string key = created.out.substr(start, created.out.find('\n', start) - start);
  const Outcome set = Tessra({"secret", "set", "database-url", "--project", "demo"},
                             {{"TESSRA_KEY", key}}, "postgres://app:s3cret@db/app");
  ASSERT_EQ(set.status, 0) << set.err;
  WriteFile(home_.path() + "/tessra.yaml",
            "project: demo\nsecrets:\n  DATABASE_URL: database-url\n");
  const Outcome run =
      Tessra({"run", "--", "sh", "-c", "echo \"$DATABASE_URL\""}, {{"TESSRA_KEY", key}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "postgres://app:s3cret@db/app\n");

  const std::vector<LoggedRequest> log = nginx_->Log();
  ASSERT_GE(log.size(), before + 4) << "project, enrollment, token, secret set and read";
  for (size_t i = before; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].uri);
    EXPECT_EQ(log[i].protocol, "HTTP/2.0");
    EXPECT_LT(log[i].status, 300);
  }
}

TEST_F(BehindNginx, AbuseLimitsSeeTheClientsAddress) {
  // From ::1, with a forged X-Forwarded-For: failures until the address is locked.
  std::vector<std::string> statuses;
  for (int i = 0; i < 6; ++i) {
    statuses.push_back(RefusedStatus("::1", {"X-Forwarded-For: 192.0.2.9"}));
  }
  EXPECT_EQ(statuses.front(), "401");
  EXPECT_EQ(statuses.back(), "429") << "the client's address was never locked";
  // nginx reaches the server from 127.0.0.1, as does a client there: not locked.
  EXPECT_EQ(RefusedStatus("127.0.0.1"), "401");

  const std::string audit = ReadFile(folder_->data() + "/audit.log");
  EXPECT_NE(audit.find("\"remote\":\"::1\""), std::string::npos) << audit;
  EXPECT_EQ(audit.find("192.0.2.9"), std::string::npos) << "a forged address was believed";
}

}  // namespace
}  // namespace tessra::test_support
