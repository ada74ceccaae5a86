/*
 * Tests the routing from the segment list onward: the route and arguments MatchRoute picks or the
 * 404 or 405 it gives instead, what each route asks of storage, how body-reading handlers decode
 * or refuse bodies before the service sees them, and how refusals become statuses. Handlers are
 * called directly against a fresh FakeApi, whose recorded calls show what reached the service.
 */
#include "server/http/routes.h"

#include <gtest/gtest.h>

#include "server/http/fakes/fake_api.h"

namespace tessra::server::http {
namespace {

using Segments = std::vector<std::string>;

TEST(MatchRouteTest, FindsTheRouteAndItsArguments) {
  struct Case {
    std::string_view method;
    Segments segments;
    std::string_view route;  // empty: none
    Segments args;
    std::string_view allow;
  };
  // The cases cover HEAD matched as GET, an escaped slash arriving as the single argument "a/b",
  // and empty and ".." segments taken as ordinary arguments. They also cover Allow in table order,
  // a lower-case method giving 405, and 404 for a wrong prefix, wrong letter case, an extra empty
  // segment or a bare "/".
  const Case cases[] = {
      {"GET", {"healthz"}, "healthz", {}, ""},
      {"HEAD", {"readyz"}, "readyz", {}, ""},
      {"GET", {"metrics"}, "metrics", {}, ""},
      {"POST", {"v1", "enroll"}, "enroll", {}, ""},
      {"POST", {"v1", "token"}, "token", {}, ""},
      {"POST", {"v1", "revoke"}, "revoke", {}, ""},
      {"POST", {"v1", "projects"}, "create-project", {}, ""},
      {"GET", {"v1", "projects", "p", "secrets"}, "list-secrets", {"p"}, ""},
      {"HEAD", {"v1", "projects", "p", "secrets", "k"}, "get-secret", {"p", "k"}, ""},
      {"PUT", {"v1", "projects", "p", "secrets", "a/b"}, "put-secret", {"p", "a/b"}, ""},
      {"DELETE", {"v1", "projects", "", "secrets", ""}, "delete-secret", {"", ""}, ""},
      {"POST", {"v1", "projects", "..", "rotate-key"}, "rotate-key", {".."}, ""},
      {"POST", {"v1", "projects", "p", "setup-key"}, "setup-key", {"p"}, ""},
      // A known path with another method: the methods it takes.
      {"GET", {"v1", "token"}, "", {}, "POST"},
      {"POST", {"v1", "projects", "p", "secrets", "k"}, "", {}, "GET, PUT, DELETE"},
      {"PATCH", {"v1", "projects", "p", "secrets"}, "", {}, "GET"},
      {"get", {"healthz"}, "", {}, "GET"},  // methods are case-sensitive
      {"POST", {"metrics"}, "", {}, "GET"},
      // Unknown paths.
      {"GET", {"v1"}, "", {}, ""},
      {"GET", {"v1", "projects", "p", "secrets", "k", ""}, "", {}, ""},
      {"GET", {"v1", "projects", "p", "Secrets"}, "", {}, ""},
      {"POST", {"v1", "token", ""}, "", {}, ""},
      {"GET", {"v2", "projects", "p", "secrets"}, "", {}, ""},
      {"GET", {""}, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(c.segments));
    RouteMatch match = MatchRoute(c.method, c.segments);
    // An empty expected route name means no route. Allow is checked both on the match and on
    // NoRouteReply's reply, which must be a 405 exactly when Allow is non-empty.
    if (c.route.empty()) {
      EXPECT_EQ(match.route, nullptr);
      EXPECT_EQ(match.allow, c.allow);
      EXPECT_EQ(NoRouteReply(match).status, c.allow.empty() ? 404 : 405);
      EXPECT_EQ(NoRouteReply(match).allow, c.allow);
      continue;
    }
    // ASSERT ends the case before a null route would be dereferenced.
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->name, c.route);
    EXPECT_EQ(match.args, c.args);
  }
}

TEST(MatchRouteTest, KnowsWhatEachRouteAsksOfStorage) {
  // These are parallel arrays: uses[i] names the route requests[i] must reach, so an entry added
  // to one needs one at the same index in the other. The name check catches a drift.
  const std::pair<std::string_view, StorageUse> uses[] = {
      {"healthz", StorageUse::kNone},       {"readyz", StorageUse::kRead},
      {"list-secrets", StorageUse::kRead},  {"get-secret", StorageUse::kRead},
      {"enroll", StorageUse::kWrite},       {"token", StorageUse::kWrite},
      {"revoke", StorageUse::kWrite},       {"create-project", StorageUse::kWrite},
      {"put-secret", StorageUse::kWrite},   {"delete-secret", StorageUse::kWrite},
      {"rotate-key", StorageUse::kWrite},   {"setup-key", StorageUse::kWrite},
  };
  const std::pair<std::string_view, Segments> requests[] = {
      {"GET", {"healthz"}},
      {"GET", {"readyz"}},
      {"GET", {"v1", "projects", "p", "secrets"}},
      {"GET", {"v1", "projects", "p", "secrets", "k"}},
      {"POST", {"v1", "enroll"}},
      {"POST", {"v1", "token"}},
      {"POST", {"v1", "revoke"}},
      {"POST", {"v1", "projects"}},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}},
      {"DELETE", {"v1", "projects", "p", "secrets", "k"}},
      {"POST", {"v1", "projects", "p", "rotate-key"}},
      {"POST", {"v1", "projects", "p", "setup-key"}},
  };
  for (size_t i = 0; i < std::size(requests); ++i) {
    RouteMatch match = MatchRoute(requests[i].first, requests[i].second);
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->name, uses[i].first);
    EXPECT_EQ(match.route->storage, uses[i].second) << uses[i].first;
  }
}

// What a route's handler answers for a body, and what reached the service.
struct BodyCase {
  std::string_view method;
  Segments segments;
  std::string_view body;
  int status;
  std::string_view answer;  // the whole body, or the start of an error text
  std::string_view detail;  // the field handed to the service; "-" when it is not called
};

TEST(RouteBodiesTest, DecodesRequestsAndRefusesMalformedOnes) {
  // Enroll's empty body is invalid JSON while setup-key's stands for {}, and a required key with a
  // null value passes. An upper-case key passes the required-key check, while wrong types, text
  // after the object and non-object bodies are 400s. A service refusal keeps its own status (409),
  // and token ignores any body.
  const BodyCase cases[] = {
      {"POST", {"v1", "enroll"}, R"({"project":"p","deviceName":"laptop"})", 200,
       R"({"refreshToken":"refresh","deviceId":"device-1","project":"p","role":"admin"})",
       "laptop"},
      {"POST", {"v1", "enroll"}, R"({"PROJECT":"p"})", 200, "", ""},  // key case is lenient
      {"POST", {"v1", "enroll"}, R"({"deviceName":"x"})", 400,
       R"({"error":"\"project\" is required"})", "-"},
      {"POST", {"v1", "enroll"}, "", 400, "request body: invalid JSON", "-"},
      {"POST", {"v1", "projects"}, R"({"name":"demo"})", 201,
       R"({"project":"demo","setupKey":"setup-key"})", "demo"},
      {"POST", {"v1", "projects"}, R"({"name":"taken"})", 409, R"({"error":"project exists"})",
       "taken"},
      {"POST", {"v1", "projects"}, R"({"name":7})", 400, "request body: value of", "-"},
      {"POST", {"v1", "projects"}, R"(["name"])", 400, "request body must be a JSON object",
       "-"},
      {"POST", {"v1", "projects"}, R"("demo")", 400, "request body must be a JSON object", "-"},
      {"POST", {"v1", "projects"}, R"({"name":"a"} x)", 400, "request body: invalid JSON", "-"},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}, R"({"value":"s3cret"})", 204, "",
       "s3cret"},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}, R"({"value":""})", 204, "", ""},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}, R"({"value":null})", 204, "", ""},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}, R"({})", 400,
       R"({"error":"\"value\" is required"})", "-"},
      {"PUT", {"v1", "projects", "p", "secrets", "k"}, R"({"value":{}})", 400,
       "request body: value of", "-"},
      {"POST", {"v1", "projects", "p", "setup-key"}, "", 200,
       R"({"project":"p","setupKey":"minted","role":"admin"})", ""},
      {"POST", {"v1", "projects", "p", "setup-key"}, R"({"role":"readonly"})", 200,
       R"({"project":"p","setupKey":"minted","role":"readonly"})", "readonly"},
      {"POST", {"v1", "projects", "p", "setup-key"}, "null", 400,
       "request body must be a JSON object", "-"},
      {"POST", {"v1", "token"}, "ignored", 200,
       R"({"accessToken":"access","expiresAt":"2030-01-01T00:00:00Z","role":"admin"})", ""},
      {"GET", {"v1", "projects", "p", "secrets"}, "", 200,
       R"([{"key":"a","updatedAt":"2030-01-01T00:00:00Z"},{"key":"b"}])", ""},
      {"GET", {"v1", "projects", "p", "secrets", "missing"}, "", 404, R"({"error":"no secret"})",
       ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(c.segments) + " " +
                 std::string(c.body));
    // A new fake per case, so Calls() holds only this case's calls.
    fakes::FakeApi api;
    RouteMatch match = MatchRoute(c.method, c.segments);
    ASSERT_NE(match.route, nullptr);
    service::Caller caller{"token", "192.0.2.1"};
    // The handler is called directly with MatchRoute's arguments, skipping the server.
    Reply reply = match.route->handle(api, caller, match.args, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Below 300 the body is compared whole, and only when an answer is given. An empty answer
    // leaves bodies such as the upper-case enroll reply unchecked.
    if (c.status < 300) {
      if (!c.answer.empty()) {
        EXPECT_EQ(reply.body, c.answer);
      }
    } else {
      // An answer starting with "{" is a prefix of the whole body. Any other answer is the start
      // of the error message, so {"error":" is put in front of it for the prefix check.
      EXPECT_TRUE(reply.body.starts_with(c.answer.starts_with("{")
                                             ? std::string(c.answer)
                                             : "{\"error\":\"" + std::string(c.answer)))
          << reply.body;
    }
    auto calls = api.Calls();
    // "-" means the handler refused before calling the service.
    if (c.detail == "-") {
      EXPECT_TRUE(calls.empty());
    } else {
      // Exactly one service call is made, carrying the decoded field, and the caller's bearer and
      // address pass through unchanged.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].detail, c.detail);
      EXPECT_EQ(calls[0].bearer, "token");
      EXPECT_EQ(calls[0].address, "192.0.2.1");
    }
  }
}

TEST(RouteRepliesTest, MapsRefusalsToStatuses) {
  using Kind = service::Refusal::Kind;
  // Each refusal kind maps to one status, and its message becomes the error body.
  EXPECT_EQ(RefusalReply({Kind::kBadRequest, "x"}).status, 400);
  EXPECT_EQ(RefusalReply({Kind::kUnauthorized, "x"}).status, 401);
  EXPECT_EQ(RefusalReply({Kind::kForbidden, "x"}).status, 403);
  EXPECT_EQ(RefusalReply({Kind::kNotFound, "x"}).status, 404);
  EXPECT_EQ(RefusalReply({Kind::kConflict, "x"}).status, 409);
  EXPECT_EQ(RefusalReply({Kind::kTooManyRequests, "x"}).status, 429);
  EXPECT_EQ(RefusalReply({Kind::kUnavailable, "x"}).status, 503);
  // A given retryAfter is kept as it is.
  Reply locked = RefusalReply({Kind::kTooManyRequests, "slow down", std::chrono::seconds(30)});
  EXPECT_EQ(locked.retryAfter, std::chrono::seconds(30));
  EXPECT_EQ(locked.body, R"({"error":"slow down"})");
  // Without one, a 429 is still given one second, the floor RefusalReply applies. Other kinds keep
  // zero, so no Retry-After header goes out.
  EXPECT_EQ(RefusalReply({Kind::kTooManyRequests, "x"}).retryAfter, std::chrono::seconds(1));
  EXPECT_EQ(RefusalReply({Kind::kForbidden, "x"}).retryAfter, std::chrono::seconds(0));
}

}  // namespace
}  // namespace tessra::server::http
