// The completion scripts that `tessra completion <shell>` prints. Once loaded, each script
// asks the program for candidates on every completion request (`tessra __complete <words>`)
// and offers them as the answer's directive says.
#pragma once

#include <string>
#include <string_view>

namespace tessra::cmd {

// The script for `shell` ("bash", "zsh", "fish" or "powershell"); empty for any other name.
// Without descriptions the script asks for candidates without them.
std::string CompletionScript(std::string_view shell, bool descriptions);

}  // namespace tessra::cmd
