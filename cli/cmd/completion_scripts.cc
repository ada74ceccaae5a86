#include "cli/cmd/completion_scripts.h"

#include "cli/cmd/completion_request.h"

// Generated at build time from the script files in completion/.
#include "cli/cmd/completion/tessra.bash.h"
#include "cli/cmd/completion/tessra.fish.h"
#include "cli/cmd/completion/tessra.ps1.h"
#include "cli/cmd/completion/tessra.zsh.h"

namespace tessra::cmd {
namespace {

// In the scripts, @REQUEST@ stands for the request command's name. The scripts pass the typed
// words to the program as they are and never evaluate them: completing a command line must not
// run anything that the line spells.
std::string WithRequest(std::string_view script, std::string_view request) {
  constexpr std::string_view kMark = "@REQUEST@";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = script.find(kMark, from)) != std::string_view::npos;
       from = at + kMark.size()) {
    out.append(script.substr(from, at - from)).append(request);
  }
  return out.append(script.substr(from));
}

}  // namespace

std::string CompletionScript(std::string_view shell, bool descriptions) {
  const std::string_view request = descriptions ? "__complete" : kNoDescriptionsName;
  if (shell == "bash") return WithRequest(kBashScript, request);
  if (shell == "zsh") return WithRequest(kZshScript, request);
  if (shell == "fish") return WithRequest(kFishScript, request);
  if (shell == "powershell") return WithRequest(kPowerShellScript, request);
  return {};
}

}  // namespace tessra::cmd
