#include "cli/cmd/execute.h"

#include <fcntl.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cmd/output.h"
#include "cli/cmd/resolve.h"
#include "cli/cmd/run_command.h"
#include "cli/cmd/tree.h"

namespace tessra::cmd {
namespace {

constexpr const char* kRootLongHelp =
    "tessra pulls secrets from a remote API backed by Azure Key Vault\n"
    "and injects them into a child process at runtime. Secrets never touch disk.\n"
    "\n"
    "Quick start:\n"
    "  tessra login --project myapp --key <setup-key> --api-url https://secrets.example.com\n"
    "  tessra run -- npm start";

// A standard descriptor we were started without would be the number the next open file, bus
// socket or connection gets, and a print meant for the terminal would then land there. Each
// closed one is held by /dev/null, open in the direction that makes every use of it fail as a
// closed one would, before anything else runs. The child of `run` inherits the same three.
void HoldClosedStandardDescriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open, so /dev/null gets exactly this one. Without /dev/null
    // nothing can hold the number, and running would be unsafe.
    if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) std::_Exit(1);
  }
}
// Ahead of every other function of .init_array in this program.
[[gnu::section(".init_array.00101"), gnu::used]] void (*hold_closed_standard_descriptors)(
    int, char**, char**) = HoldClosedStandardDescriptors;

// main() hands nothing over, so the arguments are captured when the program is loaded:
// glibc passes argc and argv to the functions of .init_array.
std::vector<std::string>& CapturedArguments() {
  static std::vector<std::string> args;
  return args;
}

void CaptureArguments(int argc, char** argv, char**) {
  for (int i = 1; i < argc; ++i) CapturedArguments().emplace_back(argv[i]);
}
[[gnu::section(".init_array"), gnu::used]] void (*capture_arguments)(int, char**, char**) =
    CaptureArguments;

}  // namespace

Command* BuildTree(Tree& tree, const std::vector<std::string>& args) {
  Command* root = tree.New({.use = "tessra",
                            .short_help = "tessra — lightweight remote secret manager",
                            .long_help = kRootLongHelp});
  for (Command* child : {NewLoginCommand(tree), NewLogoutCommand(tree), NewInitCommand(tree),
                         NewRunCommand(tree), NewSecretCommand(tree), NewProjectCommand(tree)}) {
    root->Attach(child);
  }

  Command* help = NewHelpCommand(tree, *root);
  root->Attach(help);
  root->set_help_command(help);

  // The completion-request command stays only when the words select it.
  Command* request = NewCompletionRequestCommand(tree, *root);
  root->Attach(request);
  if (Resolve(*root, args).command != request) root->Detach(request);

  root->Attach(NewCompletionCommand(tree));
  return root;
}

void Execute() {
  // Tokens and secret values pass through this process's memory: no core dumps of it, and no
  // reading of its memory by other processes of the same user. Programs started by `run` get
  // the ordinary setting back when they are executed.
  prctl(PR_SET_DUMPABLE, 0);
  const std::vector<std::string> args = CapturedArguments();
  Tree tree;
  auto result = ExecuteTree(*BuildTree(tree, args), args);
  if (!result) {
    PrintError(result.error().message() + "\n");
    std::exit(1);
  }
}

}  // namespace tessra::cmd
