#include "cli/internal/process/look_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessra::process {
namespace {

namespace fs = std::filesystem;

// A scratch tree, also the working directory during the test:
//   bin1/tool  bin1/plain (not executable)  bin1/sub/ (a directory)
//   bin2/tool  bin2/plain  bin2/sub         local/only  here
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/bin1/sub");
    fs::create_directories(root_ + "/bin2");
    fs::create_directories(root_ + "/local");
    MakeFile("bin1/tool", 0755);
    MakeFile("bin1/plain", 0644);
    MakeFile("bin2/tool", 0755);
    MakeFile("bin2/plain", 0755);
    MakeFile("bin2/sub", 0755);
    MakeFile("local/only", 0755);
    MakeFile("here", 0755);
  }

  void MakeFile(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    test_support::WriteFile(path, "#!/bin/sh\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // "@" in a case stands for the scratch tree's absolute path.
  std::string Expand(std::string text) const {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root_);
    return text;
  }

  test_support::TempDir dir_;
  const std::string root_ = dir_.path();
  test_support::ScopedCwd in_root_{root_};
};

TEST_F(LookPathTest, FollowsThePathRules) {
  const struct {
    const char* name;
    const char* path_list;
    const char* found;  // nullptr: the lookup fails
  } cases[] = {
      {"tool", "@/bin1:@/bin2", "@/bin1/tool"},
      {"tool", "@/bin2:@/bin1", "@/bin2/tool"},
      {"plain", "@/bin1:@/bin2", "@/bin2/plain"},  // not executable: skipped
      {"sub", "@/bin1:@/bin2", "@/bin2/sub"},      // a directory: skipped
      {"tool", "/nonexistent:@//bin1/", "@/bin1/tool"},
      {"tool", "@/bin2/../bin1/.", "@/bin1/tool"},
      {"missing", "@/bin1:@/bin2", nullptr},
      {"tool", "", nullptr},
      // The first hit under a relative element fails, even with a later absolute one.
      {"only", "local:@/local", nullptr},
      {"tool", "./bin1:@/bin1", nullptr},
      {"tool", "bin2/../bin1:@/bin1", nullptr},
      {"here", "@/bin1::@", nullptr},  // the empty element is the working directory
      {"here", ":", nullptr},
      {"here", "@/bin1:.", nullptr},
      {"here", "@:", "@/here"},  // a relative element after the hit is harmless
      {"only", "@/local:local", "@/local/only"},
      // Names with a slash are used as given, when executable.
      {"./bin1/tool", "@/bin2", "./bin1/tool"},
      {"bin1//tool", "", "bin1//tool"},
      {"@/bin1/tool", "", "@/bin1/tool"},
      {"./bin1/plain", "@/bin2", nullptr},
      {"./bin1/sub", "@/bin2", nullptr},
      {"./bin1/missing", "@/bin1", nullptr},
      // Names that, joined with an element, would name the element or its parent.
      {"", "@/bin1/tool", nullptr},
      {".", "@/bin1/tool", nullptr},
      {"..", "@/bin1/tool/x", nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = Expand(c.name);
    const auto found = LookPathIn(name, Expand(c.path_list));
    if (c.found == nullptr) {
      EXPECT_FALSE(found.has_value()) << name << " in " << c.path_list << " found " << *found;
    } else {
      ASSERT_TRUE(found.has_value()) << name << " in " << c.path_list << ": "
                                     << found.error().message();
      EXPECT_EQ(*found, Expand(c.found)) << name << " in " << c.path_list;
    }
  }
}

TEST_F(LookPathTest, FailuresSayWhy) {
  EXPECT_EQ(LookPathIn("missing", Expand("@/bin1")).error().message(),
            "\"missing\": executable file not found in $PATH");
  EXPECT_EQ(LookPathIn("only", "local").error().message(),
            "\"only\" found only under the relative PATH element \"local\"");
  EXPECT_EQ(LookPathIn("./bin1/plain", "").error().message(),
            "\"./bin1/plain\": Permission denied");
  EXPECT_EQ(LookPathIn("./bin1/sub", "").error().message(), "\"./bin1/sub\": is a directory");
  EXPECT_EQ(LookPathIn("./nothing", "").error().message(),
            "\"./nothing\": No such file or directory");
}

TEST_F(LookPathTest, ReadsPathFromTheEnvironment) {
  test_support::ScopedEnv path("PATH", Expand("@/bin2"));
  EXPECT_EQ(LookPath("tool").value_or("failed"), Expand("@/bin2/tool"));
  path.Set(std::nullopt);
  EXPECT_FALSE(LookPath("tool").has_value());
}

}  // namespace
}  // namespace tessra::process
