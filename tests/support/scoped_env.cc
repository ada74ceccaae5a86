/*
 * Sets a variable of the test's own environment for one scope and, on destruction, restores its
 * earlier value or absence.
 */
#include "tests/support/scoped_env.h"

#include <stdlib.h>

namespace tessra::test_support {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) saved_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(saved_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tessra::test_support
