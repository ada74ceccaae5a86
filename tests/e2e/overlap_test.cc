// `tessra run` fetching many secrets side by side, through nginx in front of a development
// server that answers like a distant service: HTTP/2 streams of one connection over TLS, a few
// kept-alive HTTP/1.1 connections over plain http, and the failure rules of a batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "tests/support/nginx_peer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

using ::testing::StartsWith;

// Number of secrets stored in SetUpTestSuite and fetched by AllSecrets: keys key-0 to key-23
// holding "value 0" to "value 23".
constexpr int kSecrets = 24;
// Passed to the server as its admin token and sent by curl when creating the project.
constexpr const char* kAdminToken = "overlap-admin";

// The value of a string field of a JSON answer.
std::string Field(const std::string& json, const std::string& name) {
  // json::at throws if the field is absent, so a malformed answer aborts setup instead of yielding
  // an empty token.
  return nlohmann::json::parse(json).at(name).get<std::string>();
}

class OverlappedFetch : public ::testing::Test {
 protected:
  // Starts the server with 30 ms of added latency, takes the API base URL as the text after the
  // last space of its first output line, and puts nginx in front. It then creates the project,
  // enrolls for a refresh token, exchanges it for an access token and stores every secret directly
  // against the server.
  static void SetUpTestSuite() {
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("tessra-server"), "dev", "--latency", "30ms"},
        Options{.env = {{"TESSRA_SERVER_ADMIN_TOKEN", kAdminToken}}});
    const std::string line = server_->ReadLine();
    api_ = line.substr(line.rfind(' ') + 1);
    nginx_ = std::make_unique<NginxPeer>(api_);

    // The project, a device and its secrets, set up with the curl CLI.
    auto curl = [](std::vector<std::string> args) {
      // -sSf keeps curl quiet but prints errors and turns an HTTP error into a nonzero status,
      // which the EXPECT below reports.
      args.insert(args.begin(), {"curl", "-sSf"});
      const Outcome o = RunProgram(std::move(args));
      EXPECT_EQ(o.status, 0) << o.err;
      return o.out;
    };
    const std::string key = Field(curl({"-H", std::string("Authorization: Bearer ") + kAdminToken,
                                        "-d", R"({"name":"overlap"})", api_ + "/v1/projects"}),
                                  "setupKey");
    refresh_ = Field(curl({"-H", "Authorization: Bearer " + key, "-d", R"({"project":"overlap"})",
                           api_ + "/v1/enroll"}),
                     "refreshToken");
    const std::string access = Field(
        curl({"-X", "POST", "-H", "Authorization: Bearer " + refresh_, api_ + "/v1/token"}),
        "accessToken");
    std::string config;
    for (int i = 0; i < kSecrets; ++i) {
      // In a curl config file "next" starts a new transfer, so all kSecrets PUTs run from one curl
      // call.
      if (i > 0) config += "next\n";
      // Doubled braces are literal braces for fmt; for i = 3 the data line reads
      // {\"value\":\"value 3\"} inside quotes, sent to .../secrets/key-3.
      config += fmt::format(
          "url = \"{}/v1/projects/overlap/secrets/key-{}\"\nrequest = \"PUT\"\n"
          "header = \"Authorization: Bearer {}\"\nheader = \"Content-Type: application/json\"\n"
          "data = \"{{\\\"value\\\":\\\"value {}\\\"}}\"\noutput = \"/dev/null\"\n",
          api_, i, access, i);
    }
    WriteFile(dir_->path() + "/put.cfg", config);
    curl({"-K", dir_->path() + "/put.cfg"});
  }
  // Stops nginx before the server it forwards to.
  static void TearDownTestSuite() {
    nginx_.reset();
    server_.reset();
  }

  // `tessra run` with a project file at `url` mapping VAR_00… to `secrets`, the child's command
  // after it.
  Outcome Run(const std::string& url, const std::map<std::string, std::string>& secrets,
              std::vector<std::string> command) {
    // std::map iterates in name order, so the file lists VAR_00 first whatever order the caller
    // inserted names in.
    std::string file = "project: overlap\napiUrl: " + url + "\nsecrets:\n";
    for (const auto& [name, key] : secrets) file += "  " + name + ": " + key + "\n";
    WriteFile(dir_->path() + "/tessra.yaml", file);
    std::vector<std::string> args = {"run", "--config", dir_->path() + "/tessra.yaml", "--"};
    args.insert(args.end(), command.begin(), command.end());
    auto env = WithoutOutsideSettings();
    env["HOME"] = dir_->path();
    env["TESSRA_REFRESH_TOKEN"] = refresh_;
    // Points TLS verification at nginx's certificate so the https URL is accepted.
    env["SSL_CERT_FILE"] = nginx_->certificate();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    return RunTessra(args, {.env = std::move(env)});
  }

  static std::map<std::string, std::string> AllSecrets() {
    std::map<std::string, std::string> secrets;
    // {:02} zero-pads the index: i = 5 maps VAR_05 to key-5, keeping names sorted in numeric
    // order.
    for (int i = 0; i < kSecrets; ++i) secrets[fmt::format("VAR_{:02}", i)] = fmt::format("key-{}", i);
    return secrets;
  }

  // The requests nginx logged since `before` for secrets of the project.
  static std::vector<LoggedRequest> SecretRequests(size_t before) {
    std::vector<LoggedRequest> log = nginx_->Log();
    std::vector<LoggedRequest> secrets;
    for (size_t i = before; i < log.size(); ++i) {
      if (log[i].uri.starts_with("/v1/projects/overlap/secrets/")) secrets.push_back(log[i]);
    }
    return secrets;
  }

  static inline std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  static inline std::unique_ptr<Process> server_;
  static inline std::unique_ptr<NginxPeer> nginx_;
  static inline std::string api_, refresh_;
};

TEST_F(OverlappedFetch, OverHttp2AllRequestsAreStreamsOfOneConnection) {
  const size_t before = nginx_->Log().size();
  const Outcome o = Run(nginx_->https_url(), AllSecrets(), {"sh", "-c", "echo \"$VAR_00|$VAR_23\""});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "value 0|value 23\n");

  const std::vector<LoggedRequest> all = nginx_->Log();
  const std::vector<LoggedRequest> secrets = SecretRequests(before);
  // One logged request for each name-to-key pair in the project file.
  ASSERT_EQ(secrets.size(), static_cast<size_t>(kSecrets)) << "one request per pair";
  std::set<long> connections;
  // Every request since `before`, the token request included, must be HTTP/2 and share a single
  // connection id.
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].protocol, "HTTP/2.0") << all[i].uri;
    connections.insert(all[i].connection);
  }
  EXPECT_EQ(connections.size(), 1u) << "the token request and every secret on one connection";
  // Requires MostAtOnce over the secret requests to be at least two, so the fetches overlapped
  // rather than ran one after another.
  EXPECT_GE(MostAtOnce(secrets), 2u);
}

TEST_F(OverlappedFetch, OverPlainHttpAFewKeptConnectionsCarryThemSideBySide) {
  const size_t before = nginx_->Log().size();
  const Outcome o = Run(nginx_->http_url(), AllSecrets(), {"sh", "-c", "echo \"$VAR_11\""});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "value 11\n");

  const std::vector<LoggedRequest> secrets = SecretRequests(before);
  ASSERT_EQ(secrets.size(), static_cast<size_t>(kSecrets));
  std::set<long> connections;
  for (const LoggedRequest& r : secrets) {
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    connections.insert(r.connection);
  }
  // Over plain HTTP/1.1 more than one kept connection must carry the secrets, but no more than
  // eight.
  EXPECT_GE(connections.size(), 2u);
  EXPECT_LE(connections.size(), 8u);
  EXPECT_GE(MostAtOnce(secrets), 2u);
}

TEST_F(OverlappedFetch, FailureNamesTheFirstFailingVariableAndStartsNoChild) {
  std::map<std::string, std::string> secrets = AllSecrets();
  // Two keys that do not exist; VAR_02 comes first in name order, and the error must name it on
  // both URLs whichever 404 comes back first.
  secrets["VAR_05"] = "no-such-key-b";
  secrets["VAR_02"] = "no-such-key-a";
  for (const std::string& url : {nginx_->https_url(), nginx_->http_url()}) {
    SCOPED_TRACE(url);
    const Outcome o = Run(url, secrets, {"sh", "-c", "echo child ran"});
    EXPECT_EQ(o.status, 1);
    // Empty output shows the child's echo never ran after the failed batch.
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Error: fetching secrets: fetching no-such-key-a (env: VAR_02): "
                                  "API error 404"));
  }
}

}  // namespace
}  // namespace tessra::test_support
