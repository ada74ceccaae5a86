// Malformed requests of every kind, sent as raw bytes to serve and to dev: each gets 400, 404 or
// 405 with a body {"error": "..."} that shows no credential and no value, and none of them
// changes what is stored.
#include <memory>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/tessra_server.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

// The value stored in SetUp. The loop checks that no answer body contains it, and the last read
// must still return it, so no malformed PUT may overwrite or echo it.
constexpr std::string_view kValue = "hunter2-the-stored-value";
// Found only inside malformed request bodies. Seeing it in any answer would mean a refusal echoed
// what the client sent.
constexpr std::string_view kSentValue = "correct-horse-sent-value";

// The parameter is the mode name: "serve" runs on a folder made by init, with an audit log, and
// any other value starts dev. The instantiation below supplies exactly "serve" and "dev".
class MalformedRequestsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test gets a fresh server holding one secret, K, in project bad. This makes the final
  // count of one listed secret exact.
  void SetUp() override {
    if (GetParam() == "serve") {
      const std::string key = dir_.path() + "/root.key";
      // Serve needs the data folder and key that init makes. A failed ASSERT here ends SetUp, and
      // the test body does not run.
      ASSERT_EQ(RunServer({"init", "--data", dir_.path() + "/data", "--root-key-file", key})
                    .status,
                0);
      // The audit log sits in the temporary folder beside the data folder, not inside it.
      server_ = std::make_unique<RunningServer>(std::vector<std::string>{
          "serve", "--data", dir_.path() + "/data", "--root-key-file", key, "--listen",
          "127.0.0.1:0", "--audit-log", dir_.path() + "/audit.log"});
    } else {
      server_ = std::make_unique<RunningServer>(std::vector<std::string>{"dev"});
    }
    // This admin device's token is the bearer in `auth`. Every answer is also searched for it.
    token_ = server_->EnrollDevice("bad", "admin").access_token;
    auto put = server_->Call("PUT", "/v1/projects/bad/secrets/K", token_,
                             nlohmann::json{{"value", kValue}}.dump());
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 204);
  }

  // Members are destroyed in reverse order, so server_ goes before dir_, which holds its data
  // folder.
  TempDir dir_;
  std::unique_ptr<RunningServer> server_;
  std::string token_;
};

TEST_P(MalformedRequestsTest, AreRefusedWithAnErrorObjectAndChangeNothing) {
  // The device token goes to secret and token routes. The admin token goes to routes that take it,
  // such as /v1/projects and setup-key.
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", token_);
  const std::string admin = fmt::format("Authorization: Bearer {}\r\n", kAdminToken);
  auto request = [&](std::string_view method, std::string_view path, std::string_view body,
                     const std::string& headers) {
    return TestClient::Request(method, path, body, headers);
  };
  const std::string secret = "/v1/projects/bad/secrets/K";
  // The value as a JSON string literal, quotes included, so it can sit in a body as a value, an
  // array element or the whole body.
  const std::string sent = fmt::format(R"("{}")", kSentValue);
  // `status` is the expected answer code. `allow` is compared only when `status` is 405, so other
  // cases leave it empty.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string allow = "";
  };
  const Case cases[] = {
      // Bodies.
      {"JSON cut short", request("PUT", secret, R"({"value": ")" + std::string(kSentValue), auth),
       400},
      {"not JSON", request("PUT", secret, std::string(kSentValue), auth), 400},
      {"trailing bytes", request("PUT", secret, "{\"value\":" + sent + "} x", auth), 400},
      {"value of the wrong type", request("PUT", secret, R"({"value": 42})", auth), 400},
      {"value an object", request("PUT", secret, "{\"value\":{\"v\":" + sent + "}}", auth),
       400},
      {"an array", request("PUT", secret, "[" + sent + "]", auth), 400},
      {"a string", request("PUT", secret, sent, auth), 400},
      {"null", request("PUT", secret, "null", auth), 400},
      {"no value", request("PUT", secret, R"({"other": "x"})", auth), 400},
      {"no body", request("PUT", secret, "", auth), 400},
      {"project name of the wrong type", request("POST", "/v1/projects", R"({"name": [1]})", admin),
       400},
      // Shaped like a setup key, so that the body is read: the missing project is found first.
      {"enroll without a project",
       request("POST", "/v1/enroll", "{}",
               fmt::format("Authorization: Bearer sk_{}\r\n", std::string(59, 'A'))),
       400},
      {"setup key of an unknown role",
       request("POST", "/v1/projects/bad/setup-key", R"({"role": "root"})", admin), 400},
      // Paths.
      {"a malformed escape", request("GET", "/v1/projects/bad/secrets/%zz", "", auth), 400},
      {"an escape cut short", request("GET", "/v1/projects/bad/secrets/K%4", "", auth), 400},
      {"an unknown path", request("GET", "/v2/projects", "", auth), 404},
      {"a path too long for its route", request("GET", secret + "/more", "", auth), 404},
      // Methods.
      {"PATCH of a secret", request("PATCH", secret, "", auth), 405, "GET, PUT, DELETE"},
      {"GET of projects", request("GET", "/v1/projects", "", admin), 405, "POST"},
      {"DELETE of healthz", request("DELETE", "/healthz", "", ""), 405, "GET"},
      {"PUT of the token route", request("PUT", "/v1/token", "{}", auth), 405, "POST"},
  };
  // SCOPED_TRACE labels each failure with the case name. An ASSERT here ends the whole test at the
  // first case that got no answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = server_->Send(c.bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // ErrorText accepts only a body that is exactly one object with a string "error". An extra
    // member or a non-JSON page fails here.
    auto error = ErrorText(answer->body);
    ASSERT_TRUE(error) << answer->body;
    EXPECT_FALSE(error->empty());
    // The whole body is searched, not just the error text, for both tokens and both values.
    for (std::string_view hidden : {std::string_view(token_), std::string_view(kAdminToken),
                                    kValue, kSentValue}) {
      EXPECT_EQ(answer->body.find(hidden), std::string::npos) << answer->body;
    }
    // A plain string comparison, so order and spacing matter: "GET, PUT, DELETE" does not match
    // "GET, DELETE, PUT".
    if (c.status == 405) {
      EXPECT_EQ(answer->headers["allow"], c.allow);
    }
  }

  // Request lines and headers that the HTTP library refuses before any code of ours sees the
  // request: it answers with its own fixed page, not a JSON body, and ends the connection. A
  // request line without a path gets no answer at all.
  const Case unreadable[] = {
      {"a request line of garbage", "\x16\x03\x01 garbage garbage\r\n\r\n", 400},
      {"a header without a colon",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nthis is no header\r\n\r\n", 400},
      {"a Content-Length that is no number",
       "PUT " + secret + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: ten\r\n\r\n", 400},
      {"an HTTP version to come", "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n", 505},
      {"a request line without a path", "GET\r\nHost: x\r\n\r\n", 0},
  };
  // Each case uses its own connection with Send and Read rather than one exchange, so the test can
  // tell an answer from none and then see the peer close. A status of 0 marks the case where no
  // answer is expected.
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    auto client = server_->Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.bytes));
    auto answer = client->Read();
    if (c.status == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      // Only the token is searched for, since these answers are the library's fixed page and have
      // no error object.
      EXPECT_EQ(answer->body.find(token_), std::string::npos) << answer->body;
    }
    // Whether answered or not, each of these requests must end with the server closing the
    // connection.
    EXPECT_TRUE(client->ClosedByPeer());
  }

  // Nothing stored changed, nothing was added.
  auto read = server_->Call("GET", secret, token_);
  // The stored value must be the one from SetUp, and the listing must hold only K, so no case
  // added a secret.
  ASSERT_TRUE(read);
  EXPECT_EQ(nlohmann::json::parse(read->body).value("value", ""), kValue);
  auto list = server_->Call("GET", "/v1/projects/bad/secrets", token_);
  ASSERT_TRUE(list);
  EXPECT_EQ(nlohmann::json::parse(list->body).size(), 1u) << list->body;
}

// The name generator returns the parameter itself, so the two runs are named …/serve and …/dev.
INSTANTIATE_TEST_SUITE_P(Modes, MalformedRequestsTest, ::testing::Values("serve", "dev"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tessra::test_support
