/*
 * Parses the arguments against a command's FlagSpec table, fills flags the command line left unset
 * from TESSRA_SERVER_* variables, and renders the flag table for help. ParseFlags makes two
 * passes. First it sorts arguments into positionals and per-flag value lists; then, spec by spec,
 * it takes the command-line values or else the environment's. Each flag holds a list of strings:
 * Get reads the last one, and All reads them all.
 */
#include "server/cmd/flags.h"

#include <algorithm>

#include <fmt/core.h>

#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::server::cmd {
namespace {

// Linear search by name; returns nullptr for a flag the command does not have.
const FlagSpec* FindSpec(std::span<const FlagSpec> specs, std::string_view name) {
  auto found = std::ranges::find(specs, name, &FlagSpec::name);
  return found == specs.end() ? nullptr : &*found;
}

// Lowercased first, so "TRUE" and "Yes" count as on; an empty value means off.
Result<bool> SwitchValue(std::string_view variable, std::string_view text) {
  const std::string lower = shared::AsciiLower(text);
  if (lower == "1" || lower == "true" || lower == "yes") return true;
  if (lower.empty() || lower == "0" || lower == "false" || lower == "no") return false;
  return Fail(fmt::format("{} wants 1, true, yes, 0, false or no; got {}", variable,
                          shared::Quote(text)));
}

}  // namespace

std::string ParsedFlags::Get(std::string_view name, std::string_view fallback) const {
  auto found = values_.find(std::string(name));
  // A missing flag or an empty list gives the fallback. A repeated flag gives its last value.
  if (found == values_.end() || found->second.empty()) return std::string(fallback);
  return found->second.back();
}

std::vector<std::string> ParsedFlags::All(std::string_view name) const {
  auto found = values_.find(std::string(name));
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

// "root-key-file" becomes "TESSRA_SERVER_ROOT_KEY_FILE".
std::string EnvironmentName(std::string_view flag) {
  std::string name = "TESSRA_SERVER_" + shared::AsciiUpper(flag);
  std::ranges::replace(name, '-', '_');
  return name;
}

Result<ParsedFlags> ParseFlags(std::span<const FlagSpec> specs, std::span<const std::string> args,
                               const std::map<std::string, std::string>& environment) {
  ParsedFlags parsed;
  std::map<std::string, std::vector<std::string>> fromCommandLine;
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-", any word without a leading dash, and everything after "--" are positionals.
    if (flagsEnded || !arg.starts_with('-') || arg == "-") {
      parsed.positional_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    // Help is checked before any lookup, so -h works whatever the command's flags are.
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    // Strips one or two dashes. "--data=/x" splits into name "data" and value "/x".
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Only the "--" form is looked up, so any single-dash word other than -h is an unknown flag.
    const FlagSpec* spec = arg.starts_with("--") ? FindSpec(specs, name) : nullptr;
    if (!spec) {
      return Fail(fmt::format("unknown flag {}; an argument that begins with \"-\" goes after "
                              "\"--\"",
                              shared::Quote(arg)));
    }
    if (spec->argument.empty()) {
      if (value) return Fail(fmt::format("--{} takes no value", spec->name));
      // A switch is recorded as the value "1".
      fromCommandLine[std::string(spec->name)].push_back("1");
      continue;
    }
    if (!value) {
      // "--data" as the last argument fails. Otherwise the next argument is taken as the value
      // even if it starts with "-".
      if (i + 1 >= args.size()) return Fail(fmt::format("--{} needs a value", spec->name));
      value = args[++i];
    }
    auto& values = fromCommandLine[std::string(spec->name)];
    // For a flag that is not repeatable, the last one wins: "--data a --data b" keeps "b".
    if (!spec->repeatable) values.clear();
    values.push_back(std::move(*value));
  }

  for (const FlagSpec& spec : specs) {
    const std::string name(spec.name);
    // Any command-line value replaces the environment entirely, even for a repeatable flag.
    if (auto given = fromCommandLine.find(name); given != fromCommandLine.end()) {
      parsed.values_[name] = std::move(given->second);
      continue;
    }
    if (!spec.fromEnvironment) continue;
    const std::string variable = EnvironmentName(spec.name);
    auto env = environment.find(variable);
    if (env == environment.end()) continue;
    if (spec.argument.empty()) {
      // A switch variable of "0" or "" leaves the flag unset; an unreadable value fails the whole
      // parse.
      TRY_ASSIGN(bool on, SwitchValue(variable, env->second));
      if (on) parsed.values_[name].push_back("1");
    } else if (spec.repeatable) {
      // " a, ,b" gives {"a", "b"}: parts are trimmed and empty ones are dropped.
      for (std::string_view part : shared::Split(env->second, ',')) {
        part = shared::Trim(part, shared::kBlanks);
        if (!part.empty()) parsed.values_[name].emplace_back(part);
      }
    } else if (!env->second.empty()) {
      parsed.values_[name].push_back(env->second);
    }
  }
  return parsed;
}

// The left column is padded to the longest entry. That includes "-h, --help" (10 characters), so
// "--admin-token-file FILE" (23 characters) sets the width to 23.
std::string FlagsHelp(std::span<const FlagSpec> specs) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  size_t width = 0;
  for (const FlagSpec& spec : specs) {
    std::string left = fmt::format("--{}", spec.name);
    if (!spec.argument.empty()) left += fmt::format(" {}", spec.argument);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), spec.help);
  }
  width = std::max(width, std::string_view("-h, --help").size());
  std::string text = "Flags:\n";
  // Each line is two spaces, the left column padded to the width, two spaces, then the help.
  for (const auto& [left, help] : lines) text += fmt::format("  {:<{}}  {}\n", left, width, help);
  text += fmt::format("  {:<{}}  {}\n", "-h, --help", width, "show this help");
  return text;
}

}  // namespace tessra::server::cmd
