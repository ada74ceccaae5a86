/*
 * Drives the routes end to end over a real loopback socket, with requests written exactly as a
 * client would send them. Each fixture owns a Store and an httplib server that installs the routes
 * at construction, binds a free port and starts listening on a worker thread only when Port() is
 * first called, and stops in the destructor. Call() sends one request with the path left unencoded
 * and a Bearer header, then parses any JSON answer. AccessFor() obtains credentials straight from
 * the Store rather than over HTTP, so each test exercises only the routes it names.
 */
#include "emulator/routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tessra::emulator {
namespace {

using json = nlohmann::json;

// Given to the Store as its admin token and sent as the bearer wherever a test needs admin rights.
constexpr char kAdminToken[] = "admin-secret";

// What Call() got back; status stays 0 and the strings stay empty when no response arrived at all.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  json parsed;  // null when the body is empty or not JSON
};

class RoutesTest : public testing::Test {
 protected:
  // Routes are registered here, before any thread listens, so no request can arrive ahead of them.
  RoutesTest() : store_(StoreOptions{.adminToken = kAdminToken}) { InstallRoutes(server_, store_); }

  ~RoutesTest() override {
    // Without a Port() call no thread was started and there is nothing to stop.
    if (!serving_.joinable()) return;
    // stop() only affects a server that has started its loop.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ends listen_after_bind on the worker thread; the join then waits for it, so no handler can
    // touch store_ once the members are destroyed.
    server_.stop();
    serving_.join();
  }

  // On first use, so that a test can configure the server before it runs.
  int Port() {
    // A joinable thread doubles as the "already serving" flag, so later calls reuse the same port.
    if (!serving_.joinable()) {
      // Binding on this thread lets Port() return the chosen port before the listening loop
      // begins.
      port_ = server_.bind_to_any_port("127.0.0.1");
      serving_ = std::thread([this] { server_.listen_after_bind(); });
    }
    return port_;
  }

  // `path` goes out exactly as written: the test controls every percent sign.
  Answer Call(const std::string& method, const std::string& path, const std::string& bearer,
              const std::string& body = "") {
    // A fresh client per call, so no connection state carries from one request to the next.
    httplib::Client client("127.0.0.1", Port());
    // Keeps httplib from re-encoding the path, so "%2F" or "%25" reaches the server exactly as the
    // test wrote it.
    client.set_url_encode(false);
    httplib::Request req;
    req.method = method;
    req.path = path;
    // Sent even for an empty bearer, which yields "Bearer " with nothing after it; the "missing"
    // cases rely on this.
    req.set_header("Authorization", "Bearer " + bearer);
    // A body and its Content-Type go together; an empty body sends neither.
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    EXPECT_TRUE(res) << method << " " << path << ": " << httplib::to_string(res.error());
    // After a transport failure the test has already recorded it, and the default Answer (status
    // 0) makes later checks fail too.
    if (!res) return {};
    Answer answer{res->status, res->body, res->get_header_value("Content-Type"), nullptr};
    // Exceptions are turned off, so a body that is not JSON does not throw and the failure cases
    // can still be checked.
    if (!res->body.empty()) answer.parsed = json::parse(res->body, nullptr, false);
    return answer;
  }

  // Creates project "p" and returns an access token of a device enrolled with a `role` key.
  std::string AccessFor(const std::string& role) {
    // Talks to the Store directly with the admin token; project "p" must already exist, or
    // IssueSetupKey refuses with kNotFound.
    auto issued = store_.IssueSetupKey(kAdminToken, "p", role);
    EXPECT_TRUE(issued);
    auto enrolled = store_.Enroll(issued->setupKey, "p", "");
    EXPECT_TRUE(enrolled);
    // Exchanges the new device's refresh token for the access token the HTTP calls send as their
    // bearer.
    return store_.IssueToken(enrolled->refreshToken)->accessToken;
  }

  // Declared before server_, so it is destroyed after it and outlives the server as InstallRoutes
  // requires.
  Store store_;
  httplib::Server server_;
  // Stays -1 until Port() binds.
  int port_ = -1;
  std::thread serving_;
};

// Whole-second UTC timestamps ending in Z, with no fraction or offset; regex_match demands that
// the entire string matches.
const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(RoutesTest, DeviceLifecycleOverHTTP) {
  // Only the admin token may create a project; the answer carries the project's first setup key,
  // which enrolls with role admin.
  Answer created = Call("POST", "/v1/projects", kAdminToken, R"({"name":"p"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.contentType, "application/json");
  EXPECT_EQ(created.parsed["project"], "p");
  std::string setupKey = created.parsed["setupKey"];

  Answer enrolled =
      Call("POST", "/v1/enroll", setupKey, R"({"project":"p","deviceName":"laptop"})");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(enrolled.parsed["project"], "p");
  EXPECT_EQ(enrolled.parsed["role"], "admin");
  EXPECT_FALSE(enrolled.parsed["deviceId"].get<std::string>().empty());
  std::string refresh = enrolled.parsed["refreshToken"];

  // The refresh token goes in as the bearer and no body is needed.
  Answer token = Call("POST", "/v1/token", refresh);
  ASSERT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(token.parsed["role"], "admin");
  EXPECT_TRUE(std::regex_match(token.parsed["expiresAt"].get<std::string>(), kRFC3339));
  std::string access = token.parsed["accessToken"];

  // One encoded segment is one key, decoded once.
  EXPECT_EQ(Call("PUT", "/v1/projects/p/secrets/a%2Fb", access, R"({"value":"<&>"})").status, 204);
  // "%2E%2E" is stored as the literal key "..", not treated as a step up the path, and an empty
  // value is accepted.
  EXPECT_EQ(Call("PUT", "/v1/projects/p/secrets/%2E%2E", access, R"({"value":""})").status, 204);
  // "%25" decodes once to "%"; a second decode would have to reject the lone "%".
  EXPECT_EQ(Call("PUT", "/v1/projects/p/secrets/%25", access, R"({"value":"pct"})").status, 204);
  Answer got = Call("GET", "/v1/projects/p/secrets/a%2Fb", access);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.parsed, (json{{"key", "a/b"}, {"value", "<&>"}}));
  // Unencoded, "a/b" is two path segments and matches no route, so the stored key "a/b" is not
  // reached.
  EXPECT_EQ(Call("GET", "/v1/projects/p/secrets/a/b", access).status, 404);
  EXPECT_EQ(Call("GET", "/v1/projects/p/secrets/%2E%2E", access).parsed["key"], "..");

  Answer list = Call("GET", "/v1/projects/p/secrets", access);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.parsed.is_array());
  std::vector<std::string> keys;
  for (const json& entry : list.parsed) {
    keys.push_back(entry["key"]);
    EXPECT_TRUE(std::regex_match(entry["updatedAt"].get<std::string>(), kRFC3339));
  }
  // Byte order: '%' (0x25) sorts before '.' (0x2E), which sorts before 'a' (0x61).
  EXPECT_EQ(keys, (std::vector<std::string>{"%", "..", "a/b"}));

  EXPECT_EQ(Call("DELETE", "/v1/projects/p/secrets/%25", access).status, 204);
  EXPECT_EQ(Call("GET", "/v1/projects/p/secrets/%25", access).status, 404);

  // Revocation kills both the refresh token and the access token obtained with it, as the next two
  // calls show.
  EXPECT_EQ(Call("POST", "/v1/revoke", refresh).status, 204);
  EXPECT_EQ(Call("POST", "/v1/token", refresh).status, 401);
  EXPECT_EQ(Call("GET", "/v1/projects/p/secrets", access).status, 401);
}

TEST_F(RoutesTest, KeyManagementOverHTTP) {
  ASSERT_TRUE(store_.CreateProject(kAdminToken, "p"));
  // An empty body means an empty role, which the Store turns into a write-only key.
  Answer minted = Call("POST", "/v1/projects/p/setup-key", kAdminToken);  // no body at all
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_EQ(minted.parsed["role"], "writeonly");
  EXPECT_EQ(minted.parsed["project"], "p");

  // An access token of an admin device may mint keys just as the admin token does.
  std::string admin = AccessFor("admin");
  Answer readonly = Call("POST", "/v1/projects/p/setup-key", admin, R"({"role":"readonly"})");
  ASSERT_EQ(readonly.status, 200) << readonly.body;
  EXPECT_EQ(readonly.parsed["role"], "readonly");

  Answer rotated = Call("POST", "/v1/projects/p/rotate-key", admin);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string newKey = rotated.parsed["setupKey"];
  // The rotated key is itself an admin key.
  EXPECT_EQ(Call("POST", "/v1/enroll", newKey, R"({"project":"p"})").parsed["role"], "admin");
}

TEST_F(RoutesTest, FailuresAnswerWithStatusAndJSONError) {
  ASSERT_TRUE(store_.CreateProject(kAdminToken, "p"));
  std::string admin = AccessFor("admin");
  std::string writeonly = AccessFor("writeonly");
  struct Case {
    std::string method, path, bearer, body;
    int status;
    std::string error;  // expected part of the "error" text
  };
  // One case per refusal kind the routes map to a status, plus malformed bodies, bad
  // percent-encoding, wrong methods and unknown paths; an empty bearer reaches the server as
  // "Bearer " with nothing after it.
  const Case cases[] = {
      {"POST", "/v1/projects", "", R"({"name":"q"})", 401, "admin token"},
      {"POST", "/v1/projects", kAdminToken, "not json", 400, "not valid JSON"},
      {"POST", "/v1/projects", kAdminToken, "[]", 400, "must be a JSON object"},
      {"POST", "/v1/projects", kAdminToken, R"({"name":5})", 400, "\"name\" must be a string"},
      {"POST", "/v1/projects", kAdminToken, R"({"name":"p"})", 409, "already exists"},
      {"POST", "/v1/enroll", "sk_unknown", R"({"project":"p"})", 401, "setup key"},
      {"POST", "/v1/token", "", "", 401, "missing"},
      {"GET", "/v1/projects/p/secrets", writeonly, "", 403, "writeonly device may not list"},
      {"GET", "/v1/projects/p/secrets/k", writeonly, "", 403, "may not read"},
      {"GET", "/v1/projects/p/secrets/missing", admin, "", 404, "secret not found"},
      {"GET", "/v1/projects/p/secrets/a%zz", admin, "", 400, "percent-encoding"},
      {"PUT", "/v1/projects/p/secrets/k", admin, "{}", 400, "\"value\" is required"},
      {"PUT", "/v1/projects/p/secrets/", admin, R"({"value":"v"})", 400, "must not be empty"},
      {"POST", "/v1/projects/missing/setup-key", kAdminToken, "", 404, "project not found"},
      {"POST", "/v1/projects/p/setup-key", kAdminToken, R"({"role":"root"})", 400, "unknown role"},
      {"GET", "/v1/enroll", admin, "", 405, "method not allowed"},
      {"PATCH", "/v1/projects/p/secrets/k", admin, "{}", 405, "method not allowed"},
      {"GET", "/v1/elsewhere", admin, "", 404, "not found"},
      {"GET", "/v2/projects/p/secrets", admin, "", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer answer = Call(c.method, c.path, c.bearer, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An answer without a string "error" stops the whole test here rather than reporting every
    // later case.
    ASSERT_TRUE(answer.parsed.is_object() && answer.parsed["error"].is_string()) << answer.body;
    EXPECT_NE(answer.parsed["error"].get<std::string>().find(c.error), std::string::npos)
        << answer.body;
  }
}

// Some clients send a bodiless POST without Content-Length; that is an empty body, not an error.
TEST_F(RoutesTest, RequestsWithoutContentLengthHaveAnEmptyBody) {
  // The project must exist so that the bodiless POST below is answered 200.
  ASSERT_TRUE(store_.CreateProject(kAdminToken, "p"));
  // Written by hand: the library's client always adds Content-Length.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No Content-Length and no body; "Connection: close" makes the server close the socket after
  // answering, which is what ends the read loop.
  const std::string request = std::string(
                                  "POST /v1/projects/p/setup-key HTTP/1.1\r\n"
                                  "Host: 127.0.0.1\r\nConnection: close\r\n"
                                  "Authorization: Bearer ") +
                              kAdminToken + "\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[4096];
  // Reads until EOF (0) or an error (-1), gathering the whole response.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, n);
  close(fd);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 ")) << response;
  // A write-only key proves the empty body was taken as "no role requested".
  EXPECT_NE(response.find(R"("role":"writeonly")"), std::string::npos) << response;
}

TEST_F(RoutesTest, BearerSchemeIsRequired) {
  ASSERT_TRUE(store_.CreateProject(kAdminToken, "p"));
  httplib::Client client("127.0.0.1", Port());
  // The correct token under the Basic scheme is still refused with 401.
  auto basic = client.Post("/v1/projects/p/setup-key",
                           httplib::Headers{{"Authorization", std::string("Basic ") + kAdminToken}},
                           "", "application/json");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 401);
  // The scheme name is matched regardless of case, so "bearer" is accepted.
  auto lowerCase =
      client.Post("/v1/projects/p/setup-key",
                  httplib::Headers{{"Authorization", std::string("bearer ") + kAdminToken}}, "",
                  "application/json");
  ASSERT_TRUE(lowerCase);
  EXPECT_EQ(lowerCase->status, 200);
}

TEST_F(RoutesTest, RequestLogShowsMethodAndPathOnly) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // Installed before the first Call(), which is what starts the server.
  InstallRequestLog(server_, log);
  ASSERT_TRUE(store_.CreateProject(kAdminToken, "p"));
  std::string admin = AccessFor("admin");
  // The query string and the secret value are both sent, so the log can be checked for their
  // absence.
  ASSERT_EQ(
      Call("PUT", "/v1/projects/p/secrets/a%2Fb?x=query", admin, R"({"value":"hunter2"})").status,
      204);

  // The server writes its log line after answering.
  std::string text;
  // Polls every 2 ms, about 2 s at most, until a full line has been written.
  for (int i = 0; i < 1000 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Re-reads from the start each time, because the server writes through the same FILE* and
    // moves its position.
    std::rewind(log);
    char buffer[512];
    size_t n = std::fread(buffer, 1, sizeof buffer, log);
    text.assign(buffer, n);
  }
  std::fclose(log);
  // The path is logged still percent-encoded and without the query string.
  EXPECT_EQ(text, "PUT /v1/projects/p/secrets/a%2Fb\n");
}

}  // namespace
}  // namespace tessra::emulator
