// Flags of one command: records, storage binding, and parsing of a command's words.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tessra::cmd {

enum class FlagType { kString, kBool };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kString;
  std::string help;
  bool required = false;
  bool given = false;  // set when the flag occurs on the command line, even with an empty value
  // Exactly one of these points at the storage the flag writes (shared or the flag's own).
  std::string* string_value = nullptr;
  bool* bool_value = nullptr;

  // "-q, --quiet" or "--stdin", as flag errors name a flag.
  std::string DisplayName() const;
  Result<void> Set(std::string_view value);
};

// Parses the boolean forms 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  // Storage owned elsewhere (shared between sibling commands, or a handler's variable).
  Flag& AddString(std::string name, std::string help, std::string* storage);
  Flag& AddBool(std::string name, char shorthand, std::string help, bool* storage);
  // Storage kept inside the flag record; read back with StringValue().
  Flag& AddOwnedString(std::string name, std::string help);
  Flag& AddOwnedBool(std::string name, char shorthand, std::string help);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // The string value of a flag looked up by name; empty when there is no such flag.
  std::string StringValue(std::string_view name) const;
  // Flags sorted by name (byte order), as listings and checks visit them.
  std::vector<Flag*> Sorted() const;
  bool empty() const { return flags_.empty(); }

  // Sets flags from `words` and returns the positional words in order. After a standalone
  // "--" every word is positional and the "--" is dropped.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

 private:
  Flag& Add(Flag flag);
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<bool>> owned_bools_;
};

}  // namespace tessra::cmd
