// Answers to the completion scripts: the candidates for the word under the cursor, computed
// from the command tree, and the line protocol that carries them back to the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/command.h"

namespace tessra::cmd {

// Bits of the directive that ends every answer; no bit lets the shell complete file names.
enum CompletionDirective : int {
  kDirectiveError = 1,           // offer nothing
  kDirectiveNoSpace = 2,         // no space after the completed word
  kDirectiveNoFileComp = 4,      // no file-name completion
  kDirectiveFilterFileExt = 8,   // the candidates are file extensions to filter by
  kDirectiveFilterDirs = 16,     // directories only (within the one candidate, if any)
  kDirectiveKeepOrder = 32,      // keep the candidates in the given order
};

struct CompletionAnswer {
  std::vector<std::string> candidates;  // "value" or "value\tdescription"
  int directive = 0;
  std::optional<std::string> error;     // why the words could not be completed
};

// The name by which the completion scripts ask for candidates without descriptions (an alias
// of "__complete").
inline constexpr std::string_view kNoDescriptionsName = "__completeNoDesc";

// Completes the last of `words`; the words before it are the command line typed so far.
// `words` must not be empty.
CompletionAnswer Complete(Command& root, std::vector<std::string> words);

// The answer as the scripts read it: one candidate per line (first line of its description
// only, or none), then ":" and the directive.
std::string FormatAnswer(const CompletionAnswer& answer, bool descriptions);

// The names of the directive's bits, for the diagnostic line on standard error.
std::string DirectiveNames(int directive);

}  // namespace tessra::cmd
