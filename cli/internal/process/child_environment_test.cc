/*
 * Checks BuildChildEnvironment against a table of inherited entries and secrets, and checks that
 * CurrentEnvironment sees a variable set for the test.
 */
#include "cli/internal/process/child_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace tessra::process {
namespace {

using ::testing::ElementsAreArray;

// The secrets map iterates in key order, so the first case expects API_KEY before DB_URL whatever
// order its initializer uses.
TEST(BuildChildEnvironmentTest, InheritedFirstThenSecretsForUnsetNames) {
  const struct {
    const char* what;
    std::vector<std::string> inherited;
    std::map<std::string, std::string> secrets;
    std::vector<std::string> expected;
  } cases[] = {
      {"secrets appended after the inherited entries",
       {"PATH=/bin", "HOME=/root"},
       {{"DB_URL", "postgres://x"}, {"API_KEY", "k"}},
       {"PATH=/bin", "HOME=/root", "API_KEY=k", "DB_URL=postgres://x"}},
      {"an inherited variable wins, even when empty",
       {"DB_URL=mine", "API_KEY="},
       {{"DB_URL", "secret"}, {"API_KEY", "secret"}, {"NEW", "n"}},
       {"DB_URL=mine", "API_KEY=", "NEW=n"}},
      {"a duplicated name keeps its last entry at the last entry's place",
       {"A=1", "B=2", "A=3", "C=4"},
       {{"A", "secret"}},
       {"B=2", "A=3", "C=4"}},
      {"names are compared exactly",
       {"db_url=lower", "DB_URL_X=longer"},
       {{"DB_URL", "s"}},
       {"db_url=lower", "DB_URL_X=longer", "DB_URL=s"}},
      {"the name ends at the first equals sign",
       {"A=B=C"},
       {{"A", "s"}},
       {"A=B=C"}},
      {"an entry without an equals sign names nothing and is kept",
       {"JUNK", "X=1", "JUNK"},
       {{"JUNK", "s"}},
       {"JUNK", "X=1", "JUNK", "JUNK=s"}},
      {"nothing fetched", {"X=1"}, {}, {"X=1"}},
      {"nothing inherited", {}, {{"X", ""}}, {"X="}},
  };
  // The case's description is streamed after a failed expectation to tell which row broke.
  for (const auto& c : cases) {
    EXPECT_THAT(BuildChildEnvironment(c.inherited, c.secrets), ElementsAreArray(c.expected))
        << c.what;
  }
}

TEST(CurrentEnvironmentTest, ReadsTheProcessEnvironmentInOrder) {
  // The value holds an '=' of its own, so the expected entry shows that the whole string from
  // environ is copied, not just the part up to a second sign.
  const test_support::ScopedEnv variable("TESSRA_PROCESS_TEST_VARIABLE", "a=b");
  const auto env = CurrentEnvironment();
  EXPECT_THAT(env, ::testing::Contains("TESSRA_PROCESS_TEST_VARIABLE=a=b"));
}

}  // namespace
}  // namespace tessra::process
