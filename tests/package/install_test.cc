// `cmake --install` of the build tree into a fresh prefix lays out what a user's system needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

TEST(Install, IntoATemporaryPrefix) {
  const TempDir prefix;
  const Outcome installed =
      RunProgram({TESSRA_CMAKE, "--install", TESSRA_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(installed.status, 0) << installed.err;

  for (const char* path :
       {"bin/tessra", "bin/tessra-server", "share/bash-completion/completions/tessra",
        "share/zsh/vendor-completions/_tessra", "share/fish/vendor_completions.d/tessra.fish",
        "share/man/man1/tessra.1", "share/man/man1/tessra-secret-get.1",
        "share/man/man1/tessra-server.1", "share/doc/tessra/README.md"}) {
    EXPECT_EQ(access((prefix.path() + "/" + path).c_str(), R_OK), 0) << path;
  }
  // Installed completion files are what the installed program prints.
  const Outcome script = RunProgram({prefix.path() + "/bin/tessra", "completion", "bash"});
  EXPECT_EQ(script.status, 0);
  EXPECT_EQ(ReadFile(prefix.path() + "/share/bash-completion/completions/tessra"), script.out);

  const Outcome page = RunProgram({"man", "-M", prefix.path() + "/share/man", "tessra-run"},
                                  {.env = {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}}});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("tessra run -- <command> [args...] [flags]"), std::string::npos)
      << page.out;
}

}  // namespace
}  // namespace tessra::test_support
