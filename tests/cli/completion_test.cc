// Shell completion: the answers of the request command, and the generated scripts loaded into
// real shells that call back into the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/cmd/completion_request.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;

// The line the request command ends its standard error with, naming the directive bits of its
// answer; cases pair ":4" with "NoFileCompletion" and ":0" with "Default".
std::string Ended(const std::string& names) {
  return "Completion ended with directive: " + names + "\n";
}

// A failure note as written to standard error; ErrorNotesAreAppendedToTheDebugFile shows the same
// lines go to BASH_COMP_DEBUG_FILE.
std::string ErrorNote(const std::string& message) {
  return "[Debug] [Error] " + message + "\n";
}

// The root's candidates in name order, each a name, a tab and its description; the hidden
// __complete command is absent.
const std::string kRootCandidates =
    "completion\tGenerate the autocompletion script for the specified shell\n"
    "help\tHelp about any command\n"
    "init\tScaffold a tessra.yaml in the current directory\n"
    "login\tEnroll this device using a one-time setup key\n"
    "logout\tRevoke this device and remove its refresh token\n"
    "project\tManage projects (create, setup-key, rotate-key)\n"
    "run\tInject secrets and run a command\n"
    "secret\tManage secrets (set, get, list, rm)\n";

const std::string kSecretCandidates =
    "get\tGet a secret value\n"
    "list\tList secret keys for a project\n"
    "rm\tDelete a secret (admin key required)\n"
    "set\tSet a secret value (admin key required)\n";

const std::string kShellCandidates =
    "bash\tGenerate the autocompletion script for bash\n"
    "fish\tGenerate the autocompletion script for fish\n"
    "powershell\tGenerate the autocompletion script for powershell\n"
    "zsh\tGenerate the autocompletion script for zsh\n";

// The environment variables that change answers, removed so that the caller's cannot leak in.
std::map<std::string, std::optional<std::string>> CleanEnv() {
  // A nullopt value removes the variable for the child, so a setting in the caller's environment
  // cannot change the answers checked here.
  return {{"TESSRA_COMPLETION_DESCRIPTIONS", std::nullopt},
          {"BASH_COMP_DEBUG_FILE", std::nullopt},
          {"TESSRA_ACTIVE_HELP", std::nullopt}};
}

// Runs the built program with only the cleaned environment, for cases that need no other setting.
Outcome Request(std::vector<std::string> words) {
  return RunTessra(std::move(words), {.env = CleanEnv()});
}

TEST(CompletionRequest, CandidatesFollowTheTree) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string nofile = Ended("NoFileCompletion");
  const std::string plain = Ended("Default");
  const Case cases[] = {
      // Subcommands, in name order, with `help` at the root and never the hidden command.
      {{"__complete", ""}, kRootCandidates + ":4\n", nofile},
      {{"__complete", "lo"},
       "login\tEnroll this device using a one-time setup key\n"
       "logout\tRevoke this device and remove its refresh token\n:4\n",
       nofile},
      {{"__complete", "__"}, ":4\n", nofile},
      {{"__complete", "secret", ""}, kSecretCandidates + ":4\n", nofile},
      {{"__complete", "secret", "x"}, ":4\n", nofile},
      // Below a command with required flags: those flags, even without a dash typed.
      {{"__complete", "secret", "get", ""}, "--project\tProject name\n:0\n", plain},
      {{"__complete", "secret", "delete", "KEY", ""}, "--project\tProject name\n:0\n", plain},
      {{"__complete", "secret", "get", "KEY", "--project", "p", ""}, ":0\n", plain},
      {{"__complete", "secret", "get", "KEY", "--project=", ""}, ":0\n", plain},
      {{"__complete", "login", ""}, ":0\n", plain},
      {{"__complete", "project", "create", "NAME", ""}, ":0\n", plain},
      // Flag names: required ones first; the rest once those are given.
      {{"__complete", "secret", "list", "-"}, "--project\tProject name\n:4\n", nofile},
      {{"__complete", "secret", "list", "--project", "p", "-"},
       "--api-url\tAPI base URL (overrides saved value)\n"
       "--help\thelp for list\n"
       "-h\thelp for list\n"
       "--quiet\tPrint only secret keys, one per line (for scripting)\n"
       "-q\tPrint only secret keys, one per line (for scripting)\n:4\n",
       nofile},
      {{"__complete", "secret", "list", "--project=p", "-q", "--"},
       "--api-url\tAPI base URL (overrides saved value)\n--help\thelp for list\n:4\n", nofile},
      {{"__complete", "init", "--s"},
       "--setup-key\tOptional WRITE-ONLY (or read-only) setup key to embed for auto-enrollment "
       "(internal repos only)\n:4\n",
       nofile},
      {{"__complete", "run", "--", "-"}, ":0\n", plain},
      {{"__complete", "run", "--", "ls", "-l"}, ":0\n", plain},
      // A flag's value is left to the shell.
      {{"__complete", "secret", "get", "--project", ""}, ":0\n", plain},
      {{"__complete", "init", "--api-url=ht"}, ":0\n", plain},
      {{"__complete", "secret", "list", "--quiet="}, ":0\n", plain},
      {{"__complete", "secret", "list", "-q", ""}, "--project\tProject name\n:0\n", plain},
      // A help flag ends completion.
      {{"__complete", "secret", "get", "-h", ""}, ":4\n", nofile},
      {{"__complete", "secret", "--help", "g"}, ":4\n", nofile},
      // The help command takes command names; the completion commands take nothing else.
      {{"__complete", "help", ""}, kRootCandidates + ":4\n", nofile},
      {{"__complete", "help", "secret", "l"}, "list\tList secret keys for a project\n:4\n",
       nofile},
      {{"__complete", "help", "secret", "get", ""}, ":4\n", nofile},
      {{"__complete", "help", "bogus", ""}, ":4\n", nofile},
      {{"__complete", "completion", ""}, kShellCandidates + ":4\n", nofile},
      {{"__complete", "completion", "bash", ""}, ":4\n", nofile},
      {{"__complete", "completion", "bogus", ""}, ":4\n", nofile},
      {{"__complete", "completion", "fish", "--no-descriptions", "-"},
       "--help\thelp for fish\n-h\thelp for fish\n:4\n", nofile},
      // Words that reach no command, or flags that do not parse: a note, and nothing offered.
      {{"__complete", "bogus", ""},
       ":0\n",
       ErrorNote("unable to find a command for arguments: [bogus]") + plain},
      {{"__complete", "secret", "get", "--bogus", "x", ""},
       ":0\n",
       ErrorNote("Error while parsing flags from args [--bogus x]: unknown flag: --bogus") + plain},
      {{"__complete", "secret", "list", "-x", ""},
       ":0\n",
       ErrorNote("Error while parsing flags from args [-x]: unknown shorthand flag: 'x' in -x") +
           plain},
      {{"__complete", "secret", "list", "--quiet=maybe", ""},
       ":0\n",
       ErrorNote("Error while parsing flags from args [--quiet=maybe]: invalid argument "
                 "\"maybe\" for \"-q, --quiet\" flag: not a boolean (use true or false)") +
           plain},
      {{"__complete", "secret", "get", "KEY", "--project", "-"},
       ":0\n",
       ErrorNote("Error while parsing flags from args [KEY --project]: flag needs an argument: "
                 "--project") +
           plain},
      {{"__complete", "secret", "get", "--bogus=1"},
       ":0\n",
       ErrorNote("Subcommand 'get' does not support flag 'bogus'") + plain},
      {{"__complete", "secret", "get", "-x=1"},
       ":0\n",
       ErrorNote("Subcommand 'get' does not support flag 'x'") + plain},
  };
  // SCOPED_TRACE tags every failure with the words of its case, since all cases share these three
  // checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome got = Request(c.args);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    // Every request exits 0, even for unknown words or flags that do not parse: those show only as
    // a note on standard error and an empty answer with directive 0.
    EXPECT_EQ(got.status, 0);
  }
}

// With no words at all, __complete fails its own argument rule like any command: usage on standard
// error, nothing on standard output, status 1.
TEST(CompletionRequest, WithoutWordsFailsTheArgumentRule) {
  const Outcome got = Request({"__complete"});
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("Error: requires at least 1 arg(s), only received 0\nUsage:\n"
                                  "  tessra __complete [command-line]\n"))
      << got.err;
  EXPECT_TRUE(got.err.ends_with("\nrequires at least 1 arg(s), only received 0\n")) << got.err;
  EXPECT_EQ(got.status, 1);
}

TEST(CompletionRequest, DescriptionsCanBeTurnedOff) {
  // Without descriptions each candidate is its bare name, with no tab.
  const std::string bare = "get\nlist\nrm\nset\n:4\n";
  struct Case {
    std::string command;
    std::optional<std::string> setting;  // TESSRA_COMPLETION_DESCRIPTIONS
    std::string out;
  };
  // Only values that parse as booleans switch descriptions: "false", "0" and "F" turn them off and
  // "true" keeps them, while "no" and "" are ignored. __completeNoDesc drops descriptions whatever
  // the setting, even "true".
  const Case cases[] = {
      {"__completeNoDesc", std::nullopt, bare},
      {"__completeNoDesc", "true", bare},
      {"__complete", "false", bare},
      {"__complete", "0", bare},
      {"__complete", "F", bare},
      {"__complete", "true", kSecretCandidates + ":4\n"},
      {"__complete", "no", kSecretCandidates + ":4\n"},  // not a boolean: ignored
      {"__complete", "", kSecretCandidates + ":4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.setting.value_or("(unset)"));
    auto env = CleanEnv();
    // Starting from CleanEnv and overriding one key keeps the other two variables removed.
    env["TESSRA_COMPLETION_DESCRIPTIONS"] = c.setting;
    const Outcome got = RunTessra({c.command, "secret", ""}, {.env = env});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, 0);
  }
}

TEST(CompletionRequest, ErrorNotesAreAppendedToTheDebugFile) {
  TempDir dir;
  const fs::path log = fs::path(dir.path()) / "debug.log";
  auto env = CleanEnv();
  env["BASH_COMP_DEBUG_FILE"] = log.string();

  // The first note creates the log file, so its mode is checked right after.
  Outcome got = RunTessra({"__complete", "bogus", "x", ""}, {.env = env});
  EXPECT_EQ(got.out, ":0\n");
  // umask can only be read by setting it, so it is set to 0 and put back at once; the file is
  // expected to have 0644 less that mask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  // A request that succeeds adds nothing and a later note is appended, so the log holds exactly
  // the two notes in order; only the file is checked, not the outcomes.
  got = RunTessra({"__complete", "secret", ""}, {.env = env});  // no note
  got = RunTessra({"__complete", "secret", "get", "--nope=1"}, {.env = env});
  EXPECT_EQ(ReadFile(log), ErrorNote("unable to find a command for arguments: [bogus x]") +
                              ErrorNote("Subcommand 'get' does not support flag 'nope'"));
}

TEST(CompletionAnswer, KeepsTheFirstLineOfTrimmedCandidates) {
  // The candidates carry padding, a second line and more than one tab to show how FormatAnswer
  // cleans each of them.
  const cmd::CompletionAnswer answer{
      .candidates = {"plain", "  padded \t", "value\tfirst line\nsecond line", "two\tpart\tdesc"},
      .directive = cmd::kDirectiveNoFileComp | cmd::kDirectiveKeepOrder};
  // Each candidate is trimmed and cut at its first newline; with descriptions all text after the
  // first tab stays ("two\tpart\tdesc" is kept whole), without them the candidate ends at that
  // tab. 36 is NoFileCompletion (4) plus KeepOrder (32).
  EXPECT_EQ(cmd::FormatAnswer(answer, true),
            "plain\npadded\nvalue\tfirst line\ntwo\tpart\tdesc\n:36\n");
  EXPECT_EQ(cmd::FormatAnswer(answer, false), "plain\npadded\nvalue\ntwo\n:36\n");
  EXPECT_EQ(cmd::DirectiveNames(0), "Default");
  // DirectiveNames lists the set bits in ascending order, comma-separated, and 0 is named Default.
  EXPECT_EQ(cmd::DirectiveNames(1 | 2 | 4 | 8 | 16 | 32),
            "Error, NoSpace, NoFileCompletion, FilterFileExtensions, DirectoriesOnly, KeepOrder");
}

TEST(CompletionScripts, EachShellGetsAScriptThatCallsBack) {
  struct Case {
    std::string shell;
    std::string first_line;
  };
  const Case cases[] = {{"bash", "# bash completion for tessra\n"},
                        {"zsh", "#compdef tessra\n"},
                        {"fish", "# fish completion for tessra\n"},
                        {"powershell", "# powershell completion for tessra\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    // The full script calls back with " __complete " and never __completeNoDesc, and it names
    // BASH_COMP_DEBUG_FILE; --no-descriptions swaps the callback for " __completeNoDesc ".
    const Outcome full = RunTessra({"completion", c.shell});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.err, "");
    EXPECT_TRUE(full.out.starts_with(c.first_line));
    EXPECT_NE(full.out.find(" __complete "), std::string::npos);
    EXPECT_EQ(full.out.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(full.out.find("BASH_COMP_DEBUG_FILE"), std::string::npos);

    const Outcome bare = RunTessra({"completion", c.shell, "--no-descriptions"});
    EXPECT_EQ(bare.status, 0);
    EXPECT_NE(bare.out.find(" __completeNoDesc "), std::string::npos);
    EXPECT_EQ(bare.out.find(" __complete "), std::string::npos);

    // Only the fish and powershell scripts mention TESSRA_ACTIVE_HELP;
    // FishHonoursDirectivesAndTurnsActiveHelpOff shows fish setting it to 0.
    const bool sets_active_help = c.shell == "fish" || c.shell == "powershell";
    EXPECT_EQ(full.out.find("TESSRA_ACTIVE_HELP") != std::string::npos, sets_active_help);
  }
}

// The scripts loaded into real shells. Each test works in a directory holding one file and one
// folder, so that file-name completion can be told apart from candidates.
class ShellCompletion : public ::testing::Test {
 protected:
  // notes.txt and sub let a shell's file and directory completion be told apart from candidates;
  // fake-bin holds a link named tessra to fake_tessra.sh, so a shell with fake_bin first on PATH
  // calls the fake, which answers FAKE_ANSWER.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(work() / "sub");
    WriteFile(work() / "notes.txt", "");
    fs::create_directories(fake_bin());
    fs::create_symlink(std::string(TESSRA_SOURCE_DIR) + "/tests/cli/fake_tessra.sh",
                       fake_bin() / "tessra");
  }

  // Every path lives under the test's TempDir, so nothing outlives the test.
  fs::path root() const { return dir_.path(); }
  fs::path work() const { return root() / "work"; }
  fs::path fake_bin() const { return root() / "fake-bin"; }
  fs::path fake_log() const { return root() / "fake.log"; }
  fs::path debug_log() const { return root() / "debug.log"; }

  // The script for `shell`, written to a file.
  std::string Script(const std::string& shell) {
    // The script comes from the real program, also when the shell later calls the fake.
    const Outcome generated = RunTessra({"completion", shell});
    EXPECT_EQ(generated.status, 0);
    const fs::path path = root() / ("completion." + shell);
    WriteFile(path, generated.out);
    return path.string();
  }

  // Runs `shell` with `args` in the work directory, with `bin` first on PATH; the fake
  // program answers `fake_answer`.
  Outcome Shell(const std::string& shell, std::vector<std::string> args,
                const std::string& bin, const std::string& fake_answer = "") {
    auto env = CleanEnv();
    // Putting `bin` first on PATH picks whether the real or the fake tessra answers the script's
    // callback.
    env["PATH"] = bin + ":" + std::getenv("PATH");
    // HOME and the XDG directories point into the temporary directory, so the user's shell
    // configuration and data are not read.
    env["HOME"] = root().string();
    env["XDG_CONFIG_HOME"] = (root() / "config").string();
    env["XDG_DATA_HOME"] = (root() / "data").string();
    env["BASH_COMP_DEBUG_FILE"] = debug_log().string();
    env["FAKE_LOG"] = fake_log().string();
    env["FAKE_ANSWER"] = fake_answer;
    // The shell's path becomes the first argument, so RunProgram starts the shell itself with the
    // remaining args.
    args.insert(args.begin(), shell);
    return RunProgram(std::move(args), {.env = env, .cwd = work().string()});
  }

  // The directory of the built program, put on PATH so the script calls the real tessra.
  std::string RealBin() const { return fs::path(BuiltProgram("tessra")).parent_path().string(); }

  // True when the path is not an executable file, so tests skip on machines without that shell.
  static bool Missing(const std::string& path) { return access(path.c_str(), X_OK) != 0; }

 private:
  TempDir dir_;
};

constexpr const char* kBash = "/bin/bash";
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string BashDriver() {
  return std::string(TESSRA_SOURCE_DIR) + "/tests/cli/complete_in_bash.sh";
}

TEST_F(ShellCompletion, BashOffersTheProgramsCandidates) {
  // The bash tests need both bash and the bash-completion library; without either they are
  // skipped, not failed.
  if (Missing(kBash) || access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "no bash-completion";
  const std::string script = Script("bash");
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"tessra se", "reply: secret\noption: +o default\n"},
      {"tessra secret ",
       "reply: get   (Get a secret value)\n"
       "reply: list  (List secret keys for a project)\n"
       "reply: rm    (Delete a secret (admin key required))\n"
       "reply: set   (Set a secret value (admin key required))\n"
       "option: +o default\n"},
      {"tessra secret get ", "reply: --project\n"},
      {"tessra secret get k --project p ", ""},             // file names, by "-o default"
      {"tessra init --api-url=", ""},                      // likewise, after the "="
      {"tessra secret list --project=p --q", "reply: --quiet\noption: +o default\n"},
      {"tessra completion bash ", "option: +o default\n"},  // nothing at all
      {"tessra bogus ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line is completed by a fresh bash against the real program, so one case cannot affect
    // the next.
    const Outcome got = Shell(kBash, {BashDriver(), script, c.line}, RealBin());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
  // The debug log collects both the script's requests and the program's notes, since
  // BASH_COMP_DEBUG_FILE points there; the space before "\n" comes from the empty word being
  // completed.
  const std::string log = ReadFile(debug_log());
  EXPECT_NE(log.find("request: tessra __complete secret get k --project p \n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(ErrorNote("unable to find a command for arguments: [bogus]")),
            std::string::npos)
      << log;
}

TEST_F(ShellCompletion, BashHonoursEveryDirectiveBit) {
  if (Missing(kBash) || access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "no bash-completion";
  const std::string script = Script("bash");
  struct Case {
    std::string line;
    std::string answer;
    std::string out;
  };
  // The fake answers one directive at a time: 1 (Error) offers nothing, 2 (NoSpace) turns spacing
  // off, 36 keeps the given order, 8 treats candidates as file extensions, 16 offers directories
  // only, "k:" shows the typed text up to the colon left off the reply, and an answer without a
  // directive line offers nothing.
  const Case cases[] = {
      {"tessra a", "ab\tx\n:1\n", "option: +o default\n"},
      {"tessra a", "ab\nac\nb\n:2\n", "reply: ab\nreply: ac\noption: -o nospace\n"},
      {"tessra ", "zz\naa\n:36\n", "reply: zz\nreply: aa\noption: -o nosort\noption: +o default\n"},
      {"tessra ", "txt\n:8\n", "reply: notes.txt\nreply: sub\noption: -o filenames\n"},
      {"tessra ", ":16\n", "reply: sub\noption: -o filenames\n"},
      {"tessra k:", "k:v\n:4\n", "reply: v\noption: +o default\n"},
      {"tessra ", "no directive\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " -> " + c.answer);
    const Outcome got = Shell(kBash, {BashDriver(), script, c.line}, fake_bin(), c.answer);
    EXPECT_EQ(got.out, c.out);
    // The fake may write to standard error, and the script must not pass that through to the
    // shell.
    EXPECT_EQ(got.err, "");  // the program's own standard error is dropped
  }
}

TEST_F(ShellCompletion, BashPassesTheTypedWordsWithoutEvaluatingThem) {
  if (Missing(kBash) || access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "no bash-completion";
  // The words hold command substitutions that would create files if evaluated; the fake logs each
  // argument, so the log shows they arrive verbatim, followed by the empty word being completed,
  // and neither file may exist.
  const std::string line = "tessra secret $(touch${IFS}pwned) `touch${IFS}pwned2` ";
  Shell(kBash, {BashDriver(), Script("bash"), line}, fake_bin(), ":4\n");
  EXPECT_FALSE(fs::exists(work() / "pwned"));
  EXPECT_FALSE(fs::exists(work() / "pwned2"));
  // The bash script leaves TESSRA_ACTIVE_HELP unset.
  EXPECT_EQ(ReadFile(fake_log()),
            "arg: __complete\narg: secret\narg: $(touch${IFS}pwned)\n"
            "arg: `touch${IFS}pwned2`\narg: \nTESSRA_ACTIVE_HELP: unset\n");
}

constexpr const char* kZsh = "/bin/zsh";

std::string ZshDriver() {
  return std::string(TESSRA_SOURCE_DIR) + "/tests/cli/complete_in_zsh.zsh";
}

TEST_F(ShellCompletion, ZshOffersTheProgramsCandidates) {
  if (Missing(kZsh)) GTEST_SKIP() << "no zsh";
  const std::string script = Script("zsh");
  struct Case {
    std::string line;
    std::string out;
    int status;
  };
  // Zsh exits 1 when nothing can be offered, as after "completion bash".
  const Case cases[] = {
      {"tessra secret ",
       "describe:  | \n"
       "candidate: get:Get a secret value\n"
       "candidate: list:List secret keys for a project\n"
       "candidate: rm:Delete a secret (admin key required)\n"
       "candidate: set:Set a secret value (admin key required)\n",
       0},
      {"tessra 'secret' g", "describe:  | \ncandidate: get:Get a secret value\n", 0},
      {"tessra secret get ", "describe:  | \ncandidate: --project:Project name\n", 0},
      {"tessra init --api-url=ht", "compset: -P *=\nfiles: \n", 0},
      {"tessra init --api-url ", "files: \n", 0},
      {"tessra completion bash ", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // -f keeps zsh from reading startup files, so only the driver and the generated script are
    // loaded.
    const Outcome got = Shell(kZsh, {"-f", ZshDriver(), script, c.line}, RealBin());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, c.status);
  }
}

TEST_F(ShellCompletion, ZshHonoursEveryDirectiveBit) {
  if (Missing(kZsh)) GTEST_SKIP() << "no zsh";
  const std::string script = Script("zsh");
  struct Case {
    std::string answer;
    std::string out;
  };
  // 1 (Error) offers nothing, 2 adds -S and escapes the colon in "a:b", 32 keeps order with -V, 8
  // makes a glob of the extensions, 16 with a candidate completes directories under it and alone
  // any directory, and 0 falls back to file names.
  const Case cases[] = {
      {"a\tx\n:1\n", ""},
      {"a:b\tx\nc\n:2\n", "describe:  | -S \ncandidate: a\\:b:x\ncandidate: c\n"},
      {"z\na\n:32\n", "describe: -V | \ncandidate: z\ncandidate: a\n"},
      {"txt\njson\n:8\n", "files: -g *.(txt|json)\n"},
      {"sub\n:16\n", "files: -W sub -/\n"},
      {":16\n", "files: -/\n"},
      {":0\n", "files: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Outcome got = Shell(kZsh, {"-f", ZshDriver(), script, "tessra "}, fake_bin(), c.answer);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
  EXPECT_NE(ReadFile(fake_log()).find("arg: __complete\narg: \nTESSRA_ACTIVE_HELP: unset\n"),
            std::string::npos);
}

constexpr const char* kFish = "/usr/bin/fish";

// Completes `line` in fish, as `complete -C` lists the candidates of a command line.
std::vector<std::string> FishArgs(const std::string& script, const std::string& line) {
  // The script path and the line reach fish as $argv[1] and $argv[2], so neither is read as fish
  // code; `and` runs the completion only if sourcing succeeded.
  return {"--no-config", "-c", "source $argv[1]; and complete -C$argv[2]", script, line};
}

TEST_F(ShellCompletion, FishOffersTheProgramsCandidates) {
  if (Missing(kFish)) GTEST_SKIP() << "no fish";
  const std::string script = Script("fish");
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"tessra secret ", kSecretCandidates},
      {"tessra secret g", "get\tGet a secret value\n"},
      {"tessra secret get ", "--project\tProject name\n"},
      {"tessra init --api-url no", "notes.txt\n"},
      {"tessra init --api-url=no", "--api-url=notes.txt\n"},
      {"tessra completion bash ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome got = Shell(kFish, FishArgs(script, c.line), RealBin());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(ShellCompletion, FishHonoursDirectivesAndTurnsActiveHelpOff) {
  if (Missing(kFish)) GTEST_SKIP() << "no fish";
  const std::string script = Script("fish");
  struct Case {
    std::string answer;
    std::string out;
  };
  // With Error nothing is offered; the other answers show what fish lists from the work directory
  // for NoSpace, file extensions, directories only and the default.
  const Case cases[] = {
      {"ab\tx\n:1\n", ""},
      {"ab\n:2\n", "ab\nab.\n"},
      {"txt\n:8\n", "notes.txt\nsub/\n"},
      {":16\n", "sub/\tDirectory\n"},
      {":0\n", "notes.txt\nsub/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Outcome got = Shell(kFish, FishArgs(script, "tessra "), fake_bin(), c.answer);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
  // The fish script sets TESSRA_ACTIVE_HELP to 0 for its callback.
  EXPECT_NE(ReadFile(fake_log()).find("arg: __complete\narg: \nTESSRA_ACTIVE_HELP: 0\n"),
            std::string::npos);
}

constexpr const char* kPwsh = "/usr/bin/pwsh";

// PowerShell has no parse-only switch: its parser reads the script from standard input and the
// errors go to standard error.
constexpr const char* kPowerShellParse =
    "$errors = $null; "
    "[void][System.Management.Automation.Language.Parser]::ParseInput("
    "[Console]::In.ReadToEnd(), [ref]$null, [ref]$errors); "
    "$errors | ForEach-Object { [Console]::Error.WriteLine($_.ToString()) }; "
    "exit $errors.Count";

// Each generated script read by its own shell without being run.
struct SyntaxCheck {
  // The shell name passed to `tessra completion`, which also names the test instance.
  std::string shell;  // as `tessra completion` names it
  const char* program;
  std::vector<std::string> args;  // parse standard input only
};

// Lets gtest print a case by its shell name instead of the struct's raw bytes.
void PrintTo(const SyntaxCheck& check, std::ostream* out) { *out << check.shell; }

class CompletionScriptSyntax : public ::testing::TestWithParam<SyntaxCheck> {};

TEST_P(CompletionScriptSyntax, ParsesInItsShell) {
  const SyntaxCheck& check = GetParam();
  if (access(check.program, X_OK) != 0) GTEST_SKIP() << check.program << " is not installed";
  // Both the full script and the --no-descriptions script must parse.
  for (const bool descriptions : {true, false}) {
    std::vector<std::string> args = {"completion", check.shell};
    if (!descriptions) args.push_back("--no-descriptions");
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome script = RunTessra(args);
    ASSERT_EQ(script.status, 0);
    std::vector<std::string> argv = {check.program};
    argv.insert(argv.end(), check.args.begin(), check.args.end());
    // The script goes to the shell on standard input, so no file is needed and each program's args
    // only have to make it parse without running.
    const Outcome parsed = RunProgram(argv, {.env = CleanEnv(), .input = script.out});
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.status, 0);
  }
}

// Instances are named by shell, e.g. EveryShell/CompletionScriptSyntax.ParsesInItsShell/bash; a
// shell that is not installed skips its own instance only.
INSTANTIATE_TEST_SUITE_P(
    EveryShell, CompletionScriptSyntax,
    ::testing::Values(
        SyntaxCheck{"bash", kBash, {"-n"}}, SyntaxCheck{"zsh", kZsh, {"-f", "-n"}},
        SyntaxCheck{"fish", kFish, {"--no-config", "--no-execute"}},
        SyntaxCheck{"powershell", kPwsh,
                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", kPowerShellParse}}),
    [](const ::testing::TestParamInfo<SyntaxCheck>& info) { return info.param.shell; });

}  // namespace
}  // namespace tessra::test_support
