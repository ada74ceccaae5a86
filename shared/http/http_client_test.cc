/*
 * Tests HttpClient against FakeTransport, which answers each Send from a scripted queue and
 * records the request and time limit it was given. Because of that record, every test can inspect
 * the exact hops a chain produced. Exchange sends one POST with a bearer token and a JSON body
 * through a client with a 20-second limit and no environment. The cases cover how the redirect
 * status decides method and body, which answers end a chain, when Authorization and Referer
 * follow, where odd Location values really lead, the ten-request cap, the shrinking time limit,
 * the proxy and CA file per hop, and a batch.
 */
#include "shared/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "shared/http/fakes/transfer_target.h"

namespace tessra::shared::http {
namespace {

using namespace std::chrono_literals;

// Answers from a script and records each request with the time it was given.
class FakeTransport : public HttpTransport {
 public:
  explicit FakeTransport(std::deque<HttpResponse> answers) : answers_(std::move(answers)) {}
  Result<HttpResponse> Send(const HttpRequest& request,
                            std::chrono::milliseconds timeout) override {
    sent.push_back(request);
    timeouts.push_back(timeout);
    // An empty script fails the request; the batch test relies on this to make its second exchange
    // fail.
    if (answers_.empty()) return Fail("no more answers");
    // Copied before popping, because the front reference dies with pop_front.
    HttpResponse answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::vector<HttpRequest> sent;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::deque<HttpResponse> answers_;
};

// A redirect answer has an empty body, so a result body of "done" shows that the final Ok was
// reached.
HttpResponse Redirect(long status, std::string location) { return {status, location, ""}; }
HttpResponse Ok() { return {200, "", "done"}; }

// Every variable reads as unset, so ProxyFor always answers with a direct connection.
const char* NoEnv(const char*) { return nullptr; }

bool HasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.first == name) return true;
  }
  return false;
}

// Returns the first matching header's value, or "" when there is none.
std::string HeaderValue(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.first == name) return header.second;
  }
  return "";
}

// The headers give tests a way to see which of Authorization and Content-Type each hop still
// carries.
Result<HttpResponse> Exchange(FakeTransport& transport, std::string_view url, std::string method = "POST",
                         std::optional<std::string> body = "{}") {
  const HttpClient http(&transport, 20s, &NoEnv);
  const Headers headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  return http.Do({std::move(method), *ParseUrl(url), headers, std::move(body)});
}

TEST(HttpClientRedirects, MethodAndBodyPerStatus) {
  struct Case {
    long status;
    std::string method, want_method;
    bool body_kept;
  } const cases[] = {
      {301, "POST", "GET", false}, {302, "PUT", "GET", false},   {303, "DELETE", "GET", false},
      {302, "GET", "GET", false},  {307, "PUT", "PUT", true},    {308, "POST", "POST", true},
  };
  // 301, 302 and 303 turn any method into a GET without a body, while 307 and 308 keep both.
  // Content-Type and a Referer of the first URL are still sent in every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeTransport transport({Redirect(c.status, "/next"), Ok()});
    auto response = Exchange(transport, "http://api.example.com/v1/x", c.method,
                        c.method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "done");
    ASSERT_EQ(transport.sent.size(), 2u);
    const HttpRequest& next = transport.sent[1];
    EXPECT_EQ(next.method, c.want_method);
    // The relative Location resolves against the first URL's origin and replaces the whole path.
    EXPECT_EQ(next.url, "http://api.example.com/next");
    EXPECT_EQ(next.body.has_value(), c.body_kept);
    EXPECT_EQ(HeaderValue(next, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(next, "Referer"), "http://api.example.com/v1/x");
  }
}

TEST(HttpClientRedirects, OtherStatusesAndMissingLocationsEndTheChain) {
  // 300 and 304 are not followed, and neither is a 302 without a Location or a Location on a 404.
  // Each answer comes back as the result after a single request.
  for (const HttpResponse& answer :
       {Redirect(300, "/x"), Redirect(304, "/x"), Redirect(302, ""), HttpResponse{404, "/x", ""}}) {
    FakeTransport transport({answer});
    auto response = Exchange(transport, "http://h/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, answer.status);
    EXPECT_EQ(transport.sent.size(), 1u);
  }
}

TEST(HttpClientRedirects, AuthorizationOnlyWithinTheFirstHostAndNeverDowngraded) {
  struct Case {
    std::string first;
    std::vector<std::string> locations;
    std::vector<bool> want_authorization;  // per follow-up request
  } const cases[] = {
      {"https://api.example.com/", {"https://API.example.com:8443/", "https://eu.api.example.com/"},
       {true, true}},
      {"https://api.example.com/", {"https://example.com/"}, {false}},
      {"https://api.example.com/", {"https://evilapi.example.com/"}, {false}},
      {"https://api.example.com/", {"https://other.org/", "https://api.example.com/"},
       {false, false}},
      {"https://api.example.com/", {"http://api.example.com/", "https://api.example.com/"},
       {false, false}},
      {"http://api.example.com/", {"https://api.example.com/", "http://api.example.com/"},
       {true, false}},
      {"http://[::1]:1/", {"http://[::1]:2/"}, {true}},
  };
  // Authorization follows to the first host on another port and to its subdomains. It does not
  // follow to the parent domain, to a name that merely ends in the same text, or across a step
  // from https to http. Once dropped, it never comes back on a later hop, even one that returns to
  // the first host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::deque<HttpResponse> answers;
    for (const auto& location : c.locations) answers.push_back(Redirect(307, location));
    answers.push_back(Ok());
    FakeTransport transport(answers);
    ASSERT_TRUE(Exchange(transport, c.first));
    ASSERT_EQ(transport.sent.size(), c.locations.size() + 1);
    EXPECT_TRUE(HasHeader(transport.sent[0], "Authorization"));
    for (size_t i = 0; i < c.locations.size(); ++i) {
      EXPECT_EQ(HasHeader(transport.sent[i + 1], "Authorization"), c.want_authorization[i])
          << c.locations[i];
    }
  }
}

// Locations that two URL parsers read differently: the credential follows only where the
// transfer itself connects to the first host or a subdomain of it.
TEST(HttpClientRedirects, OddLocationsKeepTheCredentialOnlyWhereTheTransferGoes) {
  struct Case {
    std::string location, want_host;
    bool want_authorization;
  } const cases[] = {
      {"http://api.example.com\\@evil.example/", "evil.example", false},
      {"http://evil.example\\@api.example.com/", "api.example.com", true},
      {"http://api.example.com:80@evil.example/", "evil.example", false},
      {"http://api.example.com#@evil.example/", "api.example.com", true},
      {"http://evil.example?@api.example.com/", "evil.example", false},
      {"http://%61pi.example.com/", "api.example.com", true},
      {"http://evil%2Eapi.example.com/", "evil.api.example.com", true},
      {"http://api.example.com%2Eevil.example/", "api.example.com.evil.example", false},
      {"//evil.example/x", "evil.example", false},
      {"/\\evil.example/x", "api.example.com", true},
      {"\\\\evil.example/x", "api.example.com", true},
      {"http://API.EXAMPLE.COM./", "api.example.com.", false},
      {"http://[::1%25lo]/", "::1%lo", false},
  };
  // want_host is the host that ReadAsTransfer reads from the sent URL. The credential goes only
  // when that host is api.example.com or one of its subdomains. A trailing dot or a zone-scoped
  // address does not count as a match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    FakeTransport transport({Redirect(307, c.location), Ok()});
    ASSERT_TRUE(Exchange(transport, "http://api.example.com/v1/x"));
    ASSERT_EQ(transport.sent.size(), 2u);
    // Reads the hop's URL with the transfer's own flags, so the check is on the host really
    // connected to, not on HttpClient's own parse.
    auto target = fakes::ReadAsTransfer(transport.sent[1].url);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->host, c.want_host);
    EXPECT_EQ(HasHeader(transport.sent[1], "Authorization"), c.want_authorization);
  }
}

TEST(HttpClientRedirects, RefererIsLeftOutFromHttpsToHttp) {
  FakeTransport transport({Redirect(302, "http://h/plain"), Redirect(302, "https://h/again"), Ok()});
  ASSERT_TRUE(Exchange(transport, "https://user:pw@h/start#frag"));
  ASSERT_EQ(transport.sent.size(), 3u);
  // The first URL has userinfo and a fragment. There is no Referer on the first request or on the
  // https-to-http hop, and the third hop gets only the plain http URL.
  EXPECT_FALSE(HasHeader(transport.sent[0], "Referer"));
  EXPECT_FALSE(HasHeader(transport.sent[1], "Referer"));
  EXPECT_EQ(HeaderValue(transport.sent[2], "Referer"), "http://h/plain");
}

TEST(HttpClientRedirects, BadLocationsFail) {
  struct Case {
    std::string location, want;
  } const cases[] = {
      {"http://h:bad/", "failed to parse Location header \"http://h:bad/\": parse \"http://h:bad/\": invalid port \"bad\" after host"},
      {"ftp://h/file", "unsupported protocol scheme \"ftp\""},
      {"http://u:S3cret@h:bad/",
       "failed to parse Location header \"http://u:xxxxx@h:bad/\": "
       "parse \"http://u:xxxxx@h:bad/\": invalid port \"bad\" after host"},
  };
  // A Location that cannot be parsed, or that names an unsupported scheme such as ftp, fails
  // without a second request. Any password in the Location is shown as xxxxx in the message.
  for (const auto& c : cases) {
    FakeTransport transport({Redirect(302, c.location), Ok()});
    auto response = Exchange(transport, "http://h/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.want);
    EXPECT_EQ(transport.sent.size(), 1u);
  }
}

TEST(HttpClientRedirects, ChainOfTenRequestsAtMost) {
  // Ten redirects with no final answer: following the tenth would take an eleventh request, so the
  // chain stops at ten.
  std::deque<HttpResponse> answers(10, Redirect(302, "/again"));
  FakeTransport transport(answers);
  auto response = Exchange(transport, "http://h/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "stopped after 10 redirects");
  EXPECT_EQ(transport.sent.size(), 10u);
}

TEST(HttpClientTime, EachHopGetsWhatIsLeftOfTheLimit) {
  class SlowTransport : public FakeTransport {
   public:
    using FakeTransport::FakeTransport;
    Result<HttpResponse> Send(const HttpRequest& request,
                              std::chrono::milliseconds timeout) override {
      // Each Send takes 30 ms, so each later hop's limit is at most what is left: 1000 - 30 = 970,
      // then 940.
      std::this_thread::sleep_for(30ms);
      return FakeTransport::Send(request, timeout);
    }
  } transport({Redirect(302, "/a"), Redirect(302, "/b"), Ok()});
  const HttpClient http(&transport, 1000ms, &NoEnv);
  ASSERT_TRUE(http.Do({"GET", *ParseUrl("http://h/")}));
  ASSERT_EQ(transport.timeouts.size(), 3u);
  EXPECT_EQ(transport.timeouts[0], 1000ms);
  EXPECT_LE(transport.timeouts[1], 970ms);
  EXPECT_LE(transport.timeouts[2], 940ms);

  // A zero limit fails the exchange with a time-out error instead of sending anything useful.
  const HttpClient spent(&transport, 0ms, &NoEnv);
  auto response = spent.Do({"GET", *ParseUrl("http://h/")});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "time-out of 0 ms exceeded");
}

TEST(HttpClientProxy, ChoosesTheProxyPerHop) {
  FakeTransport transport({Redirect(302, "http://other.example/"), Redirect(302, "http://localhost/"), Ok()});
  // Only HTTP_PROXY is set. The hop to localhost goes direct and the other two go through the
  // proxy.
  const HttpClient http(&transport, 20s, [](const char* name) -> const char* {
    return std::string_view(name) == "HTTP_PROXY" ? "http://proxy:3128" : nullptr;
  });
  ASSERT_TRUE(http.Do({"GET", *ParseUrl("http://api.example/")}));
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0].proxy, "http://proxy:3128");
  EXPECT_EQ(transport.sent[1].proxy, "http://proxy:3128");
  EXPECT_EQ(transport.sent[2].proxy, "");
}

// The trust roots go with every hop, also to another host: they belong to the caller, not to
// the first server.
TEST(HttpClientTls, TheCaFileGoesWithEveryHop) {
  FakeTransport transport({Redirect(302, "https://other.example/"), Ok()});
  const HttpClient http(&transport, 20s, &NoEnv);
  ExchangeRequest request{"GET", *ParseUrl("https://api.example/")};
  request.ca_file = "/etc/ca.pem";
  ASSERT_TRUE(http.Do(std::move(request)));
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[0].ca_file, "/etc/ca.pem");
  EXPECT_EQ(transport.sent[1].ca_file, "/etc/ca.pem");
}

TEST(HttpClientBatch, EachExchangeFollowsItsOwnChainAndAFailureStartsNoMore) {
  // The first exchange is sent elsewhere and then answered; the second fails; the third is never
  // started.
  FakeTransport transport({Redirect(302, "http://other.example/next"), Ok()});
  const HttpClient http(&transport, 20s, &NoEnv);
  std::vector<ExchangeRequest> batch;
  for (const char* path : {"/0", "/1", "/2"}) {
    batch.push_back({"POST", *ParseUrl(std::string("http://api.example") + path),
                     {{"Authorization", "Bearer t"}}, "{}"});
  }
  std::map<size_t, std::string> outcomes;
  // Returning has_value means any failed outcome stops new exchanges from starting.
  http.DoOverlapped(std::move(batch), [&](size_t i, Result<HttpResponse> outcome) {
    outcomes[i] = outcome ? outcome->body : "failed: " + outcome.error().message();
    return outcome.has_value();
  });
  EXPECT_EQ(outcomes, (std::map<size_t, std::string>{{0, "done"}, {1, "failed: no more answers"}}));
  // The sequential default SendOverlapped shows the queue's order: exchange 0's follow-up goes out
  // before exchange 1 starts, and after exchange 1 fails, /2 is never offered.
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[1].url, "http://other.example/next");
  EXPECT_EQ(transport.sent[1].method, "GET");
  EXPECT_FALSE(HasHeader(transport.sent[1], "Authorization"));
  // The credential left the first exchange's chain only.
  EXPECT_EQ(transport.sent[2].url, "http://api.example/1");
  EXPECT_EQ(HeaderValue(transport.sent[2], "Authorization"), "Bearer t");
  EXPECT_FALSE(HasHeader(transport.sent[2], "Referer"));
}

}  // namespace
}  // namespace tessra::shared::http
