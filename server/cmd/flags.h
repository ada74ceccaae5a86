// The subcommands' flags as records: one table per command gives the parser, the help text and
// the manual page. Every flag with a value may also come from the environment as
// TESSRA_SERVER_<FLAG> (upper snake case), so that a service manager can configure the server
// without a command line; the command line wins.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tessra::server::cmd {

struct FlagSpec {
  std::string_view name;      // "data" for --data
  std::string_view argument;  // "DIR"; empty for a switch
  std::string_view help;      // one line
  bool repeatable = false;    // values collect; from the environment, separated by commas
  bool fromEnvironment = true;
};

// What the command line and the environment said.
class ParsedFlags {
 public:
  bool Has(std::string_view name) const { return values_.contains(std::string(name)); }
  // The last value given, or `fallback`.
  std::string Get(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> All(std::string_view name) const;
  bool Switch(std::string_view name) const { return Has(name); }
  const std::vector<std::string>& Positional() const { return positional_; }
  bool help = false;

 private:
  friend Result<ParsedFlags> ParseFlags(std::span<const FlagSpec>, std::span<const std::string>,
                                        const std::map<std::string, std::string>&);
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

// "TESSRA_SERVER_TLS_CERT" for "tls-cert".
std::string EnvironmentName(std::string_view flag);

// `args` without the program and command names; `environment` holds the process's variables
// (only TESSRA_SERVER_* are looked at). "--flag value", "--flag=value" and "-h"/"--help" are
// understood; a word that does not start with "-" is positional; "--" ends the flags.
// A switch from the environment reads "1", "true" or "yes" (on) and "0", "false", "no" or ""
// (off).
Result<ParsedFlags> ParseFlags(std::span<const FlagSpec> specs, std::span<const std::string> args,
                               const std::map<std::string, std::string>& environment);

// The "Flags:" block of a help text, aligned.
std::string FlagsHelp(std::span<const FlagSpec> specs);

}  // namespace tessra::server::cmd
