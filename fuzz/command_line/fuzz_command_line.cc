// Any argument vector (the input split at NUL bytes) through the real command tree: resolution,
// flag parsing, argument rules, help and usage texts and completion requests. Every handler that
// would reach the service, the files or the keyring is replaced by one that succeeds, so a run
// costs nothing but the tree's own work; help and the completion request stay real.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cmd/run_command.h"
#include "cli/cmd/execute.h"
#include "cli/cmd/tree.h"

namespace {

using tessra::cmd::Command;

bool Pure(const Command& command, const Command& root) {
  return &command == root.help_command() || command.Name() == "__complete";
}

void StubHandlers(Command& command, const Command& root) {
  if (command.Runnable() && !Pure(command, root)) {
    command.definition().handler = [](Command&, const std::vector<std::string>&) -> tessra::Result<void> {
      return {};
    };
  }
  for (Command* child : command.children()) StubHandlers(*child, root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The completion request appends its notes to this file when it is set.
  unsetenv("BASH_COMP_DEBUG_FILE");
  // Nearly every input prints help or an error. glibc's stdout and stderr are plain variables:
  // pointing them at /dev/null silences the tree, while libFuzzer keeps the stream it took at
  // start-up and the sanitizers write to descriptor 2 directly, so their reports still show.
  FILE* null_out = std::fopen("/dev/null", "w");
  FILE* null_err = std::fopen("/dev/null", "w");
  if (null_out == nullptr || null_err == nullptr) {
    std::perror("/dev/null");
    std::abort();
  }
  stdout = null_out;
  stderr = null_err;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back() += static_cast<char>(data[i]);
      }
    }
  }
  tessra::cmd::Tree tree;
  Command* root = tessra::cmd::BuildTree(tree, args);
  StubHandlers(*root, *root);
  // Any outcome is fine; only a crash or a sanitizer report is a finding.
  tessra::IgnoreError(tessra::cmd::ExecuteTree(*root, args));
  return 0;
}
