// The audit log: one JSON line per request naming what was done to what, by whom, with which
// outcome, from where; a request that cannot be audited reveals and changes nothing; SIGHUP
// reopens the file after log rotation.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

// Reads the whole log and splits it on newlines, giving one JSON value per line in file order; a
// file ending in a newline yields no empty trailing entry.
std::vector<nlohmann::json> AuditLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(ReadFile(path));
  for (std::string line; std::getline(text, line);) {
    // With exceptions off, a malformed line becomes a discarded value instead of throwing, so it
    // fails the is_object check below with the line in the trace.
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

TEST(Audit, ReadsHaveOneLineAndChangesABeginAndADone) {
  ServedFolder folder;
  // A log of its own: the data folder's default one has the maintenance commands' lines too.
  const std::string log = folder.path("api-audit.log");
  auto server = folder.Serve({"--audit-log", log});
  const std::string key = server->CreateProject("aud");
  // The minted key itself is unused; only its setup-key begin and done lines are checked.
  server->MintSetupKey("aud", "readonly");
  // The enroll begin line has an empty actor because the device does not exist yet; its done line
  // names the new device id.
  auto enrolled = server->Call("POST", "/v1/enroll", key, R"({"project":"aud","deviceName":"d"})");
  const std::string device = JsonMember(enrolled->body, "deviceId");
  const std::string refresh = JsonMember(enrolled->body, "refreshToken");
  ASSERT_FALSE(device.empty()) << enrolled->body;
  // Exchanging the refresh token produces the single token done line, which has no begin.
  const std::string access = server->AccessToken(refresh);
  server->Call("PUT", SecretPath("aud", "s"), access, R"({"value":"v"})");
  server->Call("GET", SecretPath("aud", "s"), access);
  server->Call("GET", SecretPath("aud"), access);
  server->Call("GET", SecretPath("aud", "missing"), access);
  server->Call("DELETE", SecretPath("aud", "s"), access);
  // A bad bearer is refused with 401 and the line carries no actor.
  server->Call("GET", SecretPath("aud", "s"), "not-a-token");
  // The admin token is recognised (actor admin) but refused on a secret path with 403.
  server->Call("GET", SecretPath("aud", "s"), kAdminToken);
  // An unmatched route is logged as action unknown, with no project.
  server->Call("GET", "/v1/nothing-here", access);
  server->Call("POST", "/v1/revoke", refresh);

  // A change has a begin line (no status yet) and a done line; a read or a refusal one done
  // line. Status 0 below: none.
  struct Expected {
    const char* action;
    const char* phase;
    const char* project;
    // A std::string rather than a pointer, since the device id is known only at run time.
    std::string actor;
    const char* secret;
    int status;
  };
  // Rows are compared to log lines by index, so they must follow the order of the sequential calls
  // above.
  const Expected expected[] = {
      {"create-project", "begin", "aud", "admin", "", 0},
      {"create-project", "done", "aud", "admin", "", 201},
      {"setup-key", "begin", "aud", "admin", "", 0},
      {"setup-key", "done", "aud", "admin", "", 200},
      {"enroll", "begin", "aud", "", "", 0},
      {"enroll", "done", "aud", device, "", 200},
      {"token", "done", "aud", device, "", 200},
      {"put-secret", "begin", "aud", device, "s", 0},
      {"put-secret", "done", "aud", device, "s", 204},
      {"get-secret", "done", "aud", device, "s", 200},
      {"list-secrets", "done", "aud", device, "", 200},
      {"get-secret", "done", "aud", device, "missing", 404},
      {"delete-secret", "begin", "aud", device, "s", 0},
      {"delete-secret", "done", "aud", device, "s", 204},
      {"get-secret", "done", "aud", "", "s", 401},
      {"get-secret", "done", "aud", "admin", "s", 403},
      {"unknown", "done", "", "", "", 404},
      {"revoke", "begin", "aud", device, "", 0},
      {"revoke", "done", "aud", device, "", 204},
  };
  const auto lines = AuditLines(log);
  // Comparing the counts first keeps the index loop from running past either array.
  ASSERT_EQ(lines.size(), std::size(expected)) << ReadFile(log);
  std::map<std::string, std::vector<std::string>> phasesById;
  for (size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::json& line = lines[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(line.dump());
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line.value("action", ""), e.action);
    EXPECT_EQ(line.value("phase", ""), e.phase);
    EXPECT_EQ(line.value("project", ""), e.project);
    EXPECT_EQ(line.value("actor", ""), e.actor);
    EXPECT_EQ(line.value("secret", ""), e.secret);
    EXPECT_EQ(line.value("status", 0), e.status);
    // value() reads 0 for an absent status, so this separately checks that status is missing
    // exactly on begin lines.
    EXPECT_EQ(line.contains("status"), e.status != 0);
    EXPECT_EQ(line.value("remote", ""), "127.0.0.1");
    EXPECT_TRUE(std::regex_match(line.value("id", ""), std::regex("[0-9a-z]{16}")));
    EXPECT_TRUE(std::regex_match(line.value("time", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // Phases are grouped per id in file order, so a change must show begin before done.
    phasesById[line.value("id", "")].push_back(e.phase);
  }
  // Each request's lines, and only they, share its id.
  size_t changes = 0;
  for (const auto& [id, phases] : phasesById) {
    if (phases.size() == 2) ++changes;
    EXPECT_TRUE(phases == std::vector<std::string>{"done"} ||
                phases == (std::vector<std::string>{"begin", "done"}))
        << id;
  }
  // Six changes each have a begin line: create-project, setup-key, enroll, put-secret,
  // delete-secret and revoke.
  EXPECT_EQ(changes, 6u);
}

TEST(Audit, LinesOfConcurrentRequestsPairUpByTheirId) {
  ServedFolder folder;
  const std::string log = folder.path("api-audit.log");
  auto server = folder.Serve({"--audit-log", log});
  const std::string token = server->EnrollDevice("par", "admin").access_token;
  // Lines written during enrollment are counted so that only the threads' lines are checked.
  const size_t before = AuditLines(log).size();

  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each name is unique, for example t2-7, so each secret is written once and read once.
        const std::string name = fmt::format("t{}-{}", t, i);
        server->Call("PUT", SecretPath("par", name), token, R"({"value":"v"})");
        server->Call("GET", SecretPath("par", name), token);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Whatever order the lines came in, each id has a begin and a done for one PUT, or a done
  // alone for one GET, naming the same secret.
  std::map<std::string, std::vector<nlohmann::json>> byId;
  const auto lines = AuditLines(log);
  // Each iteration logs three lines (PUT begin, PUT done, GET done): 3 × 4 × 25 = 300.
  ASSERT_EQ(lines.size(), before + 3 * kThreads * kEach);
  for (size_t i = before; i < lines.size(); ++i) byId[lines[i].value("id", "")].push_back(lines[i]);
  // Two ids per iteration, one for the PUT and one for the GET: 200.
  ASSERT_EQ(byId.size(), size_t{2 * kThreads * kEach});
  std::set<std::string> written, read;
  for (const auto& [id, mine] : byId) {
    SCOPED_TRACE(id);
    // front() is the id's first line in file order, so a PUT's begin line leads.
    if (mine.front().value("action", "") == "put-secret") {
      ASSERT_EQ(mine.size(), 2u);
      EXPECT_EQ(mine[0].value("phase", ""), "begin");
      EXPECT_EQ(mine[1].value("phase", ""), "done");
      EXPECT_EQ(mine[1].value("status", 0), 204);
      EXPECT_EQ(mine[0].value("secret", ""), mine[1].value("secret", ""));
      written.insert(mine[0].value("secret", ""));
    } else {
      ASSERT_EQ(mine.size(), 1u);
      EXPECT_EQ(mine[0].value("action", ""), "get-secret");
      EXPECT_EQ(mine[0].value("status", 0), 200);
      read.insert(mine[0].value("secret", ""));
    }
  }
  EXPECT_EQ(written.size(), size_t{kThreads * kEach});
  // Every GET named a secret that some PUT wrote, and the reverse: 100 names in each set.
  EXPECT_EQ(read, written);
}

TEST(Audit, WhatCannotBeAuditedIsNeitherRevealedNorDone) {
  ServedFolder folder;
  // The value is random, so finding it in any answer or in server output can only mean a leak.
  const std::string value = "audited-value-" + RandomHex(16);
  std::string token;
  {
    auto server = folder.Serve();
    token = server->EnrollDevice("full", "admin").access_token;
    ASSERT_EQ(server->Call("PUT", SecretPath("full", "s"), token,
                           "{\"value\":\"" + value + "\"}")->status, 204);
    // Stopped so that the next server opens the same folder alone.
    server->Stop();
  }
  {
    // Every write to /dev/full fails with ENOSPC, as on a full file system.
    auto server = folder.Serve({"--audit-log", "/dev/full"});
    struct Case {
      const char* method;
      std::string path, bearer, body;
    };
    const Case cases[] = {
        {"GET", SecretPath("full", "s"), token, ""},
        {"GET", SecretPath("full"), token, ""},
        {"PUT", SecretPath("full", "s"), token, R"({"value":"overwritten"})"},
        {"PUT", SecretPath("full", "new"), token, R"({"value":"new"})"},
        {"DELETE", SecretPath("full", "s"), token, ""},
        {"POST", "/v1/projects", kAdminToken, R"({"name":"unaudited"})"},
        {"POST", "/v1/projects/full/setup-key", token, R"({"role":"readonly"})"},
    };
    for (const Case& c : cases) {
      auto answer = server->Call(c.method, c.path, c.bearer, c.body);
      ASSERT_TRUE(answer);
      // Every case is refused with 503 and an error member, whether it reads or changes data.
      EXPECT_EQ(answer->status, 503) << c.method << " " << c.path << ": " << answer->body;
      EXPECT_FALSE(JsonMember(answer->body, "error").empty()) << answer->body;
      EXPECT_EQ(answer->body.find(value), std::string::npos);
      EXPECT_EQ(answer->body.find("setupKey"), std::string::npos);
    }
    // The server's stdout and stderr must not carry the value either.
    Outcome stopped = server->Stop();
    EXPECT_EQ(stopped.out.find(value), std::string::npos);
    EXPECT_EQ(stopped.err.find(value), std::string::npos);
  }
  auto server = folder.Serve();
  // The refused overwrite and delete left the original value in place.
  EXPECT_EQ(JsonMember(server->Call("GET", SecretPath("full", "s"), token)->body, "value"), value);
  EXPECT_EQ(server->Call("GET", SecretPath("full", "new"), token)->status, 404);
  // Creating the project now succeeds, so no project of that name exists yet.
  EXPECT_NO_THROW(server->CreateProject("unaudited")) << "the refused creation made nothing";
}

TEST(Audit, SighupReopensTheLogAfterARename) {
  ServedFolder folder;
  const std::string log = folder.path("audit.log");
  auto server = folder.Serve({"--audit-log", log});
  const std::string token = server->EnrollDevice("hup", "admin").access_token;
  // This read gives the rotated file a line naming secret before.
  server->Call("GET", SecretPath("hup", "before"), token);
  // After the rename the server still writes through its open descriptor to audit.log.1 until the
  // SIGHUP.
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  server->process().Signal(SIGHUP);
  // The signal is handled asynchronously, so the new file is polled every 5 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat info {};
  while (stat(log.c_str(), &info) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no new log after SIGHUP";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server->Call("GET", SecretPath("hup", "after"), token);

  const std::string rotated = ReadFile(log + ".1");
  const std::string fresh = ReadFile(log);
  EXPECT_NE(rotated.find("\"secret\":\"before\""), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("\"secret\":\"after\""), std::string::npos) << rotated;
  // The new log holds only the line of the request made after the reopen.
  EXPECT_EQ(AuditLines(log).size(), 1u) << fresh;
  EXPECT_NE(fresh.find("\"secret\":\"after\""), std::string::npos) << fresh;
  // Group and other permission bits must all be zero.
  EXPECT_EQ(ModeOf(log) & 077, 0u) << "the new log is the owner's alone";
  // SIGHUP reopens the log without ending the process.
  EXPECT_TRUE(server->process().Running());
}

}  // namespace
}  // namespace tessra::test_support
