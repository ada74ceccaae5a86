/*
 * Checks the secrets client end to end against a loopback HTTP server that records each request it
 * gets and plays back canned answers. The wire tests run one call per operation and compare
 * method, target, body and headers exactly. The answer tests map statuses and bodies to values or
 * exact error texts. The failure tests cover bad base URLs, incomplete answers, refused
 * connections and the 20-second limit. The GetSecrets tests time batches of delayed answers to
 * show overlap, the connection cap, the first-by-name failure rule and per-request limits, so
 * their bounds rest on wall-clock time.
 */
#include "cli/internal/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <fmt/core.h>

#include "shared/http/curl_transport.h"
#include "shared/http/fakes/loopback_server.h"

namespace tessra::client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using shared::http::fakes::LoopbackServer;
using shared::http::fakes::RecordedRequest;
using shared::http::fakes::Reply;
using shared::http::fakes::Respond;

// Expected Content-Type of every request that carries a body.
constexpr std::string_view kJson = "application/json";

// Each operation of the client, its request as it must arrive, and a fitting answer.
struct WireCase {
  std::string name;
  // Runs the operation against the given base URL and keeps only success or error, so operations
  // with different result records fit one signature.
  std::function<Result<void>(const std::string& base_url)> call;
  // body holds the exact bytes expected and is empty whenever has_body is false.
  std::string method, target, body;
  // Decides both whether Content-Type must be present and whether a bodiless POST must send
  // Content-Length: 0.
  bool has_body;
  // The whole header value expected: "Bearer " followed by whichever credential the operation
  // sends, even an empty one.
  std::string authorization;
};

// The targets show that each path segment is percent-escaped on its own, including '/', '?', '#',
// '%', space and non-ASCII bytes, and that "." and ".." become %2E forms, so no dot segment
// reaches the server and no key can add a segment.
std::vector<WireCase> WireCases() {
  // Default token "tok" matches the authorization expected by every client-based case.
  auto client = [](const std::string& base, std::string token = "tok") {
    return New(base, std::move(token));
  };
  // Drops the value of a successful call so only success or the error remains.
  auto discard = [](auto result) -> Result<void> {
    if (!result) return Fail(result.error());
    return {};
  };
  return {
      {"enroll", [=](auto& b) { return discard(Enroll(b, "setup", "p", "laptop")); }, "POST",
       "/v1/enroll", R"({"project":"p","deviceName":"laptop"})", true, "Bearer setup"},
      {"enroll without device name", [=](auto& b) { return discard(Enroll(b, "setup", "p", "")); },
       "POST", "/v1/enroll", R"({"project":"p"})", true, "Bearer setup"},
      {"token", [=](auto& b) { return discard(IssueToken(b, "refresh")); }, "POST", "/v1/token",
       "", false, "Bearer refresh"},
      {"revoke", [=](auto& b) { return Revoke(b, "refresh"); }, "POST", "/v1/revoke", "", false,
       "Bearer refresh"},
      {"get", [=](auto& b) { return discard(client(b).GetSecret("p", "DB_URL")); }, "GET",
       "/v1/projects/p/secrets/DB_URL", "", false, "Bearer tok"},
      {"get with odd bytes",
       [=](auto& b) { return discard(client(b).GetSecret("my proj", "a/b?c#d %\xC3\xA9")); },
       "GET", "/v1/projects/my%20proj/secrets/a%2Fb%3Fc%23d%20%25%C3%A9", "", false, "Bearer tok"},
      {"get with empty key", [=](auto& b) { return discard(client(b).GetSecret("p", "")); }, "GET",
       "/v1/projects/p/secrets/", "", false, "Bearer tok"},
      {"get with dot segments", [=](auto& b) { return discard(client(b).GetSecret("..", ".")); },
       "GET", "/v1/projects/%2E%2E/secrets/%2E", "", false, "Bearer tok"},
      {"get with empty credential",
       [=](auto& b) { return discard(client(b, "").GetSecret("p", "k")); }, "GET",
       "/v1/projects/p/secrets/k", "", false, "Bearer "},
      {"set", [=](auto& b) { return client(b).SetSecret("p", "k", "a<b>&c\"\n"); }, "PUT",
       "/v1/projects/p/secrets/k", R"({"value":"a\u003cb\u003e\u0026c\"\n"})", true,
       "Bearer tok"},
      {"set empty", [=](auto& b) { return client(b).SetSecret("p", "k", ""); }, "PUT",
       "/v1/projects/p/secrets/k", R"({"value":""})", true, "Bearer tok"},
      {"delete", [=](auto& b) { return client(b).DeleteSecret("p", ".."); }, "DELETE",
       "/v1/projects/p/secrets/%2E%2E", "", false, "Bearer tok"},
      {"get several (one)",
       [=](auto& b) { return discard(client(b).GetSecrets("my proj", {{"V", ".."}})); }, "GET",
       "/v1/projects/my%20proj/secrets/%2E%2E", "", false, "Bearer tok"},
      {"list", [=](auto& b) { return discard(client(b).ListSecrets("p")); }, "GET",
       "/v1/projects/p/secrets", "", false, "Bearer tok"},
      {"create project", [=](auto& b) { return discard(client(b).CreateProject("new one")); },
       "POST", "/v1/projects", R"({"name":"new one"})", true, "Bearer tok"},
      {"rotate key", [=](auto& b) { return discard(client(b).RotateKey("p/q")); }, "POST",
       "/v1/projects/p%2Fq/rotate-key", "", false, "Bearer tok"},
      {"setup key", [=](auto& b) { return discard(client(b).IssueSetupKey("p", "readonly")); },
       "POST", "/v1/projects/p/setup-key", R"({"role":"readonly"})", true, "Bearer tok"},
  };
}

// Every operation must accept the server's answer, and each case must add exactly one request.
TEST(ClientWire, SendsExactlyTheExpectedRequests) {
  LoopbackServer server([](const RecordedRequest& r) {
    // ListSecrets decodes an array, so only targets ending in /secrets get "[]"; all others get
    // "{}".
    return Respond(200, r.target.ends_with("/secrets") ? "[]" : "{}");
  });
  for (const WireCase& c : WireCases()) {
    SCOPED_TRACE(c.name);
    // Counted before the call so each case checks only its own request while the server keeps all
    // of them.
    const size_t before = server.requests().size();
    // Trailing slashes of the base URL are dropped.
    ASSERT_TRUE(c.call(server.url() + "//")) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Authorization"), c.authorization);
    EXPECT_EQ(r.HasHeader("Content-Type"), c.has_body);
    if (c.has_body) {
      EXPECT_EQ(r.Header("Content-Type"), kJson);
    }
    // A POST without a body must still announce a zero length.
    if (c.method == "POST" && !c.has_body) {
      EXPECT_EQ(r.Header("Content-Length"), "0");
    }
    // The same fixed headers hold for every operation: gzip offered, and neither Expect nor
    // Referer sent.
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_FALSE(r.HasHeader("Referer"));
  }
}

// A base URL with a path keeps it: "/api/" loses its trailing slash and "/v1/token" is appended,
// giving "/api/v1/token".
TEST(ClientWire, BaseUrlKeepsItsPath) {
  LoopbackServer server([](const RecordedRequest&) {
    return Respond(200, R"({"accessToken":"a","expiresAt":"soon","role":"admin"})");
  });
  auto token = IssueToken(server.url() + "/api/", "r");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->AccessToken, "a");
  EXPECT_EQ(token->ExpiresAt, "soon");
  EXPECT_EQ(token->Role, "admin");
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/token");
}

// GetSecret against one canned answer.
Result<std::string> GetWithAnswer(const Reply& reply) {
  // reply is captured by reference; the server and its handler end when this function returns.
  LoopbackServer server([&](const RecordedRequest&) { return reply; });
  return New(server.url(), "t").GetSecret("p", "k");
}

// The cases show the decoding rules: field names match regardless of case ("Value", "Error"),
// extra fields are ignored, Content-Type does not matter, and an empty body, "null" or a null
// value gives the empty string.
TEST(ClientAnswers, MapsStatusAndBodyToResultOrFailure) {
  struct Case {
    Reply reply;
    std::string want_value;  // when want_error is empty
    std::string want_error;  // exact text, or a prefix ending in ": "
  };
  const shared::http::Headers html = {{"Content-Type", "text/html"}};
  // Statuses below 400, 300 and 302 included, are decoded and not followed; at 400 and above only
  // a non-empty string "error" is added to the message, and text after the JSON object fails
  // decoding.
  const Case cases[] = {
      {Respond(200, R"({"key":"other","value":"v"})"), "v", ""},
      {Respond(200, R"({"Value":"case","extra":[1,{"a":null}]})"), "case", ""},
      {Respond(200, R"({"value":"v"})", html), "v", ""},
      {Respond(204, ""), "", ""},
      {Respond(200, "null"), "", ""},
      {Respond(200, R"({"value":null})"), "", ""},
      {Respond(300, R"({"value":"not followed"})"), "not followed", ""},
      {Respond(302, R"({"value":"no location"})"), "no location", ""},
      {Respond(200, "<html>"), "", "decoding response: "},
      {Respond(200, R"({"value":5})"), "", "decoding response: value of \"value\" is a number, not a string"},
      {Respond(200, R"({"value":"v"} trailing)"), "", "decoding response: "},
      {Respond(200, "[]"), "", "decoding response: expected a JSON object, found array"},
      {Respond(404, R"({"error":"secret not found"})"), "", "API error 404: secret not found"},
      {Respond(404, R"({"Error":"other case"})"), "", "API error 404: other case"},
      {Respond(500, R"({"error":"boom"})", html), "", "API error 500: boom"},
      {Respond(404, R"({"error":""})"), "", "API error 404"},
      {Respond(404, R"({"error":7})"), "", "API error 404"},
      {Respond(404, "<html><body>gone</body></html>", html), "", "API error 404"},
      {Respond(404, ""), "", "API error 404"},
      {Respond(400, "null"), "", "API error 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.raw);
    auto value = GetWithAnswer(c.reply);
    if (c.want_error.empty()) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.want_value);
    } else if (c.want_error.ends_with(": ")) {
      ASSERT_FALSE(value);
      EXPECT_THAT(value.error().message(), StartsWith(c.want_error));
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(), c.want_error);
    }
  }
}

// SetSecret, DeleteSecret and Revoke pass no decoder, so a body that is not JSON still succeeds;
// IssueToken and ListSecrets decode it and fail.
TEST(ClientAnswers, OperationsThatDoNotReadTheAnswerIgnoreIt) {
  LoopbackServer server([](const RecordedRequest&) { return Respond(200, "not json"); });
  const Client api = New(server.url(), "t");
  EXPECT_TRUE(api.SetSecret("p", "k", "v"));
  EXPECT_TRUE(api.DeleteSecret("p", "k"));
  EXPECT_TRUE(Revoke(server.url(), "r"));
  EXPECT_THAT(IssueToken(server.url(), "r").error().message(), StartsWith("decoding response: "));
  EXPECT_THAT(api.ListSecrets("p").error().message(), StartsWith("decoding response: "));
}

// A 204 with no body skips decoding, leaving default records: an empty token and an empty list.
TEST(ClientAnswers, EmptyAnswersGiveEmptyRecords) {
  LoopbackServer server([](const RecordedRequest&) { return Respond(204, ""); });
  const Client api = New(server.url(), "t");
  auto token = IssueToken(server.url(), "r");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->AccessToken, "");
  auto list = api.ListSecrets("p");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(ClientAnswers, ListsSecretsInOrderAndRejectsAnObject) {
  // Atomic because the handler reads it while the test sets it between calls.
  std::atomic<bool> as_object = false;
  LoopbackServer server([&](const RecordedRequest&) {
    return as_object ? Respond(200, R"({"key":"a"})")
                     : Respond(200, R"([{"key":"b","updatedAt":"t"},{"key":"a"}])");
  });
  const Client api = New(server.url(), "t");
  // The array's order is kept, and the entry without updatedAt leaves it empty.
  auto list = api.ListSecrets("p");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "b");
  EXPECT_EQ((*list)[0].UpdatedAt, "t");
  EXPECT_EQ((*list)[1].Key, "a");
  as_object = true;
  EXPECT_EQ(api.ListSecrets("p").error().message(),
            "decoding response: expected a JSON array, found object");
}

// Each target gets its own record; create project answers 201, which succeeds like 200.
TEST(ClientAnswers, DecodesTheOtherRecords) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/v1/enroll") {
      return Respond(200, R"({"refreshToken":"r","deviceId":"d","project":"p","role":"admin"})");
    }
    if (r.target == "/v1/projects") return Respond(201, R"({"project":"n","setupKey":"s1"})");
    if (r.target.ends_with("/rotate-key")) return Respond(200, R"({"setupKey":"s2"})");
    return Respond(200, R"({"project":"p","setupKey":"s3","role":"readonly"})");
  });
  auto enrolled = Enroll(server.url(), "k", "p", "");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->RefreshToken, "r");
  EXPECT_EQ(enrolled->DeviceID, "d");
  const Client api = New(server.url(), "t");
  EXPECT_EQ(api.CreateProject("n")->SetupKey, "s1");
  EXPECT_EQ(api.RotateKey("p")->SetupKey, "s2");
  auto issued = api.IssueSetupKey("p", "readonly");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->SetupKey, "s3");
  EXPECT_EQ(issued->Role, "readonly");
}

TEST(ClientGetSecrets, FetchesOnePerVariableAndFailsWhole) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target.ends_with("/missing")) return Respond(404, R"({"error":"secret not found"})");
    // Echoes the last path segment so each value shows which key was fetched.
    const std::string key = r.target.substr(r.target.rfind('/') + 1);
    return Respond(200, R"({"value":"value of )" + key + R"("})");
  });
  const Client api = New(server.url(), "t");

  // A and C share key "one" yet each makes its own request, three in all.
  auto values = api.GetSecrets("p", {{"A", "one"}, {"B", "two"}, {"C", "one"}});
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{
                         {"A", "value of one"}, {"B", "value of two"}, {"C", "value of one"}}));
  EXPECT_EQ(server.requests().size(), 3u);

  // B's key fails, so the whole batch fails and the message names the key, then the variable.
  auto failed = api.GetSecrets("p", {{"A", "one"}, {"B", "missing"}, {"C", "two"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "fetching missing (env: B): API error 404: secret not found");

  const size_t sent = server.requests().size();
  // An empty map succeeds with an empty result and sends no request.
  auto none = api.GetSecrets("p", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.requests().size(), sent);
}

// Parse failures quote the whole URL with the path appended, while transport failures name only
// the path.
TEST(ClientFailures, BadBaseUrlsFailBeforeSending) {
  LoopbackServer server([](const RecordedRequest&) { return Respond(200, "{}"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base, want;
  } const cases[] = {
      {"ftp://127.0.0.1:" + port, "request to /v1/token failed: unsupported protocol scheme \"ftp\""},
      {"localhost:" + port, "request to /v1/token failed: unsupported protocol scheme \"localhost\""},
      {"127.0.0.1:" + port, "parse \"127.0.0.1:" + port + "/v1/token\": missing protocol scheme"},
      {"http://127.0.0.1:99999", "parse \"http://127.0.0.1:99999/v1/token\": invalid port \"99999\" after host"},
      {"http://127.0.0.1:" + port + "/a\nb", "parse \"http://127.0.0.1:" + port + "/a\\nb/v1/token\": invalid control character in URL"},
      {"http://bad host", "parse \"http://bad host/v1/token\": invalid character ' ' in host name"},
      {"no scheme", "parse \"no scheme/v1/token\": missing protocol scheme"},
      {"http:///nohost", "request to /v1/token failed: no host in request URL"},
  };
  for (const Case& c : cases) {
    auto token = IssueToken(c.base, "r");
    ASSERT_FALSE(token) << c.base;
    EXPECT_EQ(token.error().message(), c.want);
  }
  // Checked once after all cases: no base URL let a request reach the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientFailures, NoCompleteAnswerFailsTheRequest) {
  struct Case {
    std::string name, raw;
    std::string want_reason;  // part of the transport's reason, when it matters
  } const cases[] = {
      {"malformed head", "garbage\r\n\r\n", ""},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"value\":\"", ""},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"val\r\n", ""},
      {"error status with a cut body", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n{", ""},
      {"closed without answer", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return Reply{c.raw, {}, true}; });
    // Key "a b" shows the failure message carries the escaped path, a%20b.
    auto value = New(server.url(), "t").GetSecret("p", "a b");
    ASSERT_FALSE(value);
    EXPECT_THAT(value.error().message(), StartsWith("request to /v1/projects/p/secrets/a%20b failed: "));
  }
}

// The server is destroyed at the end of the inner scope, so its port no longer answers when the
// request is made.
TEST(ClientFailures, ConnectionRefusedNamesThePath) {
  int port;
  {
    LoopbackServer gone([](const RecordedRequest&) { return Respond(200, "{}"); });
    port = gone.port();
  }
  auto value = New("http://127.0.0.1:" + std::to_string(port), "t").GetSecret("p", "k");
  ASSERT_FALSE(value);
  EXPECT_THAT(value.error().message(), StartsWith("request to /v1/projects/p/secrets/k failed: "));
}

// The reply is held for 25 s; the client's 20-second limit must end the exchange between 19 and 23
// s, the margins allowing for scheduling.
TEST(ClientFailures, AnAnswerAfterTwentySecondsFails) {
  using namespace std::chrono_literals;
  LoopbackServer server([](const RecordedRequest&) {
    return Reply{Respond(200, R"({"value":"late"})").raw, 25s};
  });
  const auto start = std::chrono::steady_clock::now();
  auto value = New(server.url(), "t").GetSecret("p", "k");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(value);
  EXPECT_THAT(value.error().message(), StartsWith("request to /v1/projects/p/secrets/k failed: "));
  EXPECT_GE(elapsed, 19s);
  EXPECT_LT(elapsed, 23s);
}

// With neither Content-Length nor chunking, the body runs to connection close, which counts as a
// whole answer.
TEST(ClientFailures, CloseDelimitedBodyIsComplete) {
  LoopbackServer server([](const RecordedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"value\":\"whole\"}", {}, true};
  });
  auto value = New(server.url(), "t").GetSecret("p", "k");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "whole");
}

// A token call, a one-item batch, a set and a call from a second client all land on connection 0,
// so connections outlive a client and are shared across the process.
TEST(ClientConnections, ReusesOneConnectionForSequentialExchanges) {
  LoopbackServer server([](const RecordedRequest&) { return Respond(200, R"({"value":"v"})"); });
  const Client api = New(server.url(), "t");
  ASSERT_TRUE(IssueToken(server.url(), "r"));
  // A batch of one takes the connection that the single exchange left open.
  ASSERT_TRUE(api.GetSecrets("p", {{"A", "a"}}));
  ASSERT_TRUE(api.SetSecret("p", "a", "v"));
  // A second client of the same process shares the connection too.
  ASSERT_TRUE(New(server.url(), "u").DeleteSecret("p", "a"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const RecordedRequest& r : requests) EXPECT_EQ(r.connection, 0) << r.target;
}

// Keys "key-0" … "key-N" answer after a delay; each answer names its key.
Reply SlowSecret(const RecordedRequest& r, std::chrono::milliseconds delay) {
  // The key is the last path segment, so each value shows which key was requested.
  const std::string key = r.target.substr(r.target.rfind('/') + 1);
  return Reply{Respond(200, R"({"value":"value of )" + key + R"("})").raw, delay};
}

// Names are zero-padded to two digits so that map order by name matches numeric order up to 99,
// e.g. VAR_02 before VAR_10; the first-failure rule depends on that order.
std::map<std::string, std::string> Variables(int count) {
  std::map<std::string, std::string> names_to_keys;
  for (int i = 0; i < count; ++i) {
    names_to_keys.emplace(fmt::format("VAR_{:02}", i), fmt::format("key-{}", i));
  }
  return names_to_keys;
}

// 20 answers held 200 ms each; the 2 s bound leaves room for slow machines while ruling out
// one-after-another fetching.
TEST(ClientGetSecrets, OverlapsOnAtMostEightConnections) {
  using namespace std::chrono_literals;
  LoopbackServer server([](const RecordedRequest& r) { return SlowSecret(r, 200ms); });
  const auto start = std::chrono::steady_clock::now();
  auto values = New(server.url(), "t").GetSecrets("p", Variables(20));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(values) << values.error().message();
  ASSERT_EQ(values->size(), 20u);
  EXPECT_EQ(values->at("VAR_13"), "value of key-13");
  // One after another would take 4 s; three rounds of eight take 0.6 s.
  EXPECT_LT(elapsed, 2s);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 20u) << "one request per pair";
  std::set<int> connections;
  std::set<std::string> targets;
  for (const RecordedRequest& r : requests) {
    // connection is the server's index of the connection that carried the request.
    connections.insert(r.connection);
    targets.insert(r.target);
  }
  EXPECT_EQ(targets.size(), 20u);
  EXPECT_GE(connections.size(), 2u);
  EXPECT_LE(connections.size(), shared::http::kMaxConnectionsPerServer);
}

TEST(ClientGetSecrets, ReportsTheFirstFailingVariableByNameAndStartsNoMore) {
  using namespace std::chrono_literals;
  // VAR_01's key fails late, VAR_02's at once: the message names VAR_01 all the same.
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target.ends_with("/key-1")) {
      return Reply{Respond(404, R"({"error":"late"})").raw, 300ms};
    }
    if (r.target.ends_with("/key-2")) return Respond(403, R"({"error":"at once"})");
    return SlowSecret(r, 300ms);
  });
  auto values = New(server.url(), "t").GetSecrets("p", Variables(30));
  ASSERT_FALSE(values);
  // VAR_01 sorts before VAR_02, so its later failure is the one reported, which needs the requests
  // under way to be waited for.
  EXPECT_EQ(values.error().message(), "fetching key-1 (env: VAR_01): API error 404: late");
  // The first eight were under way when key-2 failed; none started after it.
  EXPECT_EQ(server.requests().size(), shared::http::kMaxConnectionsPerServer);
}

// key-0 is held 25 s and the rest 50 ms; the batch ends when key-0's own limit fires near 20 s,
// and every other request must have arrived within 2 s, so the stuck request held up only its own
// connection.
TEST(ClientGetSecrets, EachRequestHasItsOwnTimeLimitAndHoldsUpNoOther) {
  using namespace std::chrono_literals;
  LoopbackServer server([](const RecordedRequest& r) {
    return SlowSecret(r, r.target.ends_with("/key-0") ? 25s : 50ms);
  });
  const auto start = std::chrono::steady_clock::now();
  auto values = New(server.url(), "t").GetSecrets("p", Variables(30));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(values);
  EXPECT_THAT(values.error().message(),
              StartsWith("fetching key-0 (env: VAR_00): request to /v1/projects/p/secrets/key-0 "
                         "failed: "));
  EXPECT_GE(elapsed, 19s);
  EXPECT_LT(elapsed, 23s);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 30u);
  // The 29 others went out on the seven other connections within a few rounds of 50 ms.
  for (const RecordedRequest& r : requests) EXPECT_LT(r.arrived - start, 2s) << r.target;
}

}  // namespace
}  // namespace tessra::client
