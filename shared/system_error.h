// Failures reported by the system as errno values, in one wording everywhere.
#pragma once

#include <string_view>

#include "shared/error.h"

namespace tessra::shared {

// The system's text for an errno value ("Permission denied"). Always the untranslated text, and
// "Unknown error N" for a value the system has no text for.
Error SystemError(int err);

// "op path: text" ("open tessra.yaml: No such file or directory").
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace tessra::shared
