// `tessra run` end to end: the project file, the fetch, the child's environment and status.
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/service_fixture.h"

namespace tessra::test_support {
namespace {

class RunCommand : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = unique_project("run");
    Login(project_, CreateProject(project_));
    for (auto [key, value] : {std::pair{"db-url", "postgres://db"}, {"api-key", "k=v\nline2"},
                              {"empty", ""}}) {
      auto o = Tessra({"secret", "set", key, value, "--project", project_});
      ASSERT_EQ(o.status, 0) << o.err;
    }
    token_ = KeyringEntry(project_);
  }

  void WriteProjectFile(const std::string& path, const std::string& secrets) {
    WriteFile(path, "project: " + project_ + "\napiUrl: " + url() + "\nsecrets:\n" + secrets);
  }

  std::string project_;
  std::string token_;
};

TEST_F(RunCommand, ChildSeesInheritedEntriesFirstThenTheSecrets) {
  WriteProjectFile(
      cwd() + "/tessra.yaml",
      "  DATABASE_URL: db-url\n  API_KEY: api-key\n  PRESET: db-url\n  EMPTY: empty\n");
  auto o = Tessra({"run", "--", "/usr/bin/env"}, {{"PRESET", ""}, {"ZZ_LAST", "1"}});
  ASSERT_EQ(o.status, 0) << o.err;
  const size_t preset = o.out.find("\nPRESET=\n");
  const size_t last_inherited = o.out.find("ZZ_LAST=1\n");
  const size_t database = o.out.find("DATABASE_URL=postgres://db\n");
  const size_t api_key = o.out.find("API_KEY=k=v\nline2\n");
  ASSERT_NE(preset, std::string::npos) << "an empty inherited value stays: " << o.out;
  ASSERT_NE(database, std::string::npos) << o.out;
  ASSERT_NE(api_key, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("EMPTY=\n"), std::string::npos);
  EXPECT_LT(last_inherited, database);
  EXPECT_LT(last_inherited, api_key);
  EXPECT_EQ(o.out.find("PRESET=postgres"), std::string::npos);
}

TEST_F(RunCommand, ConfigFlagStandardStreamsAndExitStatus) {
  WriteProjectFile(cwd() + "/elsewhere.yaml", "  DATABASE_URL: db-url\n");
  auto echoed = Tessra({"run", "--config", "elsewhere.yaml", "--", "sh", "-c",
                        "cat; printf '%s' \"$DATABASE_URL\" >&2; exit 3"},
                       {}, std::string("in\0put\n", 7));
  EXPECT_EQ(echoed.status, 3);
  EXPECT_EQ(echoed.out, std::string("in\0put\n", 7));
  EXPECT_EQ(echoed.err, "postgres://db");

  auto killed = Tessra({"run", "--config", "elsewhere.yaml", "--", "sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(killed.status, 255);
  EXPECT_EQ(killed.err, "");

  auto argv0 = Tessra({"run", "--config", "elsewhere.yaml", "--", "sh", "-c", "echo $0"});
  EXPECT_EQ(argv0.out, "/usr/bin/sh\n") << "a PATH hit runs with its full path as argument zero";
}

TEST_F(RunCommand, FailuresInTheirOrder) {
  auto no_file = Tessra({"run", "--", "true"});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_TRUE(no_file.err.starts_with("Error: loading tessra.yaml: ")) << no_file.err;

  WriteProjectFile(cwd() + "/tessra.yaml", "  DATABASE_URL: db-url\n  MISSING: no-such-key\n");
  auto fetch = Tessra({"run", "--", "no-such-command-anywhere"});
  EXPECT_EQ(fetch.status, 1);
  EXPECT_TRUE(fetch.err.starts_with(
      "Error: fetching secrets: fetching no-such-key (env: MISSING): API error 404"))
      << fetch.err;

  WriteProjectFile(cwd() + "/tessra.yaml", "  DATABASE_URL: db-url\n");
  auto not_found = Tessra({"run", "--", "no-such-command-anywhere"});
  EXPECT_EQ(not_found.status, 1);
  EXPECT_TRUE(not_found.err.starts_with("Error: command not found: no-such-command-anywhere\n"))
      << not_found.err;

  auto ok = Tessra({"run", "--", "true"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
}

TEST_F(RunCommand, SecretWithNulByteIsRefusedWithoutStartingTheChild) {
  auto set = Tessra({"secret", "set", "nul", "--project", project_}, {}, std::string("a\0b", 3));
  ASSERT_EQ(set.status, 0) << set.err;
  WriteProjectFile(cwd() + "/tessra.yaml", "  WITH_NUL: nul\n");
  auto o = Tessra({"run", "--", "sh", "-c", "echo started"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("/usr/bin/sh"), std::string::npos) << o.err;
}

TEST_F(RunCommand, SigtermIsForwardedOnceAndASecondIsIgnored) {
  WriteProjectFile(cwd() + "/tessra.yaml", "  DATABASE_URL: db-url\n");
  const std::string marks = cwd() + "/marks";
  // The child counts the SIGTERMs it receives and ends 2 s after the first.
  const std::string script = "n=0; trap 'n=$((n+1)); echo term >> " + marks +
                             "' TERM; echo ready > " + marks + ".ready; "
                             "while [ $n -eq 0 ]; do sleep 0.05; done; sleep 1; exit 7";
  Process tessra({BuiltProgram("tessra"), "run", "--", "sh", "-c", script},
                 {.env = {{"HOME", home()},
                          {"TESSRA_REFRESH_TOKEN", token_},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                  .cwd = cwd()});
  for (int i = 0; i < 200 && ReadFile(marks + ".ready").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ReadFile(marks + ".ready").empty());
  tessra.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tessra.Signal(SIGTERM);
  EXPECT_EQ(tessra.Wait().status, 7);
  EXPECT_EQ(ReadFile(marks), "term\n");
}

}  // namespace
}  // namespace tessra::test_support
