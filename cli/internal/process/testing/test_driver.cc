// Runs a command the way the run handler does, for the process tests: looks it up, adds the
// secrets to the inherited environment and ends with the child's status.
//   tessra_process_test_driver [options] [--] command [args...]
//   --secret NAME=VALUE  a fetched secret (repeatable)
//   --no-lookup          start the command's path as given, without the PATH lookup
//   --leak-fd            open a descriptor without close-on-exec first
//   --disturb-signals    ignore SIGPIPE and block SIGUSR1 first, as a library might
//   --non-dumpable       mark this process non-dumpable first
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/process/child_environment.h"
#include "cli/internal/process/look_path.h"
#include "cli/internal/process/run_child.h"

int main(int argc, char** argv) {
  using namespace tessra::process;
  std::map<std::string, std::string> secrets;
  bool lookup = true;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (!option.starts_with("--")) break;
    if (option == "--secret" && i + 1 < argc) {
      const std::string_view pair = argv[++i];
      const size_t equals = pair.find('=');
      secrets[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
    } else if (option == "--no-lookup") {
      lookup = false;
    } else if (option == "--leak-fd") {
      if (open("/dev/null", O_RDONLY) < 0) return 100;
    } else if (option == "--disturb-signals") {
      signal(SIGPIPE, SIG_IGN);
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      sigprocmask(SIG_BLOCK, &usr1, nullptr);
    } else if (option == "--non-dumpable") {
      prctl(PR_SET_DUMPABLE, 0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 100;
    }
  }
  if (i >= argc) return 100;

  std::string path = argv[i];
  if (lookup) {
    auto found = LookPath(path);
    if (!found) {
      std::fprintf(stderr, "command not found: %s\n", argv[i]);
      return 1;
    }
    path = *found;
  }
  std::vector<std::string> child_argv{path};
  child_argv.insert(child_argv.end(), argv + i + 1, argv + argc);

  auto status = RunChild(path, child_argv, BuildChildEnvironment(CurrentEnvironment(), secrets));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return *status;
}
