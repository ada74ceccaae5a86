/*
 * Checks the metrics two ways: Metrics on its own, fed chosen answers and rendered, and a running
 * server scraped at /metrics after real requests. Renders are parsed with ParseScrape and compared
 * series by series, so line order does not matter, but every expected series must be present with
 * its value.
 */
#include "server/http/metrics.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "server/http/fakes/fake_api.h"
#include "server/http/fakes/scrape.h"
#include "server/http/fakes/test_client.h"
#include "server/http/server.h"

namespace tessra::server::http {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Samples = std::map<std::string, double>;

// A name that is not in the table fails the test and yields null, which Answered would count as
// reaching no route.
const Route* RouteNamed(std::string_view name) {
  for (const Route& route : AllRoutes()) {
    if (route.name == name) return &route;
  }
  ADD_FAILURE() << "no route " << name;
  return nullptr;
}

// Bucket and Requests build the exact series keys that ParseScrape produces, so expected maps can
// be indexed by them.
std::string Bucket(std::string_view route, std::string_view le) {
  return fmt::format("tessra_server_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}}",
                     route, le);
}

std::string Requests(std::string_view route, std::string_view code) {
  return fmt::format("tessra_server_requests_total{{route=\"{}\",code=\"{}\"}}", route, code);
}

TEST(MetricsTest, CountsAnswersByRouteStatusAndLatency) {
  Metrics metrics;
  struct Answer {
    std::string_view route;  // empty: reached no route
    int status;
    std::chrono::nanoseconds took;
  };
  // The latencies straddle bucket bounds: 100 and 250 µs fall in 0.00025, 251 µs in 0.0005, 3 ms
  // in 0.005, 40 ms in 0.05 and 11 s only in +Inf.
  const Answer answers[] = {
      {"get-secret", 200, microseconds(100)},
      {"get-secret", 200, microseconds(250)},  // on a bound: in that bucket
      {"get-secret", 200, microseconds(251)},
      {"get-secret", 404, milliseconds(3)},
      {"put-secret", 204, milliseconds(40)},
      {"put-secret", 503, std::chrono::seconds(11)},  // past every bound but +Inf
      {"", 404, microseconds(10)},
      {"", 405, microseconds(10)},
      {"healthz", 418, microseconds(10)},  // a status outside the fixed set
  };
  for (const Answer& a : answers) {
    metrics.Answered(a.route.empty() ? nullptr : RouteNamed(a.route), a.status, a.took);
  }
  // Three opens and one close leave the gauge at 2; the service counts pass straight through to
  // their own series.
  metrics.ConnectionOpened();
  metrics.ConnectionOpened();
  metrics.ConnectionOpened();
  metrics.ConnectionClosed();

  const std::string text = metrics.Render({.storageErrors = 7, .auditErrors = 3});
  const Samples samples = fakes::ParseScrape(text);
  Samples expected = {
      {Requests("get-secret", "200"), 3},
      {Requests("get-secret", "404"), 1},
      {Requests("put-secret", "204"), 1},
      {Requests("put-secret", "503"), 1},
      {Requests("unknown", "404"), 1},
      {Requests("unknown", "405"), 1},
      {Requests("healthz", "other"), 1},
      {"tessra_server_open_connections", 2},
      {"tessra_server_storage_errors_total", 7},
      {"tessra_server_audit_errors_total", 3},
  };
  // Buckets are cumulative: the +Inf one holds every answer.
  const std::pair<std::string_view, std::vector<std::pair<std::string_view, double>>> buckets[] = {
      {"get-secret",
       {{"0.00025", 2}, {"0.0005", 3}, {"0.001", 3}, {"0.0025", 3}, {"0.005", 4}, {"+Inf", 4}}},
      {"put-secret", {{"0.025", 0}, {"0.05", 1}, {"10", 1}, {"+Inf", 2}}},
      {"unknown", {{"0.00025", 2}, {"+Inf", 2}}},
      {"healthz", {{"0.00025", 1}, {"+Inf", 1}}},
  };
  // Each listed bucket joins the expected map, along with the route's _count, which equals its
  // +Inf bucket; unlisted buckets are left unchecked.
  for (const auto& [route, bounds] : buckets) {
    for (const auto& [le, count] : bounds) expected[Bucket(route, le)] = count;
    expected[fmt::format("tessra_server_request_duration_seconds_count{{route=\"{}\"}}", route)] =
        bounds.back().second;
  }
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(samples.contains(series)) << series << "\n" << text;
    EXPECT_EQ(samples.at(series), value) << series;
  }
  // The seconds taken, added up.
  EXPECT_DOUBLE_EQ(samples.at("tessra_server_request_duration_seconds_sum{route=\"put-secret\"}"),
                   11.04);
  // For get-secret, 100 + 250 + 251 µs + 3 ms gives 0.003601 s; for put-secret above, 40 ms + 11 s
  // gives 11.04 s.
  EXPECT_DOUBLE_EQ(samples.at("tessra_server_request_duration_seconds_sum{route=\"get-secret\"}"),
                   0.003601);
  // Routes that answered nothing show no series.
  for (const auto& [series, value] : samples) {
    // Only request counts and _count lines are checked for extras; any route with answers emits a
    // _count line, so an unexpected route is caught there.
    if (series.starts_with("tessra_server_requests_total") ||
        series.find("_count{") != std::string::npos) {
      EXPECT_TRUE(expected.contains(series)) << "unexpected " << series << " " << value;
    }
  }
  // Every line of the render must parse.
  EXPECT_EQ(text.find("malformed"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tessra_server_request_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE tessra_server_open_connections gauge\n"), std::string::npos);
}

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Metrics metrics;
  const Route* route = RouteNamed("get-secret");
  std::vector<std::thread> threads;
  // Four threads each adding 10,000 answers must total 40,000 in both the code counter and the
  // +Inf bucket, showing that the relaxed adds lose nothing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) metrics.Answered(route, 200, microseconds(1));
    });
  }
  for (auto& thread : threads) thread.join();
  const Samples samples = fakes::ParseScrape(metrics.Render({}));
  EXPECT_EQ(samples.at(Requests("get-secret", "200")), 40'000);
  EXPECT_EQ(samples.at(Bucket("get-secret", "+Inf")), 40'000);
}

// The server's own answer at /metrics: every answer counted wherever it is decided, the
// service's counts, and the connections open.
TEST(MetricsServerTest, ServesTheCountsOfWhatItAnswered) {
  fakes::FakeApi api;
  api.SetCounts({.storageErrors = 5, .auditErrors = 2});
  ServerOptions options;
  // The 16-byte body limit makes the second PUT, whose body is longer, draw 413.
  options.maxBodyBytes = 16;
  auto started = HttpServer::Start(options, api);
  ASSERT_TRUE(started) << started.error().message();
  const uint16_t port = (*started)->Port();
  // Each request carries a bearer the fake service accepts, and each runs on its own connection.
  auto ask = [&](std::string_view method, std::string_view path, std::string_view body = {}) {
    return fakes::Exchange(port, fakes::TestClient::Request(method, path, body,
                                                            "Authorization: Bearer at_x\r\n"));
  };

  EXPECT_EQ(ask("GET", "/v1/projects/p/secrets/k")->status, 200);
  // The fake answers the key "missing" with 404, which is counted under get-secret because the
  // request reached that route.
  EXPECT_EQ(ask("GET", "/v1/projects/p/secrets/missing")->status, 404);
  EXPECT_EQ(ask("PUT", "/v1/projects/p/secrets/k", R"({"value":"v"})")->status, 204);
  EXPECT_EQ(ask("PUT", "/v1/projects/p/secrets/k", R"({"value":"longer than sixteen"})")->status,
            413);  // refused before the body is read
  // An unknown path and a wrong method on /metrics are both counted under "unknown".
  EXPECT_EQ(ask("GET", "/nowhere")->status, 404);
  EXPECT_EQ(ask("POST", "/metrics")->status, 405);
  // This connection is kept open after its answer, so the gauge has one known open connection
  // besides the scrape's own.
  auto held = fakes::TestClient::Connect("127.0.0.1", port);
  ASSERT_TRUE(held->Send(fakes::TestClient::Request("GET", "/healthz")));
  ASSERT_EQ(held->Read()->status, 200);

  auto scraped = ask("GET", "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->headers["content-type"], Metrics::kContentType);
  Samples samples = fakes::ParseScrape(scraped->body);
  const std::pair<std::string, double> expected[] = {
      {Requests("get-secret", "200"), 1},
      {Requests("get-secret", "404"), 1},
      {Requests("put-secret", "204"), 1},
      {Requests("put-secret", "413"), 1},
      {Requests("unknown", "404"), 1},
      {Requests("unknown", "405"), 1},
      {Requests("healthz", "200"), 1},
      {"tessra_server_storage_errors_total", 5},
      {"tessra_server_audit_errors_total", 2},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(samples[series], value) << series;
  // The held connection and the scrape's own; the earlier ones may still be closing.
  EXPECT_GE(samples["tessra_server_open_connections"], 2);
  // The scrape's own answer is not yet in the text it serves; the next scrape shows it, once.
  EXPECT_EQ(samples.count(Requests("metrics", "200")), 0u) << "counted once it is answered";
  EXPECT_EQ(fakes::ParseScrape(ask("GET", "/metrics")->body)[Requests("metrics", "200")], 1);
}

// An answer held back (--latency) is timed when it is sent: that is what its client waited.
TEST(MetricsServerTest, TimesAnAnswerHeldBackUntilItIsSent) {
  fakes::FakeApi api;
  ServerOptions options;
  // The 30 ms hold puts the answer past the 0.025 s bound, so that bucket stays at 0 while +Inf
  // counts it.
  options.latency = milliseconds(30);
  auto started = HttpServer::Start(options, api);
  ASSERT_TRUE(started) << started.error().message();
  const uint16_t port = (*started)->Port();
  auto ask = [&](std::string_view path) {
    return fakes::Exchange(port, fakes::TestClient::Request("GET", path, {},
                                                            "Authorization: Bearer at_x\r\n"));
  };
  ASSERT_EQ(ask("/v1/projects/p/secrets/k")->status, 200);
  Samples samples = fakes::ParseScrape(ask("/metrics")->body);
  EXPECT_EQ(samples[Bucket("get-secret", "0.025")], 0);
  EXPECT_EQ(samples[Bucket("get-secret", "+Inf")], 1);
}

}  // namespace
}  // namespace tessra::server::http
