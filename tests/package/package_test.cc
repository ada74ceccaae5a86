// The Debian packages: every file they hold does its job where it lands, they depend on exactly
// what the programs load, and lintian finds no error in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/runtime_libraries.h"
#include "shared/text.h"
#include "tests/package/packages.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

// What a file must do once installed.
enum class Check { kRunsHelp, kBashCompletes, kZshLoads, kFishCompletes, kManPage, kGzip, kText };

// A path paired with the check that ExpectWorks runs on it after extraction.
struct PackedFile {
  std::string path;  // inside the package, without the leading "./"
  Check check;
};

std::vector<PackedFile> TessraFiles() {
  std::vector<PackedFile> files = {
      {"usr/bin/tessra", Check::kRunsHelp},
      {"usr/share/bash-completion/completions/tessra", Check::kBashCompletes},
      {"usr/share/zsh/vendor-completions/_tessra", Check::kZshLoads},
      {"usr/share/fish/vendor_completions.d/tessra.fish", Check::kFishCompletes},
      {"usr/share/doc/tessra/README.md", Check::kText},
      {"usr/share/doc/tessra/copyright", Check::kText},
      {"usr/share/doc/tessra/changelog.gz", Check::kGzip},
      {"usr/share/lintian/overrides/tessra", Check::kText},
  };
  // Adds twenty compressed manual pages, giving the client package 28 expected files.
  for (const char* page :
       {"tessra", "tessra-completion", "tessra-completion-bash", "tessra-completion-fish",
        "tessra-completion-powershell", "tessra-completion-zsh", "tessra-help", "tessra-init",
        "tessra-login", "tessra-logout", "tessra-project", "tessra-project-create",
        "tessra-project-rotate-key", "tessra-project-setup-key", "tessra-run", "tessra-secret",
        "tessra-secret-get", "tessra-secret-list", "tessra-secret-rm", "tessra-secret-set"}) {
    files.push_back({std::string("usr/share/man/man1/") + page + ".1.gz", Check::kManPage});
  }
  return files;
}

std::vector<PackedFile> ServerFiles() {
  return {
      {"usr/bin/tessra-server", Check::kRunsHelp},
      {"usr/share/man/man1/tessra-server.1.gz", Check::kManPage},
      {"usr/share/doc/tessra-server/copyright", Check::kText},
      {"usr/share/doc/tessra-server/changelog.gz", Check::kGzip},
      {"usr/share/doc/tessra-server/examples/nginx.conf", Check::kText},
      {"usr/lib/systemd/system/tessra-server.service", Check::kText},
      {"usr/lib/systemd/system/tessra-server-backup.service", Check::kText},
      {"usr/lib/systemd/system/tessra-server-backup.timer", Check::kText},
      {"etc/logrotate.d/tessra-server", Check::kText},
  };
}

// The regular files and links that the package holds.
std::set<std::string> Contents(const std::string& deb) {
  // Lines read like "-rwxr-xr-x root/root 1234 ... ./usr/bin/tessra"; the first mode character 'd'
  // marks a directory, which is skipped.
  const Outcome listed = RunProgram({"dpkg-deb", "--contents", deb});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> paths;
  for (std::string_view line : shared::SplitLines(listed.out)) {
    if (line.empty() || line[0] == 'd') continue;
    std::string path(line.substr(line.find("./") + 2));
    // A link line "./a -> b" keeps only its own path "a".
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
    paths.insert(path);
  }
  return paths;
}

// Runs `script` in sh with the unpacked programs first in PATH and manual pages plain.
Outcome Shell(const std::string& root, const std::string& script,
              const std::vector<std::string>& args = {}) {
  // The script sees "sh" as $0 and the extra arguments as $1, $2 and so on, so that paths are
  // passed as arguments instead of being quoted into the script text.
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The unpacked usr/bin comes first so that completion scripts calling tessra reach the packaged
  // program; the pager, width and locale are fixed so that output can be compared.
  return RunProgram(argv, {.env = {{"PATH", root + "/usr/bin:/usr/bin:/bin"},
                                   {"MANPAGER", "cat"},
                                   {"MANWIDTH", "80"},
                                   {"LANG", "C.UTF-8"}}});
}

void ExpectWorks(const std::string& root, const PackedFile& file) {
  SCOPED_TRACE(file.path);
  const std::string path = root + "/" + file.path;
  const std::string source = TESSRA_SOURCE_DIR;
  switch (file.check) {
    case Check::kRunsHelp: {
      const Outcome got = Shell(root, "\"$1\" --help", {path});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_NE(got.out.find("Usage"), std::string::npos) << got.out;
      break;
    }
    case Check::kBashCompletes: {
      // The helper script is given the completion file and a partial command line, and prints the
      // candidates and options that bash produced.
      const Outcome got = Shell(root, "bash \"$1\" \"$2\" 'tessra sec'",
                                {source + "/tests/cli/complete_in_bash.sh", path});
      EXPECT_EQ(got.out, "reply: secret\noption: +o default\n") << got.err;
      break;
    }
    case Check::kZshLoads: {
      const Outcome got = Shell(root, "zsh \"$1\" \"$2\" 'tessra sec'",
                                {source + "/tests/cli/complete_in_zsh.zsh", path});
      EXPECT_NE(got.out.find("candidate: secret:"), std::string::npos) << got.out << got.err;
      break;
    }
    case Check::kFishCompletes: {
      // fish receives the file as $argv[1] and the command line as $argv[2]; `complete -C` prints
      // each candidate with its description after a tab.
      const Outcome got = Shell(root, "fish --no-config -c 'source $argv[1]; and complete -C$argv[2]' \"$1\" 'tessra sec'",
                                {path});
      EXPECT_EQ(got.out, "secret\tManage secrets (set, get, list, rm)\n") << got.err;
      break;
    }
    case Check::kManPage: {
      // -ww turns on every groff warning, so any warning lands on stderr and makes it non-empty.
      const Outcome rendered = Shell(root, "zcat \"$1\" | groff -ww -man -Tutf8 >/dev/null", {path});
      EXPECT_EQ(rendered.status, 0);
      EXPECT_EQ(rendered.err, "");
      // man -l renders the file itself rather than looking the page up.
      const Outcome shown = Shell(root, "man -l \"$1\"", {path});
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_EQ(shown.err, "");
      EXPECT_NE(shown.out.find("NAME"), std::string::npos) << shown.out;
      break;
    }
    case Check::kGzip:
      EXPECT_EQ(RunProgram({"gzip", "--test", path}).status, 0);
      break;
    case Check::kText:
      EXPECT_NE(ReadFile(path), "");
      break;
  }
}

// The contents must equal the expected list exactly, so an extra or a missing file fails the test
// before each file is checked in an extracted tree.
TEST(Package, EveryFileDoesItsJob) {
  struct Case {
    std::string package;
    std::vector<PackedFile> files;
  };
  for (const Case& c : {Case{"tessra", TessraFiles()}, Case{"tessra-server", ServerFiles()}}) {
    SCOPED_TRACE(c.package);
    const std::string deb = Deb(c.package);
    std::set<std::string> expected;
    for (const PackedFile& file : c.files) expected.insert(file.path);
    EXPECT_EQ(Contents(deb), expected);

    const TempDir root;
    ASSERT_EQ(RunProgram({"dpkg-deb", "--extract", deb, root.path()}).status, 0);
    for (const PackedFile& file : c.files) ExpectWorks(root.path(), file);
  }
}

std::string Field(const std::string& deb, const std::string& name) {
  const Outcome got = RunProgram({"dpkg-deb", "--field", deb, name});
  EXPECT_EQ(got.status, 0) << got.err;
  // Strips trailing newlines. For empty output, find_last_not_of returns npos, and npos + 1 wraps
  // to 0, which gives "" as the Suggests check expects.
  return got.out.substr(0, got.out.find_last_not_of('\n') + 1);
}

// The package names of a Depends field, without their versions.
std::set<std::string> PackageNames(const std::string& field) {
  std::set<std::string> names;
  std::istringstream in(field);
  // "libc6 (>= 2.34), libpq5" gives {libc6, libpq5}: each entry loses its leading spaces and is
  // cut at the first space or '('. An alternative "a | b" keeps only "a".
  for (std::string entry; std::getline(in, entry, ',');) {
    const size_t start = entry.find_first_not_of(' ');
    names.insert(entry.substr(start, entry.find_first_of(" (", start) - start));
  }
  return names;
}

TEST(Package, DependsOnTheCLibraryAndWhatItOpensAtRunTime) {
  const std::string deb = Deb("tessra");
  const TempDir root;
  ASSERT_EQ(RunProgram({"dpkg-deb", "--extract", deb, root.path()}).status, 0);
  // The program is linked with the C library (and its loader) alone; everything else is opened
  // when needed.
  const Outcome dynamic = RunProgram({"readelf", "--dynamic", root.path() + "/usr/bin/tessra"});
  std::set<std::string> needed;
  for (std::string_view line : shared::SplitLines(dynamic.out)) {
    // A line ends "Shared library: [libc.so.6]"; the text from '[' is kept with its brackets,
    // which is why the expected names include them.
    if (line.find("(NEEDED)") != std::string::npos) needed.emplace(line.substr(line.find('[')));
  }
  EXPECT_EQ(needed, (std::set<std::string>{"[libc.so.6]", "[ld-linux-x86-64.so.2]"}));

  std::set<std::string> expected = {"libc6"};
  // Each library that the program opens at run time must be in Depends, and the host's dpkg must
  // attribute its soname to exactly that package.
  for (const platform::RuntimeLibrary& library : platform::kRuntimeLibraries) {
    expected.insert(library.package);
    // The package named beside the library is the one that ships it.
    const Outcome owner = RunProgram({"dpkg", "--search", std::string("*/") + library.soname});
    std::set<std::string> owners;
    for (std::string_view line : shared::SplitLines(owner.out)) {
      // A line reads "libfoo1:amd64: /usr/lib/.../libfoo.so.1"; cutting at the first ':' gives
      // "libfoo1" without the architecture, and several paths from one package merge in the set.
      owners.emplace(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(owners, std::set<std::string>{library.package}) << library.soname;
  }
  EXPECT_EQ(PackageNames(Field(deb, "Depends")), expected);
  EXPECT_EQ(Field(deb, "Recommends"), "gnome-keyring");
  EXPECT_EQ(Field(deb, "Suggests"), "");
  EXPECT_EQ(Field(deb, "Section"), "utils");
}

// Linked with its C libraries; libpq (for --database) and libcurl and zlib (for the operator's
// commands) are opened when needed, so that serve on a data folder never maps them.
TEST(Package, ServerDependsOnWhatItIsLinkedWithAndWhatItOpens) {
  const std::string deb = Deb("tessra-server");
  const TempDir root;
  ASSERT_EQ(RunProgram({"dpkg-deb", "--extract", deb, root.path()}).status, 0);
  const Outcome dynamic =
      RunProgram({"readelf", "--dynamic", root.path() + "/usr/bin/tessra-server"});
  // The dot in "libz." matches only names of the libz.so form, not every name beginning with libz.
  for (const char* opened : {"libpq", "libcurl", "libz."}) {
    EXPECT_EQ(dynamic.out.find(opened), std::string::npos) << dynamic.out;
  }
  EXPECT_EQ(PackageNames(Field(deb, "Depends")),
            (std::set<std::string>{"libc6", "libcurl4", "libmicrohttpd12", "libnettle8", "libpq5",
                                   "libsqlite3-0", "zlib1g"}));
  EXPECT_EQ(Field(deb, "Section"), "admin");
}

TEST(Package, ServerKeepsTheAdministratorsChangesToItsConfiguration) {
  const TempDir control;
  // Extracts only the control area; conffiles must list the logrotate file alone.
  ASSERT_EQ(RunProgram({"dpkg-deb", "--control", Deb("tessra-server"), control.path()}).status, 0);
  EXPECT_EQ(ReadFile(control.path() + "/conffiles"), "/etc/logrotate.d/tessra-server\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    // Maintainer scripts must be executable with mode 0755, and sh -n parses each one without
    // running it.
    EXPECT_EQ(ModeOf(control.path() + "/" + script), 0755u);
    const Outcome parsed = RunProgram({"sh", "-n", control.path() + "/" + script});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
}

// The units as systemd reads them from the unpacked package: no warning, and the service
// sandboxed enough that systemd rates its exposure OK (2.0 or less, on a scale to 10).
TEST(ServerUnits, SystemdFindsNothingToFault) {
  const TempDir root;
  // The host's units are copied after extraction with skip_existing, so the packaged units are
  // never overwritten, and --root makes systemd-analyze resolve names inside this tree.
  ASSERT_EQ(RunProgram({"dpkg-deb", "--extract", Deb("tessra-server"), root.path()}).status, 0);
  // The units they name (sysinit.target, ...) are those of the system they are installed on.
  std::filesystem::copy("/usr/lib/systemd/system", root.path() + "/usr/lib/systemd/system",
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::skip_existing |
                            std::filesystem::copy_options::copy_symlinks);
  std::vector<std::string> verify = {"systemd-analyze", "verify", "--root=" + root.path()};
  for (const char* unit :
       {"tessra-server.service", "tessra-server-backup.service", "tessra-server-backup.timer"}) {
    verify.push_back(root.path() + "/usr/lib/systemd/system/" + unit);
  }
  // Documentation= names the manual page of the package.
  const Outcome verified =
      RunProgram(verify, {.env = {{"MANPATH", root.path() + "/usr/share/man"}}});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Any warning goes to stderr, so both streams must be empty, not just the status zero.
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.out, "");
}

TEST(ServerUnits, SandboxIsRatedOk) {
  const TempDir root;
  ASSERT_EQ(RunProgram({"dpkg-deb", "--extract", Deb("tessra-server"), root.path()}).status, 0);
  for (const char* unit : {"tessra-server.service", "tessra-server-backup.service"}) {
    SCOPED_TRACE(unit);
    const Outcome rated =
        RunProgram({"systemd-analyze", "security", "--offline=true", "--no-pager",
                    root.path() + "/usr/lib/systemd/system/" + unit});
    ASSERT_EQ(rated.status, 0) << rated.err;
    const std::string marker = std::string("Overall exposure level for ") + unit + ": ";
    const size_t at = rated.out.find(marker);
    ASSERT_NE(at, std::string::npos) << rated.out;
    // stod reads the leading number of text such as "1.9 OK" and stops at the space, giving 1.9.
    const double exposure = std::stod(rated.out.substr(at + marker.size()));
    EXPECT_LE(exposure, 2.0) << rated.out;
    RecordProperty(std::string(unit) + " exposure", std::to_string(exposure));
  }
}

TEST(Package, LintianFindsNoError) {
  // Warnings fail the run as well as errors, and a display limit of 0 shows every occurrence of a
  // tag; the run gets four minutes.
  Process lintian({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", Deb("tessra"),
                   Deb("tessra-server")});
  const Outcome got = lintian.Wait(std::chrono::minutes(4));
  EXPECT_EQ(got.status, 0) << got.out << got.err;
}

}  // namespace
}  // namespace tessra::test_support
