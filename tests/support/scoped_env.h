// An environment variable changed for one scope of a test, for code that reads the test's own
// environment (a program the test starts gets its variables from Options::env instead).
#pragma once

#include <optional>
#include <string>

namespace tessra::test_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it with nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // Puts back the value from before the scope.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the variable again within the scope.
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tessra::test_support
