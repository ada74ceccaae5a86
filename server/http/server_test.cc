/*
 * Runs a live HttpServer on loopback against a fake service and checks both what each client reads
 * back and what the fake records. Each test starts its server through the fixture, which keeps the
 * bound port. A test then either makes one exchange with Ask or holds a TestClient to control the
 * bytes, the timing and the life of a connection. The fake's gate holds operations inside the
 * service, so timeouts, worker queues, latency and Stop can be seen while a request is under way.
 * Its recorded calls show what was passed on or audited. The TLS tests reuse the fixture with a
 * loopback certificate made for each test.
 */
#include "server/http/server.h"

#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "server/http/fakes/fake_api.h"
#include "server/http/fakes/test_client.h"
#include "tests/support/loopback_certificate.h"
#include "tests/support/temp_dir.h"

namespace tessra::server::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using fakes::Exchange;
using fakes::FakeApi;
using fakes::TestClient;

// One server per test, bound to the fixture's fake. Tests that need a second configuration reset
// server_ before calling StartServer again.
class ServerTest : public ::testing::Test {
 protected:
  // A failed start records a fatal failure but returns only from this helper. server_ and port_
  // then keep their earlier values, so the test body goes on unless it checks them.
  void StartServer(ServerOptions options = {}) {
    auto started = HttpServer::Start(std::move(options), api_);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    port_ = server_->Port();
  }

  // Always IPv4 loopback. A server started on another host needs TestClient::Connect with that
  // host, as the IPv6 test does.
  std::unique_ptr<TestClient> Connect() { return TestClient::Connect("127.0.0.1", port_); }

  // Opens a fresh exchange for a single request. HEAD is passed on so the reader does not wait for
  // the body that a HEAD answer's Content-Length announces but never sends.
  std::optional<fakes::HttpAnswer> Ask(std::string_view method, std::string_view path,
                                         std::string_view body = {},
                                         std::string_view headers = {}) {
    return Exchange(port_, TestClient::Request(method, path, body, headers), method == "HEAD");
  }

  // Declared before server_ so it is destroyed after it: the header requires the api to outlive
  // the server.
  FakeApi api_;
  std::unique_ptr<HttpServer> server_;
  // Stays 0 until a start succeeds.
  uint16_t port_ = 0;
};

TEST_F(ServerTest, ReportsTheBoundPort) {
  // Default options ask for port 0; the server must report the port it really bound.
  StartServer();
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->BaseURL(), fmt::format("http://127.0.0.1:{}", port_));
}

TEST_F(ServerTest, ListensOnIPv6) {
  ServerOptions options;
  options.host = "::1";
  auto started = HttpServer::Start(std::move(options), api_);
  // A machine without ::1 skips the test rather than failing it.
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().message();
  // IPv6 hosts appear in brackets in the URL but are given without them in the options.
  EXPECT_EQ((*started)->BaseURL(), fmt::format("http://[::1]:{}", (*started)->Port()));
  auto client = TestClient::Connect("::1", (*started)->Port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(TestClient::Request("GET", "/healthz")));
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, RefusesBadListenAddresses) {
  // A name, a bracketed address, an address with a port and an out-of-range octet: each must be
  // refused as not numeric rather than resolved or trimmed.
  for (std::string_view host : {"localhost", "[::1]", "127.0.0.1:80", "999.0.0.1"}) {
    ServerOptions options;
    options.host = host;
    auto started = HttpServer::Start(std::move(options), api_);
    ASSERT_FALSE(started) << host;
    EXPECT_NE(started.error().message().find("not a numeric"), std::string::npos);
  }
}

// Paths as sent reach the service decoded segment by segment; the query string is ignored.
TEST_F(ServerTest, RoutesRawPaths) {
  StartServer();
  struct Case {
    std::string_view method;
    std::string_view path;
    int status;
    std::string project;
    std::string key;
  };
  // Each escape is decoded once within its segment. So %2F yields a slash inside the key without
  // splitting the path, and %252F yields the literal "%2F". ".." reaches the service unchanged
  // whether escaped or not, '+' stays a plus, an empty last segment gives an empty key, and bytes
  // that are not UTF-8 pass as they are.
  const Case cases[] = {
      {"GET", "/v1/projects/p/secrets/a%2Fb", 200, "p", "a/b"},
      {"GET", "/v1/projects/p/secrets/a%00b", 200, "p", std::string("a\0b", 3)},
      {"GET", "/v1/projects/p/secrets/%2E%2E", 200, "p", ".."},
      {"GET", "/v1/projects/p/secrets/..", 200, "p", ".."},
      {"GET", "/v1/projects/p/secrets/%252F", 200, "p", "%2F"},
      {"GET", "/v1/projects/p%20q/secrets/a+b", 200, "p q", "a+b"},
      {"GET", "/v1/projects/p/secrets/", 200, "p", ""},
      {"GET", "/v1/projects/p/secrets/k?key=x/y&z=%zz", 200, "p", "k"},
      {"DELETE", "/v1/projects/%C3%A9/secrets/%FF", 204, "\xC3\xA9", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Counting calls before and after shows each request reached the service exactly once.
    size_t before = api_.Calls().size();
    auto answer = Ask(c.method, c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    auto calls = api_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().project, c.project);
    EXPECT_EQ(calls.back().key, c.key);
    // No trusted proxies are set, so the address is the socket's peer.
    EXPECT_EQ(calls.back().address, "127.0.0.1");
  }
}

TEST_F(ServerTest, RefusesUnknownPathsWrongMethodsAndBadEscapes) {
  StartServer();
  struct Case {
    std::string_view method;
    std::string_view path;
    int status;
    std::string_view allow;
    std::string_view error;
  };
  // Truncated or non-hex escapes give 400 before any routing. A trailing slash adds a segment, and
  // an escaped slash stays inside one segment, so both give 404. A known path with another method
  // gives 405, with Allow naming the route's methods.
  const Case cases[] = {
      {"GET", "/v1/projects/p/secrets/a%2", 400, "", "malformed percent-encoding in path"},
      {"GET", "/v1/projects/p/secrets/a%zz", 400, "", "malformed percent-encoding in path"},
      {"PUT", "/v1/projects/p/secrets/%", 400, "", "malformed percent-encoding in path"},
      {"GET", "/v1/nothing", 404, "", "not found"},
      {"GET", "/", 404, "", "not found"},
      {"GET", "/v1/projects/p/secrets/k/", 404, "", "not found"},
      {"GET", "/v1/projects/p%2Fsecrets", 404, "", "not found"},
      {"GET", "/v1/token", 405, "POST", "method not allowed"},
      {"PATCH", "/v1/projects/p/secrets/k", 405, "GET, PUT, DELETE", "method not allowed"},
      {"DELETE", "/healthz", 405, "GET", "method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    size_t before = api_.Calls().size();
    auto answer = Ask(c.method, c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // The doubled braces are fmt's escape for literal braces, so the expected body is
    // {"error":"<text>"}.
    EXPECT_EQ(answer->body, fmt::format(R"({{"error":"{}"}})", c.error));
    EXPECT_EQ(answer->headers["content-type"], "application/json");
    // Looked up only when present, since operator[] on a missing header would compare an inserted
    // empty value.
    EXPECT_EQ(answer->headers.contains("allow") ? answer->headers["allow"] : "", c.allow);
    // Audited as a refusal of the http layer, never passed to an operation.
    auto calls = api_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, "refused");
    EXPECT_EQ(calls.back().detail, "unknown");
    EXPECT_EQ(calls.back().status, c.status);
  }
}

// What the library refuses by itself is audited once, as "malformed" with the status it sent, by
// the time the connection ends; what reaches the access handler is audited there, also when the
// library then refuses its body, and is answered with a JSON error when ours.
TEST_F(ServerTest, AuditsMalformedRequestsOnceWithTheStatusSent) {
  StartServer();
  // No blank line ends this prefix, so each case can append its own last header and the end of the
  // headers.
  const std::string put = "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    int status;                // 0: no answer
    std::string_view action;   // the refused route; empty: no line
    bool json;                 // the body is ours
  };
  const Case cases[] = {
      {"a header line without a colon", "GET /healthz HTTP/1.1\r\nHost: t\r\nno colon\r\n\r\n",
       400, "malformed", false},
      {"headers larger than a connection's memory",
       "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(12 << 10, 'h') + "\r\n\r\n",
       431, "malformed", false},
      {"a Content-Length that is not a number", put + "Content-Length: 12a\r\n\r\n", 400,
       "malformed", false},
      {"a Content-Length past 2^64", put + "Content-Length: 99999999999999999999\r\n\r\n", 413,
       "malformed", false},
      {"a chunk size that is not hexadecimal", chunked + "zz\r\n", 400, "malformed", false},
      {"a chunk size past 2^64", chunked + "10000000000000000000\r\n", 413, "malformed", false},
      {"a chunk not followed by its line end", chunked + "2\r\nabXY", 400, "malformed", false},
      // Refused by us (a JSON body, audited under its route) before the library refused its body:
      // one line, ours.
      {"a bad chunk to an unknown path",
       "PUT /nowhere HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "unknown", false},
      {"a path with a bad escape", "GET /v1/projects/p/secrets/%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       400, "unknown", true},
      // The library refuses a request line before any callback knows of a request: no line.
      {"an unknown HTTP version", "GET /healthz HTTP/2.0\r\nHost: t\r\n\r\n", 505, "", false},
      {"a malformed HTTP version", "GET /healthz HTTP/1.x\r\nHost: t\r\n\r\n", 400, "", false},
      {"a request line without a version", "GET /healthz\r\n\r\n", 400, "", false},
      {"a request line longer than a connection's memory",
       "GET /" + std::string(12 << 10, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414, "", false},
      {"a request line without a space", "GARBAGE\r\n\r\n", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = api_.Calls().size();
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.request));
    auto answer = client->Read();
    // An absent answer counts as status 0, which matches the case whose connection gets no answer
    // at all.
    EXPECT_EQ(answer ? answer->status : 0, c.status);
    if (answer && c.json) {
      EXPECT_EQ(answer->headers["content-type"], "application/json");
      EXPECT_EQ(answer->body.front(), '{') << answer->body;
    }
    // The library reports the request's end before it closes the connection.
    if (!c.json) {
      EXPECT_TRUE(client->ClosedByPeer());
    }
    auto calls = api_.Calls();
    if (c.action.empty()) {
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, "refused");
    EXPECT_EQ(calls.back().detail, c.action);
    // Only a malformed line must carry the status the client read. A route refusal's line is left
    // uncompared.
    if (c.action == "malformed") {
      EXPECT_EQ(calls.back().status, c.status);
    }
    // None of these requests carried a credential.
    EXPECT_EQ(calls.back().bearer, "");
    EXPECT_EQ(calls.back().address, "127.0.0.1");
  }
}

TEST_F(ServerTest, AnswersStatusesBodiesAndHeaders) {
  StartServer();
  auto health = Ask("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  auto ready = Ask("GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  // The fake's readiness flag is what /readyz reports; false turns it into 503 with the storage
  // message.
  api_.SetReady(false);
  ready = Ask("GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"error":"storage is not reachable"})");

  // The scheme is written in lower case here, and the bearer still reaches the service.
  auto created = Ask("POST", "/v1/projects", R"({"name":"demo"})", "Authorization: bearer A\r\n");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, R"({"project":"demo","setupKey":"setup-key"})");
  EXPECT_EQ(created->headers["content-type"], "application/json");
  EXPECT_EQ(api_.Calls().back().bearer, "A");  // the scheme in any letter case

  auto put = Ask("PUT", "/v1/projects/p/secrets/k", R"({"value":"s"})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(put->body, "");
  // Without an Authorization header the bearer reaches the service empty rather than missing.
  EXPECT_EQ(api_.Calls().back().bearer, "");

  // The fake answers the bearer "locked" with 429; the server must pass its Retry-After through.
  auto locked = Ask("POST", "/v1/token", "", "Authorization: Bearer locked\r\n");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->headers["retry-after"], "30");

  auto missingValue = Ask("PUT", "/v1/projects/p/secrets/k", "{}");
  ASSERT_TRUE(missingValue);
  EXPECT_EQ(missingValue->status, 400);
  EXPECT_EQ(missingValue->body, R"({"error":"\"value\" is required"})");

  auto notJson = Ask("POST", "/v1/enroll", "{\"project\":");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);

  // An empty body on this route is still a valid request.
  auto emptySetupKey = Ask("POST", "/v1/projects/p/setup-key");
  ASSERT_TRUE(emptySetupKey);
  EXPECT_EQ(emptySetupKey->status, 200);
}

TEST_F(ServerTest, HeadIsGetWithoutTheBody) {
  StartServer();
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(TestClient::Request("HEAD", "/v1/projects/p/secrets/k")));
  // true tells the reader the answer has headers only, whatever its Content-Length says.
  auto head = client->Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  constexpr std::string_view kBody = R"({"key":"k","value":"v"})";
  // The length announced is the GET body's, though no body bytes follow.
  EXPECT_EQ(head->headers["content-length"], std::to_string(kBody.size()));
  // The connection is still in step: the next answer is read whole.
  ASSERT_TRUE(client->Send(TestClient::Request("GET", "/v1/projects/p/secrets/k")));
  auto get = client->Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"key":"k","value":"v"})");
}

TEST_F(ServerTest, KeptAliveExchangesDoNotWaitForDelayedAcks) {
  StartServer();
  auto client = Connect();
  ASSERT_TRUE(client);
  auto start = steady_clock::now();
  // All 40 exchanges share one kept-alive connection, so any per-answer wait adds up.
  for (int i = 0; i < 40; ++i) {
    // A write (answered from a worker) and a read, each in two packets as clients send them.
    std::string request =
        TestClient::Request("PUT", "/v1/projects/p/secrets/k", R"({"value":"v"})");
    // The split falls just after the blank line, so the first send ends exactly where the headers
    // end.
    size_t split = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(client->Send(request.substr(0, split)));
    ASSERT_TRUE(client->Send(request.substr(split)));
    auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
  }
  // 40 delayed ACKs would take 40 x 40 ms at least.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1200));
}

TEST_F(ServerTest, RefusesTooLargeBodiesBeforeReadingThem) {
  ServerOptions options;
  // Limit 1000, so the Content-Length of 1001 below is one byte past it and refused from the
  // headers alone.
  options.maxBodyBytes = 1000;
  StartServer(std::move(options));
  // Only the headers are sent: the answer comes anyway, and the connection ends.
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(
      "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"));
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, R"({"error":"request body too large"})");
  EXPECT_TRUE(client->ClosedByPeer());

  // A chunked body is refused once it grows past the limit.
  client = Connect();
  ASSERT_TRUE(client);
  // Two 600-byte chunks: the second brings the total to 1200, past the 1000 limit.
  std::string chunk(600, 'x');
  ASSERT_TRUE(client->Send(fmt::format(
      "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      chunk.size(), chunk, chunk.size(), chunk)));
  answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  // Chunks that go on after the refusal are read and dropped; the 413 comes at the end.
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(
      "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Four 400-byte chunks: the third brings the total to 1200, so the refusal happens mid-stream
  // while the client keeps sending.
  const std::string small = fmt::format("{:x}\r\n{}\r\n", 400, std::string(400, 'x'));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->Send(small));
  ASSERT_TRUE(client->Send("0\r\n\r\n"));
  answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, R"({"error":"request body too large"})");
  EXPECT_TRUE(client->ClosedByPeer());

  // So is any request's, routed or not, and a body that goes on and on ends the connection.
  answer = Ask("GET", "/nowhere", std::string(1001, 'x'));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(
      "POST /nowhere HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 4; ++i) {
    // Sending may fail once the server has closed the connection, which ends the loop early.
    if (!client->Send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) break;
  }
  EXPECT_TRUE(client->ClosedByPeer());

  // Exactly at the limit is fine.
  std::string body = R"({"value":")" + std::string(1000 - 12, 'v') + R"("})";
  ASSERT_EQ(body.size(), 1000u);
  answer = Ask("PUT", "/v1/projects/p/secrets/k", body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  for (const auto& call : api_.Calls()) {
    if (call.operation == "put-secret") {
      // The fake records the stored value, so 988 shows the whole body was read.
      EXPECT_EQ(call.detail.size(), 988u);
    }
    if (call.operation == "refused") {
      // Every refusal in this test is the body limit, except the 404 audited under the route for
      // /nowhere.
      EXPECT_TRUE(call.status == 413 || (call.status == 404 && call.detail == "unknown"))
          << call.status;
    }
  }
}

TEST_F(ServerTest, CapsTheBodiesHeldAtOnce) {
  ServerOptions options;
  // A cap of 100 bytes on all bodies held at once, smaller than one of the bodies below.
  options.maxBufferedBytes = 100;
  StartServer(std::move(options));
  auto answer =
      Ask("PUT", "/v1/projects/p/secrets/k", R"({"value":")" + std::string(100, 'v') + "\"}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  // What was held is given back: small bodies pass again and again.
  for (int i = 0; i < 5; ++i) {
    // 15 bytes each; five in a row show that the refused body's room was returned.
    answer = Ask("PUT", "/v1/projects/p/secrets/k", R"({"value":"v"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
  }
  // A credential that cannot be good is refused before its body is held: 401, not 503.
  answer = Ask("PUT", "/v1/projects/p/secrets/k", R"({"value":")" + std::string(100, 'v') + "\"}",
               "Authorization: Bearer screened-out\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, R"({"error":"screened out"})");
  for (const auto& call : api_.Calls()) EXPECT_NE(call.bearer, "screened-out") << call.operation;
}

// A client that leaves in the middle of a body gives back its room at once, not at the idle
// timeout: the last bytes and the end of its connection often arrive together.
TEST_F(ServerTest, ClientsLeavingInTheMiddleOfABodyHoldNothing) {
  ServerOptions options;
  // Each of the clients below declares 200000 bytes and sends 150000. Ten of them would hold 1.5
  // million bytes if nothing were given back.
  options.maxBufferedBytes = 300'000;
  StartServer(std::move(options));
  const std::string head =
      "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    // Each client is destroyed at the end of its iteration, closing its connection mid-body.
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(head + std::string(150'000, 'h')));
  }
  // The connections end as the server reads their ends; two bodies alone would fill the cap.
  int status = 0;
  // Retries every 50 ms for up to 3 s, until the dropped connections have given back their room.
  for (auto start = steady_clock::now(); steady_clock::now() - start < milliseconds(3000);) {
    auto answer = Ask("PUT", "/v1/projects/p/secrets/k",
                      R"({"value":")" + std::string(200'000, 'v') + "\"}");
    ASSERT_TRUE(answer);
    status = answer->status;
    if (status == 204) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 204);
}

TEST_F(ServerTest, AnswersSlowRequestsWith503AndDropsTheLateResult) {
  ServerOptions options;
  options.requestTimeout = milliseconds(300);
  // One loop thread, so the read answered below proves the waiting write does not occupy it.
  options.loopThreads = 1;
  StartServer(std::move(options));
  // With no argument the gate holds writes only, leaving reads free to run on the loop thread.
  api_.CloseGate();
  auto client = Connect();
  ASSERT_TRUE(client);
  auto start = steady_clock::now();
  ASSERT_TRUE(client->Send(
      TestClient::Request("PUT", "/v1/projects/p/secrets/k", R"({"value":"v"})")));
  // Meanwhile the loop thread serves reads.
  auto read = Ask("GET", "/v1/projects/p/secrets/k");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"error":"the request took too long"})");
  // The 503 comes no earlier than the 300 ms request timeout.
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  // Opening the gate lets the worker finish; its result must not reach this connection.
  api_.OpenGate();
  // The worker's late answer went nowhere; the connection serves the next request.
  ASSERT_TRUE(client->Send(TestClient::Request("GET", "/healthz")));
  answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, ReadsRunOnWorkersWhenAsked) {
  ServerOptions options;
  options.readsOnWorkers = true;
  options.loopThreads = 1;
  options.requestTimeout = milliseconds(300);
  StartServer(std::move(options));
  // The gate now holds reads, which run on workers because of the option.
  api_.CloseGate(/*reads=*/true);
  auto waiting = Connect();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send(TestClient::Request("GET", "/v1/projects/p/secrets/k")));
  // Waits until the read is inside the service, so the health check below runs while it is held.
  ASSERT_TRUE(api_.WaitForCalls(1));
  // The read waits on a worker, not on the one loop thread.
  auto health = Ask("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto answer = waiting->Read();
  ASSERT_TRUE(answer);
  // The held read times out after 300 ms.
  EXPECT_EQ(answer->status, 503);
  api_.OpenGate();
}

TEST_F(ServerTest, ReadsWaitingForWorkersAreAnsweredTogetherEachWithItsOwnAnswer) {
  ServerOptions options;
  options.readsOnWorkers = true;
  StartServer(std::move(options));
  api_.CloseGate(/*reads=*/true);
  // Opens the gate whenever the test body leaves, a failed ASSERT included, so no worker is still
  // held when the fixture's server is destroyed.
  struct OpenAtTheEnd {
    FakeApi& api;
    ~OpenAtTheEnd() { api.OpenGate(); }
  } open_at_the_end{api_};
  auto path = [](std::string_view key) { return fmt::format("/v1/projects/p/secrets/{}", key); };
  // One read holds a worker at the gate...
  auto held = Connect();
  ASSERT_TRUE(held->Send(TestClient::Request("GET", path("held"))));
  ASSERT_TRUE(api_.WaitForCalls(1));
  // ...and the reads after it wait for the workers that answer reads.
  const std::vector<std::string> keys = {"a", "b", "missing", "c", "d", "e", "f", "g"};
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (const std::string& key : keys) {
    waiting.push_back(Connect());
    ASSERT_TRUE(waiting.back()->Send(TestClient::Request("GET", path(key))));
  }
  // A second call shows the reads behind the held one have started reaching the service.
  ASSERT_TRUE(api_.WaitForCalls(2));
  std::this_thread::sleep_for(milliseconds(200));  // time for the rest to be queued
  api_.OpenGate();

  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    auto answer = waiting[i]->Read();
    ASSERT_TRUE(answer);
    if (keys[i] == "missing") {
      EXPECT_EQ(answer->status, 404);
    } else {
      EXPECT_EQ(answer->status, 200);
      // Each body must name its own key, so no answer went to another connection.
      EXPECT_NE(answer->body.find(fmt::format(R"("key":"{}")", keys[i])), std::string::npos)
          << answer->body;
    }
  }
  auto first = held->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Fewer calls than reads: the waiting ones went to the service together.
  EXPECT_LT(api_.ReadBatches().size(), keys.size() + 1);
}

TEST_F(ServerTest, RequestsWaitingForAWorkerPastTheirTimeoutAreNotRun) {
  ServerOptions options;
  options.requestTimeout = milliseconds(200);
  // One worker, so "two" can only wait in the queue while "one" is held at the gate.
  options.workerThreads = 1;
  StartServer(std::move(options));
  api_.CloseGate();
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Send(TestClient::Request("DELETE", "/v1/projects/p/secrets/one")));
  // "one" now occupies the single worker.
  ASSERT_TRUE(api_.WaitForCalls(1));
  ASSERT_TRUE(second->Send(TestClient::Request("DELETE", "/v1/projects/p/secrets/two")));
  // "two" gets 503 when its 200 ms run out, while still queued.
  auto answer = second->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  api_.OpenGate();
  answer = first->Read();
  ASSERT_TRUE(answer);
  // "one" has also passed its timeout while held, so its answer is 503 too.
  EXPECT_EQ(answer->status, 503);
  // Let the worker go through its queue; "two" timed out before it began.
  ASSERT_TRUE(Ask("GET", "/healthz"));
  std::this_thread::sleep_for(milliseconds(100));
  // The worker skipped "two" once it reached it, since its timeout had passed.
  for (const auto& call : api_.Calls()) EXPECT_NE(call.key, "two");
}

TEST_F(ServerTest, RefusesWritesWhenTheWorkerQueueIsFull) {
  ServerOptions options;
  options.workerThreads = 1;
  // One worker and one queue place: the first write runs, the second waits, the third finds the
  // queue full.
  options.maxQueuedJobs = 1;
  StartServer(std::move(options));
  api_.CloseGate();
  auto running = Connect();
  auto queued = Connect();
  auto refused = Connect();
  ASSERT_TRUE(running && queued && refused);
  ASSERT_TRUE(running->Send(TestClient::Request("POST", "/v1/revoke")));
  ASSERT_TRUE(api_.WaitForCalls(1));
  ASSERT_TRUE(queued->Send(TestClient::Request("POST", "/v1/revoke")));
  // Gives the second write time to reach the queue before the third is sent.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(refused->Send(TestClient::Request("POST", "/v1/revoke")));
  auto answer = refused->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  api_.OpenGate();
  for (auto* client : {running.get(), queued.get()}) {
    answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
  }
}

TEST_F(ServerTest, LatencyHoldsAnswersBackWithoutBlockingTheLoop) {
  ServerOptions options;
  options.latency = milliseconds(200);
  // One loop thread, so six answers held back together show the holding does not block it.
  options.loopThreads = 1;
  StartServer(std::move(options));
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
  }
  auto start = steady_clock::now();
  for (auto& client : clients) {
    ASSERT_TRUE(client->Send(TestClient::Request("GET", "/v1/projects/p/secrets/k")));
  }
  for (auto& client : clients) {
    auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // Each first answer waits twice the latency; the six wait side by side, not in turn.
  auto firstAnswers = steady_clock::now() - start;
  // A first answer waits twice the 200 ms latency. Served in turn, the six would take 2400 ms,
  // well past the 1000 ms bound.
  EXPECT_GE(firstAnswers, milliseconds(400));
  EXPECT_LT(firstAnswers, milliseconds(1000));
  // Later answers on a connection wait the latency once; writes too.
  start = steady_clock::now();
  ASSERT_TRUE(clients[0]->Send(TestClient::Request("DELETE", "/v1/projects/p/secrets/k")));
  auto answer = clients[0]->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  auto later = steady_clock::now() - start;
  // The second answer on the connection waits 200 ms once, and below the 400 ms of a first answer.
  EXPECT_GE(later, milliseconds(200));
  EXPECT_LT(later, milliseconds(400));
}

TEST_F(ServerTest, SurvivesClientsThatLeaveMidRequest) {
  ServerOptions options;
  // A short latency, so the read below leaves an answer waiting on the timer.
  options.latency = milliseconds(50);
  StartServer(std::move(options));
  // Half a body, then gone.
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    // Content-Length 100 with only 4 body bytes sent; the client is destroyed while the server
    // still waits for the rest.
    ASSERT_TRUE(client->Send(
        "PUT /v1/projects/p/secrets/k HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"va"));
  }
  // Gone while a worker has the request, and while its answer is held back.
  api_.CloseGate();
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(TestClient::Request("POST", "/v1/projects", R"({"name":"x"})")));
    // The client is closed only once the fake has the request, so the worker holds it when the
    // connection goes.
    ASSERT_TRUE(api_.WaitForCalls(1));
  }
  api_.OpenGate();
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    // This client closes at once, before its held-back answer, which waits at least 50 ms, is
    // sent.
    ASSERT_TRUE(client->Send(TestClient::Request("GET", "/v1/projects/p/secrets")));
  }
  // Lets the worker and the timers finish with connections that are already gone.
  std::this_thread::sleep_for(milliseconds(300));
  auto answer = Ask("GET", "/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  server_->Stop();  // every exchange freed; the sanitizers see any leak or late use
}

TEST_F(ServerTest, TrustsForwardedForOnlyFromTrustedProxies) {
  const std::string forwarded = "X-Forwarded-For: 192.0.2.66, 203.0.113.5\r\n"
                                "X-Forwarded-For: 10.1.1.1\r\n";
  {
    StartServer();
    ASSERT_TRUE(Ask("GET", "/v1/projects/p/secrets", "", forwarded));
    // Without trusted proxies the header is ignored.
    EXPECT_EQ(api_.Calls().back().address, "127.0.0.1");
    // Stopped and freed before the fixture starts a second server.
    server_.reset();
  }
  ServerOptions options;
  options.trustedProxies = {*ParseCidr("127.0.0.0/8"), *ParseCidr("10.0.0.0/8")};
  StartServer(std::move(options));
  ASSERT_TRUE(Ask("GET", "/v1/projects/p/secrets", "", forwarded));
  EXPECT_EQ(api_.Calls().back().address, "203.0.113.5");
  ASSERT_TRUE(Ask("POST", "/v1/token", "", "Authorization: Bearer t\r\n" + forwarded));
  EXPECT_EQ(api_.Calls().back().address, "203.0.113.5");
  ASSERT_TRUE(Ask("GET", "/v1/projects/p/secrets"));
  // A trusted peer with no header is still the client itself.
  EXPECT_EQ(api_.Calls().back().address, "127.0.0.1");
}

TEST_F(ServerTest, LimitsConnectionsPerAddressExceptForTrustedProxies) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "client");
    ServerOptions options;
    options.maxConnectionsPerAddress = 2;
    // A single address given as a CIDR covers just this peer.
    if (trusted) options.trustedProxies = {*ParseCidr("127.0.0.1")};
    StartServer(std::move(options));
    std::vector<std::unique_ptr<TestClient>> clients;
    // Three connections against a limit of two.
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back());
    }
    // Connections accepted side by side on several loop threads are counted in whatever order
    // they reach the count: which one is turned away is not fixed, how many are is.
    int answered = 0;
    for (auto& client : clients) {
      // The connection turned away fails either at the send or at the read.
      if (client->Send(TestClient::Request("GET", "/healthz")) && client->Read()) ++answered;
    }
    EXPECT_EQ(answered, trusted ? 3 : 2);
    // A closed connection frees its place, once the server has seen it close.
    clients.clear();
    bool served = false;
    // Polls for up to 5 s, in 100 tries of 50 ms.
    for (int i = 0; i < 100 && !served; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      served = Ask("GET", "/healthz").has_value();
    }
    EXPECT_TRUE(served);
    // Freed before the next iteration starts its own server.
    server_.reset();
  }
}

TEST_F(ServerTest, ClosesIdleConnections) {
  ServerOptions options;
  options.firstRequestTimeout = std::chrono::seconds(1);
  options.idleTimeout = std::chrono::seconds(2);
  StartServer(std::move(options));
  auto silent = Connect();
  auto kept = Connect();
  ASSERT_TRUE(silent && kept);
  ASSERT_TRUE(kept->Send(TestClient::Request("GET", "/healthz")));
  ASSERT_TRUE(kept->Read());
  auto start = steady_clock::now();
  // The silent connection gets the 1 s first-request timeout, well below the 2 s idle one.
  EXPECT_TRUE(silent->ClosedByPeer());
  EXPECT_LT(steady_clock::now() - start, milliseconds(1900));
  // The connection that asked keeps the longer time.
  ASSERT_TRUE(kept->Send(TestClient::Request("GET", "/healthz")));
  EXPECT_TRUE(kept->Read());
  EXPECT_TRUE(kept->ClosedByPeer());
  // The second request restarts the 2 s idle time, so the close comes at least about 2 s after
  // start.
  EXPECT_GE(steady_clock::now() - start, milliseconds(1900));
}

TEST_F(ServerTest, LogsMethodAndPathOnly) {
  tessra::test_support::TempDir dir;
  std::string path = dir.path() + "/requests.log";
  std::FILE* log = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(log);
  ServerOptions options;
  options.requestLog = log;
  StartServer(std::move(options));
  // Neither the query, the body nor the bearer may appear in the log.
  ASSERT_TRUE(Ask("PUT", "/v1/projects/p/secrets/a%2Fb?x=secret", R"({"value":"hidden"})",
                  "Authorization: Bearer tok\r\n"));
  // A DEL byte sent raw is logged escaped, as %7F, while the sent %1B stays as written.
  ASSERT_TRUE(Ask("GET", "/v1/projects/p/secrets/%1B\x7f"));
  // Stopped before the file is closed, so no line can be written after fclose.
  server_->Stop();
  std::fclose(log);
  EXPECT_EQ(tessra::test_support::ReadFile(path),
            "PUT /v1/projects/p/secrets/a%2Fb\nGET /v1/projects/p/secrets/%1B%7F\n");
}

TEST_F(ServerTest, StopFinishesRequestsUnderWay) {
  StartServer();
  api_.CloseGate();
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(TestClient::Request("POST", "/v1/projects", R"({"name":"x"})")));
  ASSERT_TRUE(api_.WaitForCalls(1));
  // Opens the gate 200 ms later, while Stop below is waiting for the held request.
  auto opener = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(milliseconds(200));
    api_.OpenGate();
  });
  // Returns only after the request under way is answered, so the 201 can then be read.
  server_->Stop();
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  // Once stopped, the port no longer accepts connections.
  EXPECT_FALSE(TestClient::Connect("127.0.0.1", port_));
  server_->Stop();  // again: nothing happens
}

class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // Each test gets its own certificate and key in its own temporary directory.
    auto files = test_support::MakeLoopbackCertificate(dir_.path());
    cert_ = files.certificate;
    key_ = files.key;
  }

  tessra::test_support::TempDir dir_;
  std::string cert_;
  std::string key_;
};

TEST_F(TlsServerTest, ServesTls12AndLaterWithAeadCiphersOnly) {
  ServerOptions options;
  options.tls = TlsFiles{cert_, key_};
  StartServer(std::move(options));
  EXPECT_EQ(server_->BaseURL(), fmt::format("https://127.0.0.1:{}", port_));
  struct Case {
    int maxVersion;
    std::string ciphers;
    bool accepted;
  };
  // The client's defaults are accepted, and so are TLS 1.2 with GCM or ChaCha20-Poly1305. CBC
  // suites and a client capped at TLS 1.1 fail the handshake.
  const Case cases[] = {
      {0, "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false},
      {TLS1_1_VERSION, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:x} {}", c.maxVersion, c.ciphers));
    auto client = TestClient::Connect(
        "127.0.0.1", port_,
        fakes::TlsSettings{
            .caFile = cert_, .maxVersion = c.maxVersion, .cipherList = c.ciphers});
    // Connect yields null when the handshake fails, which is how a refusal shows here.
    ASSERT_EQ(client != nullptr, c.accepted);
    if (!client) continue;
    ASSERT_TRUE(client->Send(
        TestClient::Request("PUT", "/v1/projects/p/secrets/k", R"({"value":"v"})")));
    auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
  }
  // Plain http on the TLS port gets nowhere.
  auto plain = Ask("GET", "/healthz");
  // A plain request may get no answer or a non-200 one; only a 200 would fail the test.
  EXPECT_FALSE(plain && plain->status == 200);
}

TEST_F(TlsServerTest, RefusesToStartWithoutAUsableCertificate) {
  ServerOptions options;
  options.tls = TlsFiles{cert_, cert_};  // no key in the key file
  auto started = HttpServer::Start(std::move(options), api_);
  EXPECT_FALSE(started);
  // A certificate path that does not exist.
  options.tls = TlsFiles{dir_.path() + "/absent.pem", key_};
  started = HttpServer::Start(std::move(options), api_);
  ASSERT_FALSE(started);
  // The error names the missing file.
  EXPECT_NE(started.error().message().find("absent.pem"), std::string::npos);
}

}  // namespace
}  // namespace tessra::server::http
