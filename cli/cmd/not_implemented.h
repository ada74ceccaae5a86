// Temporary handler for commands whose behaviour is not built yet: an honest failure.
#pragma once

#include "cli/cmd/command.h"

namespace tessra::cmd {

inline Handler NotImplemented() {
  return [](Command& c, const std::vector<std::string>&) -> Result<void> {
    return Fail(c.Path() + ": not implemented yet");
  };
}

}  // namespace tessra::cmd
