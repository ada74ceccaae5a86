/*
 * Tests the command pages on a small tree built by Fixture and the server page on a hand-written
 * command table. The tree is tessra, a group thing holding a runnable rm with the alias delete and
 * a required string flag, and a hidden __secret. The assertions match exact roff fragments, so
 * they pin down escaping and the layout of the synopsis, options, commands and see-also lines.
 */
#include "cli/manpages/man_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cmd/tree.h"
#include "cli/manpages/server_page.h"

namespace tessra::manpages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// tree is declared first because the initialisers of root, group, rm and hidden all call tree.New,
// and members are initialised in declaration order.
struct Fixture {
  cmd::Tree tree;
  std::string project;
  cmd::Command* root = tree.New({.use = "tessra", .short_help = "tessra \u2014 a tool"});
  cmd::Command* group = tree.New({.use = "thing", .short_help = "Manage things"});
  cmd::Command* rm = tree.New({
      .use = "rm <key>",
      .aliases = {"delete"},
      .short_help = "Delete a thing",
      .handler = [](cmd::Command&, const std::vector<std::string>&) -> Result<void> { return {}; },
  });
  cmd::Command* hidden = tree.New({.use = "__secret", .short_help = "x", .hidden = true});

  Fixture() {
    rm->flags().AddString("project", "Project name", &project).required = true;
    group->Attach(rm);
    root->Attach(group);
    root->Attach(hidden);
    // Help flags are attached the same way the generator attaches them, so the pages show -h and
    // --help.
    for (cmd::Command* command : DocumentedCommands(*root)) command->AttachHelpFlag();
  }
};

TEST(CommandPage, CommandWithFlagsAndAlias) {
  Fixture f;
  const std::string page = CommandPage(*f.rm, "1.2.3");
  EXPECT_THAT(page, HasSubstr(".TH TESSRA\\-THING\\-RM 1 \"\" \"tessra 1.2.3\""));
  EXPECT_THAT(page, HasSubstr(".SH NAME\ntessra\\-thing\\-rm \\- Delete a thing\n"));
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n.nf\n\\fBtessra thing rm\\fR <key> [flags]\n"
                              "\\fBtessra thing delete\\fR <key> [flags]\n.fi\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for rm\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-project\\fR \\fIstring\\fR\nProject name\n.br\nRequired.\n"));
  EXPECT_THAT(page, HasSubstr(".SH SEE ALSO\n\\fBtessra\\fR(1),\n\\fBtessra\\-thing\\fR(1)\n"));
  // rm has no children, so its page has no COMMANDS section.
  EXPECT_THAT(page, Not(HasSubstr("COMMANDS")));
}

TEST(CommandPage, RootListsDocumentedCommandsOnly) {
  Fixture f;
  std::vector<std::string> names;
  for (const cmd::Command* command : DocumentedCommands(*f.root)) names.push_back(PageName(*command));
  // __secret is hidden, so the walk leaves it out, along with anything below it.
  EXPECT_EQ(names, (std::vector<std::string>{"tessra", "tessra-thing", "tessra-thing-rm"}));

  const std::string page = CommandPage(*f.root, "1");
  EXPECT_THAT(page, HasSubstr(".SH NAME\ntessra \\- a tool\n"));
  EXPECT_THAT(page, HasSubstr(".SH COMMANDS\n.TP\n\\fBtessra\\-thing\\fR(1)\nManage things\n"));
  EXPECT_THAT(page, Not(HasSubstr("__secret")));
  // The root page shows every environment entry, since each listed command path lies below tessra.
  EXPECT_THAT(page, HasSubstr("\\fBTESSRA_REFRESH_TOKEN\\fR"));
  EXPECT_THAT(page, HasSubstr("\\fBtessra\\-server\\fR(1)"));
}

TEST(ServerPage, CommandsAndFlagsFromTheRecords) {
  constexpr server::cmd::FlagSpec kFlags[] = {
      {"data", "DIR", "the data folder"},
      {"allow-remote", "", "allow it"},
  };
  const server::cmd::Command commands[] = {
      {"backup", "FILE", "copy it", "Writes a copy.", kFlags},
  };
  const std::string page = ServerPage(commands, "1");
  // The argument string follows [flags], in italics.
  EXPECT_THAT(page, HasSubstr(".SS backup\n\\fBtessra\\-server backup\\fR [flags] \\fIFILE\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".PP\nWrites a copy.\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-data\\fR \\fIDIR\\fR\nthe data folder\n"));
  // A flag with an empty argument prints no placeholder.
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-allow\\-remote\\fR\nallow it\n"));
  EXPECT_THAT(page, HasSubstr("\\fBTESSRA_SERVER_ADMIN_TOKEN\\fR"));
}

}  // namespace
}  // namespace tessra::manpages
