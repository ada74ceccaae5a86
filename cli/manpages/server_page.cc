/*
 * Builds the tessra-server man page from a fixed header and description, one subsection per entry
 * of the given command table, and fixed ENVIRONMENT, EXIT STATUS and SEE ALSO sections. For each
 * command it uses the name, the argument string, the description and the flag specs, and for each
 * flag the name, the argument placeholder and the help. Text from the records passes through
 * Escape or Paragraphs, and so does most of the fixed prose, so hyphens and non-ASCII characters
 * come out escaped.
 */
#include "cli/manpages/server_page.h"

#include <fmt/core.h>

#include "cli/manpages/roff.h"

namespace tessra::manpages {
namespace {

std::string Flag(const server::cmd::FlagSpec& flag) {
  std::string text = "\\fB\\-\\-" + Escape(flag.name) + "\\fR";
  // An empty argument marks a flag that takes no value: --allow-remote prints bare, while --data
  // prints followed by \fIDIR\fR.
  if (!flag.argument.empty()) text += " \\fI" + Escape(flag.argument) + "\\fR";
  return text;
}

}  // namespace

std::string ServerPage(std::span<const server::cmd::Command> commands, std::string_view version) {
  // The version appears in the fourth field of the .TH header, after "tessra ".
  std::string page = ".TH TESSRA\\-SERVER 1 \"\" \"tessra " + Escape(version) +
                     "\" \"tessra Manual\"\n"
                     ".SH NAME\n"
                     "tessra\\-server \\- the tessra secrets service\n"
                     ".SH SYNOPSIS\n\\fBtessra\\-server\\fR \\fIcommand\\fR [flags]\n"
                     ".SH DESCRIPTION\n" +
                     Paragraphs(
                         "Serves the API that tessra speaks: projects, setup keys, devices and "
                         "secrets, every value encrypted at rest under a per-project key that "
                         "the root key wraps. serve keeps its data in a folder (SQLite); dev "
                         "keeps it in memory, for development and tests.\n\n"
                         "serve and dev print \"listening on URL\" as their first line on "
                         "standard output. SIGINT or SIGTERM stops them after the requests under "
                         "way; SIGHUP makes serve reopen its audit log.\n\n"
                         "projects, delete-project, devices, keys, revoke-device, revoke-key and "
                         "status ask a running server (--url) through its admin API, with the "
                         "admin token; the server does the work and audits it. init, backup, "
                         "restore and rotate-root-key work on the data themselves and write "
                         "their own audit lines.");
  page += ".SH COMMANDS\n";
  // Commands appear in the table's order; nothing is sorted here.
  for (const server::cmd::Command& command : commands) {
    std::string synopsis = "\\fBtessra\\-server " + Escape(command.name) + "\\fR [flags]";
    // For backup with the argument FILE, this gives "tessra-server backup [flags] FILE", with the
    // argument in italics.
    if (!command.arguments.empty()) synopsis += " \\fI" + Escape(command.arguments) + "\\fR";
    page += ".SS " + Escape(command.name) + "\n" + synopsis + "\n.PP\n" +
            Paragraphs(command.description);
    // Each flag is a tagged paragraph after the command's description, in the record's order.
    for (const server::cmd::FlagSpec& flag : command.flags) {
      page += ".TP\n" + Flag(flag) + "\n" + Escape(flag.help) + "\n";
    }
  }
  // This section is fixed text; it is not derived from the command table.
  page += ".SH ENVIRONMENT\n"
          ".TP\n\\fBTESSRA_SERVER_\\fR\\fIFLAG\\fR\n" +
          Escape("Every flag with a value, in upper snake case: TESSRA_SERVER_DATA for --data. "
                 "The command line wins. --allow-remote and --with-devices are read from the "
                 "command line only.") +
          "\n.TP\n\\fBTESSRA_SERVER_ADMIN_TOKEN\\fR\n" +
          Escape("The admin token when no --admin-token-file and no systemd credential is "
                 "given; the operator's commands read /etc/tessra-server/admin-token when this "
                 "is not set either. There is no built-in one; serve wants at least 32 bytes.") +
          "\n.TP\n\\fBCREDENTIALS_DIRECTORY\\fR\n" +
          Escape("Set by systemd's LoadCredential=: admin-token and root-key are read from "
                 "there when their flags are not given.") +
          "\n.SH EXIT STATUS\n" +
          Escape("0 on success and after SIGINT or SIGTERM; 1 when a command fails; 2 for a "
                 "fault in the command line.") +
          "\n.SH SEE ALSO\n\\fBtessra\\fR(1)\n";
  return page;
}

}  // namespace tessra::manpages
