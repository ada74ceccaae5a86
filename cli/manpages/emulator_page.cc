/*
 * Builds the roff man page of the emulator from its help text and version. The help is split at
 * the "Flags:" heading. The first line of the part before it gives the synopsis and the rest gives
 * the description, while each line after the heading becomes an OPTIONS entry. Fixed sections on
 * the environment, exit status and related pages follow.
 */
#include "cli/manpages/emulator_page.h"

#include <algorithm>
#include <vector>

#include "cli/manpages/roff.h"
#include "shared/text.h"

namespace tessra::manpages {
namespace {

constexpr std::string_view kFlagsHeading = "\nFlags:\n";

struct FlagLine {
  std::string_view spec, text;
};

// The flag list: each line's flag and its description, which all start in the column of the
// first line with two blanks between the two.
std::vector<FlagLine> ParseFlags(std::string_view list) {
  std::vector<std::string_view> lines = shared::SplitLines(list);
  std::erase_if(lines, [](std::string_view line) { return line.empty(); });
  // For example, in "  -h, --help     show help" the first double blank is at 12, searched from 2
  // to skip the indent, and the text starts at 17, so column is 17. When no line has a gap, column
  // stays 0, and each whole line becomes text with an empty spec.
  size_t column = 0;
  for (std::string_view line : lines) {
    const size_t gap = line.find("  ", 2);
    if (gap == std::string_view::npos) continue;
    column = line.find_first_not_of(' ', gap);
    break;
  }
  std::vector<FlagLine> flags;
  for (std::string_view line : lines) {
    // Lines no longer than the column have no text and are dropped.
    if (line.size() <= column) continue;
    flags.push_back({shared::Trim(line.substr(0, column), shared::kBlanks), line.substr(column)});
  }
  return flags;
}

// "--listen ADDR:PORT" as bold flag and italic argument; "-h, --help" as two bold flags.
std::string FlagSpec(std::string_view spec) {
  // A trailing comma is cut off before the font change and put back after it, so "-h," gives
  // \fB-h\fR followed by a plain comma. The min when removing the prefix keeps the last word,
  // which has no space after it, from stepping past the end.
  std::string text;
  while (!spec.empty()) {
    const size_t end = std::min(spec.find(' '), spec.size());
    std::string_view word = spec.substr(0, end);
    spec.remove_prefix(std::min(end + 1, spec.size()));
    const bool comma = word.ends_with(',');
    if (comma) word.remove_suffix(1);
    text += (word.starts_with('-') ? "\\fB" : "\\fI") + Escape(word) + "\\fR";
    if (comma) text += ",";
    if (!spec.empty()) text += " ";
  }
  return text;
}

}  // namespace

std::string EmulatorPage(std::string_view help, std::string_view version) {
  const size_t flags_at = help.find(kFlagsHeading);
  const std::string_view head = help.substr(0, flags_at);
  const size_t usage_end = std::min(head.find('\n'), head.size());
  std::string_view usage = head.substr(0, usage_end);
  // Removes the seven characters of "Usage: ".
  if (usage.starts_with("Usage: ")) usage.remove_prefix(7);
  // Starts at the newline that ends the usage line, or is empty when the head is a single line.
  const std::string_view description = head.substr(usage_end);

  // The synopsis keeps only what follows the first space of usage: "tessra-emulator [flags]" gives
  // " [flags]" after the bold name, and a usage without a space adds nothing.
  std::string page = ".TH TESSRA\\-EMULATOR 1 \"\" \"tessra " + Escape(version) +
                     "\" \"tessra Manual\"\n"
                     ".SH NAME\n"
                     "tessra\\-emulator \\- local emulator of the secrets service, for development "
                     "and tests\n"
                     ".SH SYNOPSIS\n\\fBtessra\\-emulator\\fR" +
                     Escape(usage.substr(std::min(usage.find(' '), usage.size()))) + "\n" +
                     ".SH DESCRIPTION\n" + Paragraphs(description) +
                     ".PP\n" +
                     Escape("It keeps everything in memory and listens on loopback unless told "
                            "otherwise. Its first line on standard output is \"listening on\" "
                            "and its URL. Never put real secrets in it.") +
                     "\n";
  // Help without the heading gets no OPTIONS section.
  if (flags_at != std::string_view::npos) {
    page += ".SH OPTIONS\n";
    for (const FlagLine& flag : ParseFlags(help.substr(flags_at + kFlagsHeading.size()))) {
      page += ".TP\n" + FlagSpec(flag.spec) + "\n" + Escape(flag.text) + "\n";
    }
  }
  page += ".SH ENVIRONMENT\n"
          ".TP\n\\fBTESSRA_EMULATOR_ADMIN_TOKEN\\fR\n" +
          Escape("The global admin token when --admin-token is not given. There is no built-in "
                 "one; prefer this variable to the flag, which other users can see in the process "
                 "list.") +
          "\n"
          ".SH EXIT STATUS\n" +
          Escape("0 after SIGINT or SIGTERM; 2 for bad flags, a missing admin token, or an "
                 "address that is not loopback without --allow-remote.") +
          "\n"
          ".SH SEE ALSO\n\\fBtessra\\fR(1)\n";
  return page;
}

}  // namespace tessra::manpages
