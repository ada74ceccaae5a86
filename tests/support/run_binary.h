// Runs a built program as a user would, capturing its output and exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessra::testing {

struct Invocation {
  std::vector<std::string> args;  // without the program name
  std::string stdin_text;
  // Variables to set (or, with nullopt, to remove) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: the test's working directory
  int timeout_seconds = 60;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128+N when ended by signal N
};

// Path of an executable in the build tree's bin folder.
std::string BuiltProgram(const std::string& name);

Outcome RunProgram(const std::string& path, const Invocation& invocation);

// Shorthand for the tessra binary.
inline Outcome RunTessra(const Invocation& invocation) {
  return RunProgram(BuiltProgram("tessra"), invocation);
}

}  // namespace tessra::testing
