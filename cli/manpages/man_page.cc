/*
 * Renders a section-1 man page for each CLI command from its definition, its flags and its place
 * in the tree. CommandPage joins the sections in a fixed order: header, NAME, SYNOPSIS,
 * DESCRIPTION, COMMANDS, OPTIONS, ENVIRONMENT, FILES, EXIT STATUS and SEE ALSO. COMMANDS, OPTIONS,
 * ENVIRONMENT and FILES are left out when they would be empty. Text taken from the command records
 * passes through Escape or Paragraphs before it is mixed with roff requests. DocumentedCommands
 * and DocumentedChildren share one filter, Documented, so the children listed on a page are
 * exactly the children that get pages of their own.
 */
#include "cli/manpages/man_page.h"

#include <fmt/core.h>

#include <algorithm>

#include "cli/cmd/usage.h"
#include "cli/manpages/environment.h"
#include "cli/manpages/roff.h"
#include "shared/text.h"

namespace tessra::manpages {
namespace {

// Hidden commands get no page. A command that is not Available is skipped too, except help, which
// is documented whatever Available reports.
bool Documented(const cmd::Command& command) {
  return !command.definition().hidden && (command.Available() || command.Name() == "help");
}

std::vector<const cmd::Command*> DocumentedChildren(const cmd::Command& command) {
  std::vector<const cmd::Command*> children;
  for (const cmd::Command* child : command.SortedChildren()) {
    if (Documented(*child)) children.push_back(child);
  }
  return children;
}

// The page name in bold, followed by the section: `tessra secret get` becomes
// \fBtessra\-secret\-get\fR(1).
std::string Reference(const cmd::Command& command) {
  return "\\fB" + Escape(PageName(command)) + "\\fR(1)";
}

// The short description without the program's name in front ("tessra — lightweight …").
std::string_view Summary(const cmd::Command& command) {
  std::string_view summary = command.definition().short_help;
  const std::string prefix = command.Name() + " \u2014 ";
  // Only an exact prefix of the command's name, a space, an em dash and a space is removed; on the
  // test root, "tessra — a tool" gives "a tool".
  if (summary.starts_with(prefix)) summary.remove_prefix(prefix.size());
  return summary;
}

// The use line with the command path in bold; an alias gets a line of its own.
std::string Synopsis(const cmd::Command& command) {
  std::string text = ".SH SYNOPSIS\n.nf\n";
  const std::string path = command.Path();
  const auto line = [&](const std::string& shown_path, std::string_view rest) {
    text += "\\fB" + Escape(shown_path) + "\\fR" + Escape(rest) + "\n";
  };
  if (command.Runnable()) {
    const std::string use = cmd::UseLine(command);
    // The use line begins with the command path, so whatever follows path.size() characters is the
    // argument part, such as " <key> [flags]" for rm. Each alias line reuses that part after the
    // parent path plus the alias, giving "tessra thing delete <key> [flags]".
    line(path, std::string_view(use).substr(path.size()));
    const std::string parent = command.parent() == nullptr ? "" : command.parent()->Path() + " ";
    for (const std::string& alias : command.definition().aliases) {
      line(parent + alias, std::string_view(use).substr(path.size()));
    }
  }
  // A group gets a line ending in [command]; a runnable group gets both kinds of line.
  if (command.HasAvailableChild()) line(path, " [command]");
  return text + ".fi\n";
}

std::string Commands(const cmd::Command& command) {
  const std::vector<const cmd::Command*> children = DocumentedChildren(command);
  if (children.empty()) return "";
  std::string text = ".SH COMMANDS\n";
  for (const cmd::Command* child : children) {
    text += ".TP\n" + Reference(*child) + "\n" + Escape(child->definition().short_help) + "\n";
  }
  return text;
}

std::string Options(const cmd::Command& command) {
  if (command.flags().empty()) return "";
  std::string text = ".SH OPTIONS\n";
  for (const cmd::Flag* flag : command.flags().Sorted()) {
    text += ".TP\n";
    // A shorthand of 0 means the flag has none, so only the long form is printed.
    if (flag->shorthand != 0) text += fmt::format("\\fB\\-{}\\fR, ", flag->shorthand);
    text += fmt::format("\\fB\\-\\-{}\\fR", Escape(flag->name));
    // Only string flags show an argument placeholder; flags of other types print their name alone.
    if (flag->type == cmd::FlagType::kString) text += " \\fIstring\\fR";
    text += fmt::format("\n{}\n", Escape(flag->help));
    if (flag->required) text += ".br\nRequired.\n";
  }
  return text;
}

std::string Entries(std::string_view title, const std::vector<Entry>& entries,
                    const cmd::Command& command) {
  std::string text;
  for (const Entry& entry : entries) {
    // Membership is decided from the command path, so one table serves every page. The section
    // heading is added only when at least one entry matched.
    if (!Concerns(entry, command.Path())) continue;
    text += ".TP\n\\fB" + Escape(entry.name) + "\\fR\n" + Escape(entry.text) + "\n";
  }
  return text.empty() ? "" : ".SH " + std::string(title) + "\n" + text;
}

std::string ExitStatus(const cmd::Command& command) {
  std::string text =
      ".SH EXIT STATUS\n0 on success and whenever help is shown; 1 on every failure.\n";
  // The note on run's own exit status appears on run's page and on the root page, the only command
  // without a parent.
  if (command.Path() == "tessra run" || command.parent() == nullptr) {
    text += ".PP\n" +
            Escape("tessra run ends with the status of its command, or 255 when the command was "
                   "ended by a signal.") +
            "\n";
  }
  return text;
}

std::string SeeAlso(const cmd::Command& command) {
  std::vector<std::string> references;
  for (const cmd::Command* up = command.parent(); up != nullptr; up = up->parent()) {
    // Each ancestor is inserted at the front, so they read from the root down: for `tessra thing
    // rm`, first tessra, then tessra-thing.
    references.insert(references.begin(), Reference(*up));
  }
  for (const cmd::Command* child : DocumentedChildren(command)) {
    references.push_back(Reference(*child));
  }
  // Only the root page refers to the server's page.
  if (command.parent() == nullptr) references.push_back("\\fBtessra\\-server\\fR(1)");
  std::string text = ".SH SEE ALSO\n";
  for (size_t i = 0; i < references.size(); ++i) {
    // Every reference except the last ends in a comma.
    text += references[i] + (i + 1 < references.size() ? ",\n" : "\n");
  }
  return text;
}

}  // namespace

std::string PageName(const cmd::Command& command) {
  std::string name = command.Path();
  // Spaces become hyphens, which gives both the page name and the file stem.
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::vector<cmd::Command*> DocumentedCommands(cmd::Command& root) {
  // Pre-order walk. The root is always included, even when it would not pass Documented. A child
  // that is not documented is skipped together with every command below it.
  std::vector<cmd::Command*> commands = {&root};
  for (cmd::Command* child : root.SortedChildren()) {
    if (!Documented(*child)) continue;
    for (cmd::Command* below : DocumentedCommands(*child)) commands.push_back(below);
  }
  return commands;
}

std::string CommandPage(const cmd::Command& command, std::string_view version) {
  const cmd::Command::Definition& definition = command.definition();
  // The long help is used when present; the short help stands in when the long help is empty.
  const std::string& described =
      definition.long_help.empty() ? definition.short_help : definition.long_help;
  return ".TH " + Escape(shared::AsciiUpper(PageName(command))) + " 1 \"\" \"tessra " + Escape(version) +
         "\" \"tessra Manual\"\n" +
         ".SH NAME\n" + Escape(PageName(command)) + " \\- " + Escape(Summary(command)) + "\n" +
         Synopsis(command) +
         ".SH DESCRIPTION\n" + Paragraphs(described) +
         Commands(command) +
         Options(command) +
         Entries("ENVIRONMENT", EnvironmentEntries(), command) +
         Entries("FILES", FileEntries(), command) +
         ExitStatus(command) +
         SeeAlso(command);
}

}  // namespace tessra::manpages
