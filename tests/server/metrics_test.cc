// GET /metrics of a served folder: after known traffic it counts exactly that traffic by route
// and status, times it, follows the open connections, counts the audit log's failures, and never
// names a project, secret, value or device.
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "server/http/fakes/scrape.h"
#include "shared/wire.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

using server::http::fakes::ParseScrape;
using Samples = std::map<std::string, double>;

// Any failed or non-200 scrape yields an empty map, so a lookup with [] on the result reads 0 for
// every series rather than failing.
Samples Scrape(const RunningServer& server) {
  auto answer = server.Call("GET", "/metrics", "");
  if (!answer || answer->status != 200) return {};
  return ParseScrape(answer->body);
}

// Builds the exact series key the scrape parser produces, route label before code label. The
// doubled braces are fmt escapes for literal ones, so Requests("healthz", 200) gives
// tessra_server_requests_total{route="healthz",code="200"}.
std::string Requests(std::string_view route, int code) {
  return fmt::format("tessra_server_requests_total{{route=\"{}\",code=\"{}\"}}", route, code);
}

// The requests_total series of a scrape.
Samples RequestCounts(const Samples& samples) {
  // Only the request counters are kept, so that comparing with an expected map also fails on any
  // route or code the test did not foresee.
  Samples counts;
  for (const auto& [series, value] : samples) {
    if (series.starts_with("tessra_server_requests_total")) counts[series] = value;
  }
  return counts;
}

// Scrapes until `series` reads `value`; the last reading otherwise.
double AwaitValue(const RunningServer& server, const std::string& series, double value) {
  // Polls every 20 ms for up to 10 s. A scrape that fails reads 0, so waiting for 0 could end
  // early; the callers wait for 4 and 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  double seen = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = Scrape(server)[series];
    if (seen == value) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

TEST(Metrics, CountsKnownTrafficAndNamesNothing) {
  ServedFolder folder;
  auto server = folder.Serve();
  // Distinct markers, so that the scrape body can be searched for each one as a plain substring at
  // the end.
  const std::string project = "metrics-project-7c1e";
  const std::string key = "metrics-key-93ab";
  const std::string value = "metrics-value-5d2f";
  const std::string device = "metrics-device-41b8";

  server->CreateProject(project);
  const std::string setupKey = server->MintSetupKey(project, "admin");
  // Enrolls with a raw call rather than the helper, so the device name is set and later sought in
  // the scrape.
  auto enrolled = server->Call(
      "POST", "/v1/enroll", setupKey,
      shared::Encode(shared::EnrollRequest{.Project = project, .DeviceName = device}));
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  const std::string token = server->AccessToken(JsonMember(enrolled->body, "refreshToken"));
  const std::string body = fmt::format(R"({{"value":"{}"}})", value);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(server->Call("PUT", SecretPath(project, key), token, body)->status, 204);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(server->Call("GET", SecretPath(project, key), token)->status, 200);
  }
  ASSERT_EQ(server->Call("GET", SecretPath(project, "absent"), token)->status, 404);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(server->Call("GET", SecretPath(project, key), "at_forged")->status, 401);
  }
  // A project name as the path, and a wrong method on a known path, must both be counted under the
  // route "unknown", so no path text becomes a label.
  ASSERT_EQ(server->Call("GET", "/" + project, "")->status, 404);
  ASSERT_EQ(server->Call("DELETE", "/healthz", "")->status, 405);
  ASSERT_EQ(server->Call("GET", "/healthz", "")->status, 200);

  auto scraped = server->Call("GET", "/metrics", "");
  ASSERT_TRUE(scraped);
  ASSERT_EQ(scraped->status, 200);
  const Samples samples = ParseScrape(scraped->body);
  // The first scrape's own request is absent here; it is counted only after its answer, which the
  // second scrape shows. The get-secret codes add up to 3 + 1 + 2 = 6, the duration count below.
  EXPECT_EQ(RequestCounts(samples), (Samples{
                                        {Requests("create-project", 201), 1},
                                        {Requests("setup-key", 200), 1},
                                        {Requests("enroll", 200), 1},
                                        {Requests("token", 200), 1},
                                        {Requests("put-secret", 204), 2},
                                        {Requests("get-secret", 200), 3},
                                        {Requests("get-secret", 404), 1},
                                        {Requests("get-secret", 401), 2},
                                        {Requests("unknown", 404), 1},
                                        {Requests("unknown", 405), 1},
                                        {Requests("healthz", 200), 1},
                                    }));
  const std::string getSecret = "{route=\"get-secret\"}";
  EXPECT_EQ(samples.at("tessra_server_request_duration_seconds_count" + getSecret), 6);
  EXPECT_EQ(samples.at(
                "tessra_server_request_duration_seconds_bucket{route=\"get-secret\",le=\"+Inf\"}"),
            6);
  EXPECT_GT(samples.at("tessra_server_request_duration_seconds_sum" + getSecret), 0);
  EXPECT_EQ(samples.at("tessra_server_storage_errors_total"), 0);
  EXPECT_EQ(samples.at("tessra_server_audit_errors_total"), 0);
  for (const std::string& name : {project, key, value, device}) {
    EXPECT_EQ(scraped->body.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(scraped->body.find("malformed"), std::string::npos);
  EXPECT_EQ(Scrape(*server)[Requests("metrics", 200)], 1) << "the first scrape, counted";
}

// Uses its own clients, which keep their connections open after each answer, unlike the single
// calls the server helper makes.
TEST(Metrics, FollowsTheOpenConnections) {
  ServedFolder folder;
  auto server = folder.Serve();
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(server->Connect());
    ASSERT_TRUE(held.back()->Send(TestClient::Request("GET", "/healthz")));
    ASSERT_EQ(held.back()->Read()->status, 200);
  }
  // The three held and the scrape's own.
  EXPECT_EQ(AwaitValue(*server, "tessra_server_open_connections", 4), 4);
  // Destroying the clients closes their connections; the server notices asynchronously, so the
  // count is awaited rather than read once.
  held.clear();
  EXPECT_EQ(AwaitValue(*server, "tessra_server_open_connections", 1), 1);
}

TEST(Metrics, CountsAuditLinesThatCannotBeWritten) {
  ServedFolder folder;
  // Every write to /dev/full fails with "no space left", so each audit line the server tries to
  // write counts as an error.
  auto server = folder.Serve({"--audit-log", "/dev/full"});
  auto created = server->Call("POST", "/v1/projects", kAdminToken,
                              shared::Encode(shared::CreateProjectRequest{.Name = "p"}));
  EXPECT_EQ(created->status, 503) << "nothing is created without its audit line";
  EXPECT_EQ(server->Call("GET", SecretPath("p", "k"), "at_forged")->status, 401);

  const Samples samples = Scrape(*server);
  // The creation's begin line, the line of its refusal after it, and the forged token's line.
  EXPECT_EQ(samples.at("tessra_server_audit_errors_total"), 3);
  EXPECT_EQ(samples.at("tessra_server_storage_errors_total"), 0);
  EXPECT_EQ(samples.at(Requests("create-project", 503)), 1);
  EXPECT_EQ(samples.at(Requests("get-secret", 401)), 1);
}

}  // namespace
}  // namespace tessra::test_support
