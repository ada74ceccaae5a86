/*
 * Builds the help and usage texts that ExecuteTree prints. HelpText puts the trimmed long or short
 * description ahead of UsageText. UsageText assembles the use line, aliases, a padded table of
 * children, the flag table from FlagListing and a closing hint. Each section appears only when it
 * applies.
 */
#include "cli/cmd/usage.h"

#include <algorithm>

#include "shared/text.h"

namespace tessra::cmd {
namespace {

// Works in two passes: it builds each left column and finds the widest, then pads every line to
// that width plus three blanks. Example: a widest "  -q, --quiet" of 13 characters starts every
// help text 16 characters in.
std::string FlagListing(const FlagSet& flags) {
  struct Line {
    std::string left, help;
  };
  std::vector<Line> lines;
  size_t widest = 0;
  for (const Flag* flag : flags.Sorted()) {
    // Six leading blanks line a long-only flag's "--" up with the "--" of flags that have a
    // shorthand.
    std::string left = flag->shorthand != 0
                           ? std::string("  -") + flag->shorthand + ", --" + flag->name
                           : "      --" + flag->name;
    if (flag->type == FlagType::kString) left += " string";
    widest = std::max(widest, left.size());
    lines.push_back({std::move(left), flag->help});
  }
  std::string text;
  for (const Line& line : lines) {
    text += line.left + std::string(widest - line.left.size() + 3, ' ') + line.help + "\n";
  }
  // Trimming removes the final line break and the padding left by any trailing empty help text.
  return std::string(shared::TrimEnd(text, shared::kAsciiSpace));
}

}  // namespace

std::string UseLine(const Command& command) {
  std::string line = command.parent() == nullptr
                         ? command.definition().use
                         : command.parent()->Path() + " " + command.definition().use;
  if (command.HasVisibleFlags() && line.find("[flags]") == std::string::npos &&
      !command.definition().flags_out_of_use_line) {
    line += " [flags]";
  }
  return line;
}

std::string UsageText(const Command& command) {
  const bool has_children = command.HasAvailableChild();
  std::string text = "Usage:";
  if (command.Runnable()) text += "\n  " + UseLine(command);
  if (has_children) text += "\n  " + command.Path() + " [command]";
  if (!command.definition().aliases.empty()) {
    text += "\n\nAliases:\n  " + command.Name();
    for (const std::string& alias : command.definition().aliases) text += ", " + alias;
  }
  if (has_children) {
    text += "\n\nAvailable Commands:";
    const size_t width = command.ChildNameWidth();
    for (const Command* child : command.SortedChildren()) {
      // The help child is listed even when it is not available.
      if (!child->Available() && child->Name() != "help") continue;
      std::string name = child->Name();
      // Names are padded to ChildNameWidth; a longer name is left whole.
      name.resize(std::max(width, name.size()), ' ');
      text += "\n  " + name + " " + child->definition().short_help;
    }
  }
  if (command.HasVisibleFlags()) text += "\n\nFlags:\n" + FlagListing(command.flags());
  if (has_children) {
    text += "\n\nUse \"" + command.Path() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

std::string HelpText(const Command& command) {
  const std::string& described =
      command.definition().long_help.empty() ? command.definition().short_help : command.definition().long_help;
  std::string text;
  const std::string_view trimmed = shared::TrimEnd(described, shared::kAsciiSpace);
  if (!trimmed.empty()) text = std::string(trimmed) + "\n\n";
  // A command that is neither runnable nor has children gets only its description.
  if (command.Runnable() || !command.children().empty()) text += UsageText(command);
  return text;
}

}  // namespace tessra::cmd
