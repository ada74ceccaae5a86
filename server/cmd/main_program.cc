/*
 * Runs the tessra-server command line. Main first handles top-level help and --version, then finds
 * the command by name, reads the environment once, and parses the remaining arguments against that
 * command's flags. It then calls the command's handler. Faults in the command line exit with
 * status 2 and print help, failed runs exit with 1, and otherwise the handler's own status is
 * returned.
 */
#include "server/cmd/main_program.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "server/cmd/command.h"
#include "server/cmd/handlers.h"
#include "shared/quote.h"

extern char** environ;

namespace tessra::server::cmd {
namespace {

std::string ProgramHelp() {
  std::string text =
      "Usage: tessra-server <command> [flags]\n"
      "\n"
      "The tessra secrets service: one machine with its data in a folder (SQLite), or a\n"
      "development server in memory.\n"
      "\n"
      "Commands:\n";
  for (const Command& command : Commands()) {
    // Command names are padded to 16 columns so that the summaries line up.
    text += fmt::format("  {:<16}  {}\n", command.name, command.summary);
  }
  text +=
      "\n"
      "Flags:\n"
      "  -h, --help        show this help; tessra-server <command> --help shows a command's\n"
      "  --version         print the version\n";
  return text;
}

Environment ReadEnvironment() {
  Environment environment;
  // The loop guards against a null environ as well as stopping at its terminating null entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const size_t eq = text.find('=');
    // Entries without '=' are skipped. emplace keeps the first value when a name appears twice.
    if (eq == std::string_view::npos) continue;
    environment.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return environment;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print("{}", ProgramHelp());
    // A bare invocation is a usage fault (status 2), while asking for help succeeds (status 0).
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    fmt::print("tessra-server {}\n", TESSRA_VERSION);
    return 0;
  }
  const Command* command = nullptr;
  for (const Command& candidate : Commands()) {
    // No break, so if two commands shared a name the last one would be chosen.
    if (candidate.name == args[0]) command = &candidate;
  }
  if (!command) {
    fmt::print(stderr, "tessra-server: unknown command {}\n\n{}", shared::Quote(args[0]),
               ProgramHelp());
    return 2;
  }

  const Environment environment = ReadEnvironment();
  // subspan(1) drops the command name, leaving only that command's own arguments.
  auto flags = ParseFlags(command->flags, std::span(args).subspan(1), environment);
  if (!flags) {
    fmt::print(stderr, "tessra-server {}: {}\n\n{}", command->name, flags.error().message(),
               CommandHelp(*command));
    return 2;
  }
  if (flags->help) {
    fmt::print("{}", CommandHelp(*command));
    return 0;
  }
  // HandlerOf is not null-checked here. The command came from Commands(), so every name in that
  // table must also be listed in kHandlers.
  auto status = HandlerOf(command->name)(*flags, environment);
  if (!status) {
    fmt::print(stderr, "tessra-server {}: {}\n", command->name, status.error().error.message());
    // A run failure prints only its message. A usage failure also prints the command's help and
    // exits with 2.
    if (!status.error().usage) return 1;
    fmt::print(stderr, "\n{}", CommandHelp(*command));
    return 2;
  }
  return *status;
}

}  // namespace tessra::server::cmd
