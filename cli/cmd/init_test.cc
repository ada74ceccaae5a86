/*
 * Tests RunInit from the outside. Each test runs it in a fresh temporary directory, captures what
 * it prints to standard output and checks the file it leaves behind. The expected texts are
 * written out in full, so any change to key order, quoting or the messages fails them. One test
 * checks the file's size and permission bits under a known umask. The failure tests check that an
 * existing tessra.yaml of any kind, or a link's target, is left untouched and that nothing is
 * printed.
 */
#include "cli/cmd/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace tessra::cmd {
namespace {

constexpr const char* kCreated =
    "Created tessra.yaml \xE2\x80\x94 edit it to map your env vars to Key Vault keys.\n"
    "Commit tessra.yaml to your repo. Never commit actual secret values.\n";
constexpr const char* kEmbedded =
    "Embedded a setupKey for auto-enrollment \xE2\x80\x94 use a write-only key and only in "
    "internal, trusted repos.\n";
// Keys appear sorted with a four-space indent, so API_KEY comes before DATABASE_URL even though
// RunInit lists DATABASE_URL first.
constexpr const char* kSecrets =
    "secrets:\n"
    "    API_KEY: api-key\n"
    "    DATABASE_URL: database-url\n";

using test_support::ReadFile;
using test_support::WriteFile;

// Runs each test in a fresh working directory and restores the old one afterwards.
class RunInitTest : public ::testing::Test {
 protected:

  struct InitRun {
    Result<void> result;
    std::string stdout_text;
  };
  InitRun Run(std::string_view project, std::string_view api_url = "",
              std::string_view setup_key = "") {
    ::testing::internal::CaptureStdout();
    Result<void> result = RunInit(project, api_url, setup_key);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  test_support::TempDir dir_;
  // This member must follow dir_: members are built in declaration order, and this one needs
  // dir_.path().
  test_support::ScopedCwd in_dir_{dir_.path()};
};

TEST_F(RunInitTest, WritesFileAndPrintsNextSteps) {
  // Top-level keys come out sorted (apiUrl, project, secrets, setupKey), empty values are left
  // out, and a value with a leading space is quoted.
  struct {
    const char *project, *api_url, *setup_key;
    std::string file, out;
  } cases[] = {
      {"payments-service", "", "", std::string("project: payments-service\n") + kSecrets, kCreated},
      {"p", "https://secrets.example.com", "sk_w_1",
       std::string("apiUrl: https://secrets.example.com\nproject: p\n") + kSecrets +
           "setupKey: sk_w_1\n",
       std::string(kCreated) + kEmbedded},
      {"p", "", "sk_w_1", std::string("project: p\n") + kSecrets + "setupKey: sk_w_1\n",
       std::string(kCreated) + kEmbedded},
      {"p", "http://localhost:8080", "",
       std::string("apiUrl: http://localhost:8080\nproject: p\n") + kSecrets, kCreated},
      {" payments", "", "", std::string("project: ' payments'\n") + kSecrets, kCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    InitRun o = Run(c.project, c.api_url, c.setup_key);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().message();
    EXPECT_EQ(ReadFile("tessra.yaml"), c.file);
    EXPECT_EQ(o.stdout_text, c.out);
    // Removing the file lets the next case create it again.
    ASSERT_EQ(unlink("tessra.yaml"), 0);
  }
}

// The size is 87 = 26 for "project: payments-service\n" + 9 for "secrets:\n" + 21 + 31 for the two
// secret lines, and the mode is 0644 with umask 027 removed, 0640.
TEST_F(RunInitTest, DefaultFileIs87BytesWithModeLessUmask) {
  const mode_t old = umask(027);
  InitRun o = Run("payments-service");
  umask(old);
  ASSERT_TRUE(o.result.has_value());
  struct stat st;
  ASSERT_EQ(stat("tessra.yaml", &st), 0);
  EXPECT_EQ(st.st_size, 87);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An existing file would fail too, so the message shows that the project check runs first and the
// file stays as it was.
TEST_F(RunInitTest, MissingProjectIsCheckedFirst) {
  WriteFile("tessra.yaml", "keep me");
  InitRun o = Run("", "https://x", "k");
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().message(), "--project is required");
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_EQ(ReadFile("tessra.yaml"), "keep me");
}

TEST_F(RunInitTest, AnythingNamedTessraYamlIsLeftAlone) {
  struct {
    const char* what;
    void (*make)();
  } cases[] = {
      {"empty file", [] { WriteFile("tessra.yaml", ""); }},
      {"directory", [] { ASSERT_EQ(mkdir("tessra.yaml", 0755), 0); }},
      {"dangling symbolic link", [] { ASSERT_EQ(symlink("nowhere/else", "tessra.yaml"), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    struct stat before;
    ASSERT_EQ(lstat("tessra.yaml", &before), 0);
    InitRun o = Run("p");
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().message(), "tessra.yaml already exists");
    EXPECT_EQ(o.stdout_text, "");
    struct stat after;
    ASSERT_EQ(lstat("tessra.yaml", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    // The dangling link's target must not have been created through the link.
    EXPECT_NE(access("nowhere/else", F_OK), 0);
    // rm -rf clears a file, a directory or a link alike before the next case.
    ASSERT_EQ(std::system("rm -rf tessra.yaml"), 0);
  }
}

}  // namespace
}  // namespace tessra::cmd
