/*
 * Resolves a command line to a command in the tree. Resolve repeatedly takes the first candidate
 * word of the current command, which is a word that is not a flag, not a flag's value and not
 * after "--". It steps into the child that word names and removes the word from the list, so the
 * words left over belong to the command reached. Flags are judged only against the command in hand
 * at each step. When a parentless group that accepts any arguments is left with an unmatched
 * candidate, it builds an unknown-command error with edit-distance suggestions.
 */
#include "cli/cmd/resolve.h"

#include <algorithm>

#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::cmd {
namespace {

// A null flag, meaning an unknown name, counts as not boolean, so an unknown flag is taken to
// consume the next word.
bool IsBoolFlag(const Flag* flag) { return flag != nullptr && flag->type == FlagType::kBool; }

// Whether `word` is a flag that takes the following word as its value.
bool TakesNextWord(const Command& command, const std::string& word) {
  // Forms like --name=value and -x=value carry their value inline, so the next word stays free.
  if (word.find('=') != std::string::npos) return false;
  if (word.starts_with("--")) return !IsBoolFlag(command.flags().Lookup(word.substr(2)));
  // Only a lone shorthand like -p can take the next word; -abc and a bare "-" never do.
  if (word.size() == 2 && word[0] == '-') {
    return !IsBoolFlag(command.flags().LookupShorthand(word[1]));
  }
  return false;
}

// `words` without the first word equal to `name` that is neither a flag nor a flag's value.
std::vector<std::string> WithoutWord(const Command& command, std::vector<std::string> words,
                                     const std::string& name) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Nothing after "--" can be a subcommand name, so the search stops and the words stay
    // unchanged.
    if (word == "--") break;
    if (TakesNextWord(command, word)) {
      // Skipping the value means a flag value spelled like `name` is never erased; at the end of
      // the list this increment just ends the loop.
      ++i;
    } else if (!word.starts_with("-") && word == name) {
      // Only the first match is erased; later words with the same spelling stay as arguments.
      words.erase(words.begin() + static_cast<long>(i));
      break;
    }
  }
  return words;
}

// Computes the Levenshtein distance with a single row: row[j] holds the distance between the first
// i characters of a and the first j characters of b, and diagonal carries the previous row's
// row[j-1]. Example: "lsit" against "list" gives 2, two substitutions, which is within the limit
// Suggestions uses.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> CandidateWords(const Command& command,
                                        const std::vector<std::string>& words) {
  std::vector<std::string> candidates;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (TakesNextWord(command, word)) {
      // A value-taking flag as the last word has no value to skip, so the scan ends.
      if (i + 1 >= words.size()) break;
      ++i;
    } else if (!word.empty() && word[0] != '-') {
      candidates.push_back(word);
    }
  }
  return candidates;
}

std::string Suggestions(const Command& root, std::string_view typed) {
  const std::string lower_typed = shared::AsciiLower(typed);
  std::string text;
  for (const Command* child : root.children()) {
    if (!child->Available()) continue;
    const std::string name = shared::AsciiLower(child->Name());
    // Matching is ASCII case-insensitive, but the child's name is printed in its own case, in
    // children() order.
    if (EditDistance(lower_typed, name) <= 2 || name.starts_with(lower_typed)) {
      text += "\t" + child->Name() + "\n";
    }
  }
  // An empty result carries no heading, so callers can append it unconditionally.
  return text.empty() ? text : "\n\nDid you mean this?\n" + text;
}

Resolution Resolve(Command& root, std::vector<std::string> words) {
  Command* current = &root;
  while (true) {
    // Candidates are recomputed from the shrinking word list against each new command's own flags.
    const std::vector<std::string> candidates = CandidateWords(*current, words);
    if (candidates.empty()) break;
    Command* next = current->FindChild(candidates[0]);
    // The first candidate that names no child stops the walk and stays in the words as a
    // positional argument.
    if (next == nullptr) break;
    words = WithoutWord(*current, std::move(words), candidates[0]);
    next->set_called_as(candidates[0]);
    current = next;
  }
  Resolution result{current, std::move(words), std::nullopt};
  // Only this kind of root reports a leftover word here; any other command leaves leftovers to its
  // own rule in CheckArgs.
  const bool group_root = current->definition().args.kind == ArgRule::Kind::kAny &&
                          !current->children().empty() && current->parent() == nullptr;
  if (group_root) {
    const std::vector<std::string> candidates = CandidateWords(*current, result.words);
    if (!candidates.empty()) {
      result.error = Error("unknown command " + shared::Quote(candidates[0]) + " for " +
                           shared::Quote(current->Path()) + Suggestions(*current, candidates[0]));
    }
  }
  return result;
}

}  // namespace tessra::cmd
