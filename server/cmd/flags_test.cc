/*
 * Checks ParseFlags and FlagsHelp against a fixed table of five flags. Parse passes an empty
 * environment unless given one. The cases cover the command-line forms, the environment filling
 * gaps that the command line leaves, the exact refusal messages, and the alignment of the help
 * block.
 */
#include "server/cmd/flags.h"

#include <gtest/gtest.h>

namespace tessra::server::cmd {
namespace {

// One flag of each kind: a valued flag, a valued flag whose dash becomes an underscore in its
// environment name, a repeatable flag, a switch, and a switch that the environment may not set.
constexpr FlagSpec kSpecs[] = {
    {"data", "DIR", "the data folder"},
    {"tls-cert", "FILE", "certificate"},
    {"trusted-proxy", "CIDR", "proxy", /*repeatable=*/true},
    {"verbose", "", "log"},
    {"allow-remote", "", "remote", false, /*fromEnvironment=*/false},
};

Result<ParsedFlags> Parse(std::vector<std::string> args,
                          std::map<std::string, std::string> environment = {}) {
  return ParseFlags(kSpecs, args, environment);
}

TEST(ParseFlags, CommandLineForms) {
  // "file" is positional. "--" ends the flags, so the "--data" after it is kept as a positional
  // argument and not read as a flag.
  auto parsed = Parse({"--data", "/a", "--tls-cert=/c", "file", "--verbose", "--trusted-proxy",
                       "10.0.0.0/8", "--trusted-proxy=::1", "--", "--data"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Get("data"), "/a");
  EXPECT_EQ(parsed->Get("tls-cert"), "/c");
  EXPECT_TRUE(parsed->Switch("verbose"));
  EXPECT_FALSE(parsed->Switch("allow-remote"));
  EXPECT_EQ(parsed->All("trusted-proxy"), (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(parsed->Positional(), (std::vector<std::string>{"file", "--data"}));
  EXPECT_EQ(parsed->Get("absent", "fallback"), "fallback");
  EXPECT_FALSE(parsed->help);
  EXPECT_TRUE(Parse({"-h"})->help);
  // A flag given twice keeps both values, and Get returns the last one, "/b".
  EXPECT_EQ(Parse({"--data", "/a", "--data", "/b"})->Get("data"), "/b");
}

TEST(ParseFlags, EnvironmentFillsWhatTheCommandLineLeaves) {
  const std::map<std::string, std::string> environment = {
      {"TESSRA_SERVER_DATA", "/env"},
      {"TESSRA_SERVER_TLS_CERT", "/env-cert"},
      {"TESSRA_SERVER_TRUSTED_PROXY", "10.0.0.0/8, 192.0.2.1,,"},
      {"TESSRA_SERVER_VERBOSE", "yes"},
      {"TESSRA_SERVER_ALLOW_REMOTE", "1"},
  };
  // The command line's "/flag" wins over TESSRA_SERVER_DATA. tls-cert has no command-line value,
  // so its value comes from the environment.
  auto parsed = Parse({"--data", "/flag"}, environment);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Get("data"), "/flag");
  EXPECT_EQ(parsed->Get("tls-cert"), "/env-cert");
  EXPECT_EQ(parsed->All("trusted-proxy"), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_TRUE(parsed->Switch("verbose"));
  // Only the command line may open the server to the network without TLS.
  EXPECT_FALSE(parsed->Switch("allow-remote"));
  // "0" reads as off, so the switch is absent.
  EXPECT_FALSE(Parse({}, {{"TESSRA_SERVER_VERBOSE", "0"}})->Switch("verbose"));
  EXPECT_EQ(EnvironmentName("root-key-file"), "TESSRA_SERVER_ROOT_KEY_FILE");
}

TEST(ParseFlags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string message;
  };
  // Only the unknown-flag messages end with this hint.
  const std::string hint = "; an argument that begins with \"-\" goes after \"--\"";
  const Case cases[] = {
      {{"--nope"}, {}, "unknown flag \"--nope\"" + hint},
      {{"-d"}, {}, "unknown flag \"-d\"" + hint},
      {{"--data"}, {}, "--data needs a value"},
      {{"--verbose=1"}, {}, "--verbose takes no value"},
      {{}, {{"TESSRA_SERVER_VERBOSE", "maybe"}},
       "TESSRA_SERVER_VERBOSE wants 1, true, yes, 0, false or no; got \"maybe\""},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.args, c.environment);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(FlagsHelp, AlignsTheDescriptions) {
  // The left column is padded to the widest entry, which is ten characters for both "--data DIR"
  // and "-h, --help". The -h/--help line is always appended.
  constexpr FlagSpec kTwo[] = {{"data", "DIR", "the data folder"}, {"verbose", "", "log"}};
  EXPECT_EQ(FlagsHelp(kTwo),
            "Flags:\n"
            "  --data DIR  the data folder\n"
            "  --verbose   log\n"
            "  -h, --help  show this help\n");
}

}  // namespace
}  // namespace tessra::server::cmd
