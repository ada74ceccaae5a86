/*
 * Runs the command that Resolve reached and reports the outcome. RunCommand attaches the help flag
 * and parses flags unless the command turns parsing off. It then checks for a help request,
 * runnability, the argument rule and required flags, and only then calls the handler. ExecuteTree
 * prints either the help text or an error with a hint to the error stream, and returns the failure
 * in every failing case.
 */
#include "cli/cmd/run_command.h"

#include <cstdio>

#include "cli/cmd/output.h"
#include "cli/cmd/resolve.h"
#include "cli/cmd/usage.h"
#include "shared/quote.h"

namespace tessra::cmd {
namespace {

std::string Count(const char* format, int a, int b) {
  char buffer[128];
  // snprintf truncates anything longer than 127 characters and always terminates the buffer.
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

Result<void> CheckRequiredFlags(const Command& command) {
  std::string missing;
  for (const Flag* flag : command.flags().Sorted()) {
    if (!flag->required || flag->given) continue;
    // Joins names as a", "b; the outer quotes added below give required flag(s) "a", "b" not set,
    // in Sorted() order.
    missing += (missing.empty() ? "" : "\", \"") + flag->name;
  }
  if (missing.empty()) return {};
  return Fail("required flag(s) \"" + missing + "\" not set");
}

}  // namespace

Result<void> CheckArgs(const Command& command, const std::vector<std::string>& args) {
  const ArgRule& rule = command.definition().args;
  const int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgRule::Kind::kAny:
      return {};
    case ArgRule::Kind::kExactly:
      // Example: an Exactly(1) command given no words fails with "accepts 1 arg(s), received 0".
      if (n != rule.min) return Fail(Count("accepts %d arg(s), received %d", rule.min, n));
      return {};
    case ArgRule::Kind::kAtLeast:
      if (n < rule.min) {
        return Fail(Count("requires at least %d arg(s), only received %d", rule.min, n));
      }
      return {};
    case ArgRule::Kind::kBetween:
      if (n < rule.min || n > rule.max) {
        return Fail("accepts between " + std::to_string(rule.min) + " and " +
                    std::to_string(rule.max) + " arg(s), received " + std::to_string(n));
      }
      return {};
    case ArgRule::Kind::kNone:
      // A command that takes no arguments reports its first stray word in the same wording the
      // resolver uses.
      if (n > 0) {
        return Fail("unknown command " + shared::Quote(args[0]) + " for " +
                    shared::Quote(command.Path()));
      }
      return {};
  }
  // Reached only for a kind value outside the enumerators, which passes.
  return {};
}

RunOutcome RunCommand(Command& command, const std::vector<std::string>& words) {
  // The help flag must exist before Parse so that --help is recognised.
  command.AttachHelpFlag();
  std::vector<std::string> positional = words;
  // With flag parsing off, every word, --help included, goes to the handler unparsed and no help
  // check runs.
  if (!command.definition().flag_parsing_off) {
    auto parsed = command.flags().Parse(words);
    if (!parsed) return {.error = parsed.error()};
    positional = std::move(*parsed);
    const Flag* help = command.flags().Lookup("help");
    // A help request wins over the later checks, so --help works even when arguments or required
    // flags are missing.
    if (help != nullptr && help->bool_value != nullptr && *help->bool_value) return {.help = true};
  }
  // A command that cannot run shows its help instead of failing.
  if (!command.Runnable()) return {.help = true};
  if (auto ok = CheckArgs(command, positional); !ok) return {.error = ok.error()};
  if (auto ok = CheckRequiredFlags(command); !ok) return {.error = ok.error()};
  if (auto ok = command.definition().handler(command, positional); !ok) return {.error = ok.error()};
  return {};
}

Result<void> ExecuteTree(Command& root, const std::vector<std::string>& args) {
  Resolution found = Resolve(root, args);
  if (found.error) {
    PrintError("Error: " + found.error->message() + "\n");
    // Resolution failures get a --help hint for the command reached rather than the full usage
    // text.
    PrintError("Run '" + found.command->Path() + " --help' for usage.\n");
    return Fail(*found.error);
  }
  RunOutcome outcome = RunCommand(*found.command, found.words);
  if (outcome.help) {
    return Print(HelpText(*found.command));
  }
  if (outcome.error) {
    PrintError("Error: " + outcome.error->message() + "\n");
    // Failures after resolution print the whole usage text of the command.
    PrintError(UsageText(*found.command) + "\n");
    return Fail(*outcome.error);
  }
  return {};
}

}  // namespace tessra::cmd
