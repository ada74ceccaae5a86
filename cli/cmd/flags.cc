/*
 * Implements the flag records and the parser that splits a command's words into flag values and
 * positional words. Each Flag writes through a pointer to storage that a caller supplies or that
 * the FlagSet keeps itself in owned_strings_ and owned_bools_, so parsed values end up in the
 * caller's variables. Parse walks the words once with a shared index `next`. ParseLong and
 * ParseShortGroup advance that index when a flag takes its value from the following word. Lookup
 * and LookupShorthand scan in insertion order and return the first match, while Sorted gives
 * listings name order without reordering the set.
 */
#include "cli/cmd/flags.h"

#include <algorithm>

#include "shared/quote.h"

namespace tessra::cmd {

using shared::Quote;
using shared::QuoteChar;

std::string Flag::DisplayName() const {
  if (shorthand != 0) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// Only these twelve exact spellings are accepted, so "yes", "TrUe" or an empty string fail.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Fail("not a boolean (use true or false)");
}

// A bool flag turns down any text ParseBool refuses, with an error naming the flag, as in
// --readonly=maybe, and a string flag stores any text, empty included; given is set only after the
// value is stored.
Result<void> Flag::Set(std::string_view value) {
  if (type == FlagType::kBool) {
    auto parsed = ParseBool(value);
    if (!parsed) {
      return Fail("invalid argument " + Quote(value) + " for " + Quote(DisplayName()) +
                  " flag: " + parsed.error().message());
    }
    *bool_value = *parsed;
  } else {
    *string_value = std::string(value);
  }
  given = true;
  return {};
}

Flag& FlagSet::Add(Flag flag) {
  // Each record sits in its own unique_ptr, so the Flag& returned here and pointers from Lookup
  // stay valid while more flags are added.
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& FlagSet::AddString(std::string name, std::string help, std::string* storage) {
  return Add(Flag{.name = std::move(name), .type = FlagType::kString, .help = std::move(help),
                  .string_value = storage});
}

Flag& FlagSet::AddBool(std::string name, char shorthand, std::string help, bool* storage) {
  return Add(Flag{.name = std::move(name), .shorthand = shorthand, .type = FlagType::kBool,
                  .help = std::move(help), .bool_value = storage});
}

Flag& FlagSet::AddOwnedString(std::string name, std::string help) {
  // The unique_ptr keeps the storage's address fixed as the vector grows, because the flag holds a
  // raw pointer to it for the set's whole lifetime.
  owned_strings_.push_back(std::make_unique<std::string>());
  return AddString(std::move(name), std::move(help), owned_strings_.back().get());
}

Flag& FlagSet::AddOwnedBool(std::string name, char shorthand, std::string help) {
  owned_bools_.push_back(std::make_unique<bool>(false));
  return AddBool(std::move(name), shorthand, std::move(help), owned_bools_.back().get());
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& f : flags_) {
    // The zero check keeps a flag without a shorthand from matching a lookup of char 0.
    if (f->shorthand != 0 && f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

std::string FlagSet::StringValue(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->string_value != nullptr ? *f->string_value : std::string();
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  // stable_sort keeps flags of equal name in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

namespace {

using Words = std::vector<std::string>;

// "--name", "--name=value" or "--name value".
Result<void> ParseLong(const FlagSet& set, const std::string& word, const Words& words,
                       size_t& next) {
  std::string_view body = std::string_view(word).substr(2);
  // Parse takes a bare "--" itself, so this refuses forms such as "---x" and "--=v".
  if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + word);
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  Flag* flag = set.Lookup(name);
  if (flag == nullptr) return Fail("unknown flag: --" + std::string(name));
  // After "=", the rest is the value even when empty: "--project=" stores an empty string and
  // marks the flag given.
  if (eq != std::string_view::npos) return flag->Set(body.substr(eq + 1));
  // A bool flag without "=" never takes the next word, so in "--quiet foo" the word foo stays
  // positional.
  if (flag->type == FlagType::kBool) return flag->Set("true");
  // The next word is taken even if it starts with a dash: "--project --quiet" sets project to
  // "--quiet".
  if (next < words.size()) return flag->Set(words[next++]);
  return Fail("flag needs an argument: " + word);
}

// A group of shorthands after one dash, taken letter by letter.
Result<void> ParseShortGroup(const FlagSet& set, const std::string& word, const Words& words,
                             size_t& next) {
  std::string_view rest = std::string_view(word).substr(1);
  while (!rest.empty()) {
    const char letter = rest[0];
    Flag* flag = set.LookupShorthand(letter);
    if (flag == nullptr) {
      return Fail("unknown shorthand flag: " + QuoteChar(static_cast<unsigned char>(letter)) +
                  " in -" + std::string(rest));
    }
    // "-k=v" ends the group. In "-qa=x", q is set true first, and then a gets "x".
    if (rest.size() > 2 && rest[1] == '=') {
      TRY(flag->Set(rest.substr(2)));
      return {};
    }
    // Bool letters are set and the loop moves on, so "-qv" sets both flags.
    if (flag->type == FlagType::kBool) {
      TRY(flag->Set("true"));
      rest.remove_prefix(1);
      continue;
    }
    // A string flag takes the rest of the group as its value: "-pfoo" gives p the value "foo".
    if (rest.size() > 1) {
      TRY(flag->Set(rest.substr(1)));
      return {};
    }
    if (next < words.size()) {
      TRY(flag->Set(words[next++]));
      return {};
    }
    return Fail("flag needs an argument: " + QuoteChar(static_cast<unsigned char>(letter)) +
                " in -" + std::string(rest));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> FlagSet::Parse(const Words& words) {
  Words positional;
  size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next++];
    // A lone "-", and any word not starting with a dash, is positional.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
    } else if (word == "--") {
      // Every word after "--" is kept as it is, even words that look like flags.
      positional.insert(positional.end(), words.begin() + static_cast<long>(next), words.end());
      break;
    } else if (word[1] == '-') {
      TRY(ParseLong(*this, word, words, next));
    } else {
      TRY(ParseShortGroup(*this, word, words, next));
    }
  }
  return positional;
}

}  // namespace tessra::cmd
