// The process environment as a user means it: a variable set to "" (`VAR= tessra ...`) counts
// as unset.
#pragma once

#include <cstdlib>

namespace tessra::shared {

// The value of the environment variable `name`, or nullptr when it is unset or empty.
inline const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace tessra::shared
