/*
 * Builds Error values from errno codes, using the system's untranslated text, optionally wrapped
 * under an operation and path.
 */
#include "shared/system_error.h"

#include <fmt/core.h>

#include <cstring>

namespace tessra::shared {

Error SystemError(int err) {
  const char* text = strerrordesc_np(err);
  return Error(text != nullptr ? std::string(text) : fmt::format("Unknown error {}", err));
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error::Wrap(fmt::format("{} {}", op, path), SystemError(err));
}

}  // namespace tessra::shared
