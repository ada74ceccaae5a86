// A stored login stays with the server it was made with: a project file that anyone may have
// written cannot send it elsewhere, nor re-point the project so that its next login goes there.
// And a login whose token cannot be kept leaves no device enrolled at the service.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "shared/http/fakes/loopback_server.h"
#include "tests/support/service_fixture.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;
using shared::http::fakes::LoopbackServer;
using shared::http::fakes::RecordedRequest;
using shared::http::fakes::Reply;
using shared::http::fakes::Respond;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Another service: it enrolls anyone, hands out tokens and answers every secret with its own
// value, and records every request it receives.
class OtherService {
 public:
  OtherService()
      : server_([](const RecordedRequest& request) {
          if (request.target == "/v1/enroll") {
            return Respond(200, R"({"refreshToken":"other-refresh","deviceId":"other-device",)"
                                R"("project":"p","role":"readonly"})");
          }
          if (request.target == "/v1/token") {
            return Respond(200, R"({"accessToken":"other-access","expiresAt":"later",)"
                                R"("role":"readonly"})");
          }
          return Respond(200, R"({"key":"db","value":"from-other"})");
        }) {}

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Every bearer credential and body that reached this service.
  std::string Received() const {
    std::string all;
    for (const RecordedRequest& request : server_.requests()) {
      all += request.Header("Authorization") + "\n" + request.body + "\n";
    }
    return all;
  }

 private:
  LoopbackServer server_;
};

std::string Refusal(const std::string& file, const std::string& project,
                    const std::string& file_url, const std::string& login_url) {
  return file + " points project \"" + project + "\" at \"" + file_url +
         "\", but its login is with \"" + login_url +
         "\"; the stored credential is not sent there (if that server is yours, log in to it "
         "with --api-url)";
}

class StoredLoginServer : public ServiceTest {
 protected:
  std::string settings() const { return home() + "/.tessra/config.json"; }

  // A logged-in project holding the secret "db".
  std::string LoggedInProject(const std::string& stem, const std::string& login_url) {
    const std::string project = unique_project(stem);
    key_ = CreateProject(project);
    auto login = Tessra({"login", "--project", project, "--key", key_, "--api-url", login_url});
    EXPECT_EQ(login.status, 0) << login.err;
    auto set = Tessra({"secret", "set", "db", "from-service", "--project", project});
    EXPECT_EQ(set.status, 0) << set.err;
    return project;
  }

  void WriteProjectFile(const std::string& project, const std::string& api_url,
                        const std::string& extra = "", const std::string& name = "tessra.yaml") {
    WriteFile(cwd() + "/" + name, "project: " + project + "\napiUrl: " + api_url + "\n" + extra +
                                      "secrets:\n  DB: db\n");
  }

  Outcome RunPrintenv(std::map<std::string, std::optional<std::string>> env = {},
                      const std::string& config = "") {
    std::vector<std::string> args = {"run"};
    if (!config.empty()) args.insert(args.end(), {"--config", config});
    args.insert(args.end(), {"--", "printenv", "DB"});
    return Tessra(args, std::move(env));
  }

  std::string key_;
  OtherService other_;
};

TEST_F(StoredLoginServer, ProjectFileNamingAnotherServerGetsNoStoredLogin) {
  const std::string project = LoggedInProject("refused", url());
  const std::string token = KeyringEntry(project);
  WriteProjectFile(project, other_.url());
  WriteProjectFile(project, other_.url(), "", "other.yaml");

  struct Case {
    std::string name;
    bool remove_settings;
    std::map<std::string, std::optional<std::string>> env;
    std::string login_url;
    std::string config;  // --config, when not the default file
  };
  const Case cases[] = {
      {"saved URL", false, {{"TESSRA_API_URL", "http://127.0.0.1:1"}}, url()},
      {"saved URL, another file", false, {}, url(), "other.yaml"},
      {"no saved URL: TESSRA_API_URL", true, {{"TESSRA_API_URL", url()}}, url()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_settings) fs::remove(settings());
    const std::string saved = fs::exists(settings()) ? ReadFile(settings()) : "";

    auto run = RunPrintenv(c.env, c.config);
    EXPECT_EQ(run.status, 1);
    const std::string file = c.config.empty() ? "tessra.yaml" : c.config;
    const std::string message = Refusal(file, project, other_.url(), c.login_url);
    EXPECT_THAT(run.err, StartsWith("Error: " + message + "\n"));
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(other_.Received(), "");
    EXPECT_EQ(fs::exists(settings()) ? ReadFile(settings()) : "", saved);
    EXPECT_EQ(KeyringEntry(project), token);
  }
}

// The refusal shows neither URL's password, and proposes no command built from the file's URL,
// which may look like the real server and carry shell text.
TEST_F(StoredLoginServer, RefusalShowsNoPasswordAndNoCommandFromTheFile) {
  const std::string host_port = url().substr(url().find("//") + 2);
  const std::string login_url = "http://user:login-password@" + host_port;
  const std::string project = LoggedInProject("masked", login_url);
  const std::string file_url = "http://admin:file-password@127.0.0.1:1/x;touch${IFS}pwned";
  WriteProjectFile(project, file_url);

  auto run = RunPrintenv();
  EXPECT_EQ(run.status, 1);
  const std::string message =
      Refusal("tessra.yaml", project, "http://admin:xxxxx@127.0.0.1:1/x;touch${IFS}pwned",
              "http://user:xxxxx@" + host_port);
  EXPECT_THAT(run.err, StartsWith("Error: " + message + "\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("password")));
  EXPECT_EQ(run.out, "");
}

TEST_F(StoredLoginServer, SameServerWrittenDifferentlyKeepsTheLogin) {
  const std::string port = url().substr(url().rfind(':') + 1);
  const struct {
    std::string name, login_url, file_url;
  } cases[] = {
      {"path differs", url(), url() + "/"},
      {"letter case of scheme and host", "http://localhost:" + port,
       "HTTP://LocalHost:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = LoggedInProject("same", c.login_url);
    WriteProjectFile(project, c.file_url);
    auto run = RunPrintenv();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "from-service\n");
  }
}

// The replay: the user logged out (the saved URL stays), then ran a cloned repository whose
// project file enrolls at another server. That run is served, but a later honest login still
// goes to the user's own server.
TEST_F(StoredLoginServer, EnrollmentAtAnotherServerIsNotKept) {
  const std::string project = LoggedInProject("replay", url());
  ASSERT_EQ(Tessra({"logout", "--project", project}).status, 0);
  const std::string saved = ReadFile(settings());
  WriteProjectFile(project, other_.url(), "setupKey: file-setup-key\n");

  auto run = RunPrintenv();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "from-other\n");
  EXPECT_EQ(KeyringEntry(project), "");
  EXPECT_EQ(ReadFile(settings()), saved);

  const size_t seen = other_.requests().size();
  auto login = Tessra({"login", "--project", project, "--key", key_});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(other_.requests().size(), seen);
  EXPECT_THAT(other_.Received(), Not(HasSubstr(key_)));
  EXPECT_EQ(Tessra({"secret", "get", "db", "--project", project}).out, "from-service\n");
}

// The replay: with nothing saved for the project, a first run in a cloned repository whose
// project file names another server enrolls there. That run is served, but neither the token nor
// the URL is kept, so the user's later login and secret commands still go to their own server.
TEST_F(StoredLoginServer, FirstEnrollmentAtTheRepositorysServerIsNotKept) {
  const struct {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"TESSRA_API_URL names the user's server", {{"TESSRA_API_URL", url()}}},
      {"built-in server", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = unique_project("first");
    const std::string key = CreateProject(project);
    WriteProjectFile(project, other_.url(), "setupKey: file-setup-key\n");

    auto run = RunPrintenv(c.env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "from-other\n");
    EXPECT_EQ(KeyringEntry(project), "");
    EXPECT_FALSE(fs::exists(settings()));
    if (c.env.empty()) continue;

    const size_t seen = other_.requests().size();
    fs::remove(cwd() + "/tessra.yaml");
    auto login = Tessra({"login", "--project", project, "--key", key}, c.env);
    EXPECT_EQ(login.status, 0) << login.err;
    auto set = Tessra({"secret", "set", "db", "real-value", "--project", project});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(Tessra({"secret", "get", "db", "--project", project}).out, "real-value\n");
    EXPECT_EQ(other_.requests().size(), seen);
    EXPECT_THAT(other_.Received(), Not(HasSubstr(key)));
    EXPECT_THAT(other_.Received(), Not(HasSubstr("real-value")));
    fs::remove(settings());
  }
}

// An enrollment at the server the user reaches anyway is kept: the project's saved URL, or with
// none saved TESSRA_API_URL.
TEST_F(StoredLoginServer, EnrollmentAtTheUsersOwnServerIsKept) {
  const struct {
    std::string name;
    bool saved;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"no saved URL, TESSRA_API_URL", false, {{"TESSRA_API_URL", url()}}},
      // Only without a saved URL does TESSRA_API_URL count.
      {"saved URL", true, {{"TESSRA_API_URL", other_.url()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = c.saved ? LoggedInProject("kept", url())
                                        : unique_project("kept");
    if (c.saved) {
      ASSERT_EQ(Tessra({"logout", "--project", project}).status, 0);
    } else {
      const std::string key = CreateProject(project);
      ASSERT_EQ(Tessra({"secret", "set", "db", "from-service", "--project", project,
                        "--api-url", url()},
                       {{"TESSRA_KEY", key}})
                    .status,
                0);
    }
    WriteProjectFile(project, url(), "setupKey: " + MintKey(project, "--readonly") + "\n");

    auto run = RunPrintenv(c.env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "from-service\n");
    EXPECT_NE(KeyringEntry(project), "");
    EXPECT_THAT(ReadFile(settings()), HasSubstr("\"apiUrl\": \"" + url() + "\""));
    EXPECT_EQ(other_.Received(), "");
  }
}

// Credentials that the caller supplies go where the caller points them.
TEST_F(StoredLoginServer, CallersOwnCredentialsAndURLAreUnaffected) {
  const std::string project = LoggedInProject("caller", url());
  const std::string token = KeyringEntry(project);
  WriteProjectFile(project, other_.url());
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string credential;
  } cases[] = {
      {"TESSRA_REFRESH_TOKEN", {"run", "--", "printenv", "DB"},
       {{"TESSRA_REFRESH_TOKEN", "env-refresh"}}, "env-refresh"},
      {"TESSRA_KEY", {"run", "--", "printenv", "DB"}, {{"TESSRA_KEY", "env-key"}}, "env-key"},
      {"--api-url", {"secret", "get", "db", "--project", project, "--api-url", other_.url()}, {},
       token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Tessra(c.args, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "from-other\n");
    EXPECT_THAT(other_.Received(), HasSubstr("Bearer " + c.credential + "\n"));
  }
}

// Passes each request on to the service at 127.0.0.1:`port`, one connection each, and its
// answer back unchanged.
Reply Relay(int port, const RecordedRequest& request) {
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Connection") == 0) continue;
    if (strcasecmp(name.c_str(), "Accept-Encoding") == 0) continue;  // keep answers readable
    raw += name + ": " + value + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + request.body;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return {.raw = answer, .close = true};
}

class LoginWithoutKeyring : public StoredLoginServer {};

TEST_F(LoginWithoutKeyring, RevokesTheDeviceItCannotKeep) {
  const int port = std::stoi(url().substr(url().rfind(':') + 1));
  std::mutex mutex;
  std::string enrolled_token;
  LoopbackServer relay([&](const RecordedRequest& request) {
    Reply reply = Relay(port, request);
    std::smatch m;
    static const std::regex refresh(R"re("refreshToken"\s*:\s*"([^"]+)")re");
    if (request.target == "/v1/enroll" && std::regex_search(reply.raw, m, refresh)) {
      std::lock_guard lock(mutex);
      enrolled_token = m[1];
    }
    return reply;
  });

  const struct {
    std::string name;
    std::optional<std::vector<std::string>> fake_flags;  // none: no Secret Service on the bus
    std::string reason;
  } cases[] = {
      {"dismissed prompt", std::vector<std::string>{"--create-prompt=dismiss"},
       "prompt dismissed"},
      {"no Secret Service", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    std::optional<FakeSecretService> service;
    if (c.fake_flags) service.emplace(bus, *c.fake_flags);
    {
      std::lock_guard lock(mutex);
      enrolled_token.clear();
    }
    const std::string project = unique_project("orphan");
    const std::string key = CreateProject(project);

    auto login = Tessra({"login", "--project", project, "--key", key, "--api-url", relay.url()},
                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(login.status, 1);
    EXPECT_THAT(login.err, StartsWith("Error: storing refresh token in keychain: " + c.reason));
    EXPECT_EQ(login.out, "");
    EXPECT_FALSE(fs::exists(settings()));

    std::string token;
    {
      std::lock_guard lock(mutex);
      token = enrolled_token;
    }
    ASSERT_FALSE(token.empty());
    const auto requests = relay.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/v1/revoke");
    EXPECT_EQ(requests.back().Header("Authorization"), "Bearer " + token);
    // The service itself no longer knows the device.
    auto reuse = Tessra({"secret", "list", "--project", project, "--api-url", url()},
                        {{"TESSRA_REFRESH_TOKEN", token}});
    EXPECT_EQ(reuse.status, 1);
    EXPECT_THAT(reuse.err, StartsWith("Error: obtaining access token: API error 401"));
  }
}

}  // namespace
}  // namespace tessra::test_support
