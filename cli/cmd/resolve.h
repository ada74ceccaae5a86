// Finding the command that a command line names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/command.h"
#include "shared/error.h"

namespace tessra::cmd {

struct Resolution {
  Command* command;                 // the command reached (the root when resolution failed)
  std::vector<std::string> words;   // its remaining words, flags included
  std::optional<Error> error;       // an unrecognised word at the root
};

// Walks down from `root` while the first candidate word names a child.
Resolution Resolve(Command& root, std::vector<std::string> words);

// The words that could name a subcommand of `command`: flags, their values, empty words
// and everything after "--" are left out. Flags are judged against `command` only.
std::vector<std::string> CandidateWords(const Command& command,
                                        const std::vector<std::string>& words);

// "\n\nDid you mean this?\n\t<name>\n..." for the root's children close to `typed`; or "".
std::string Suggestions(const Command& root, std::string_view typed);

}  // namespace tessra::cmd
