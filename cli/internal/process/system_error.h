#pragma once

#include <cstring>
#include <fmt/core.h>

#include "shared/error.h"

namespace tessra::process {

// The system's text for an errno value, as an error ("Permission denied").
inline Error SystemError(int err) {
  const char* text = strerrordesc_np(err);
  return Error(text != nullptr ? std::string(text) : fmt::format("error {}", err));
}

}  // namespace tessra::process
