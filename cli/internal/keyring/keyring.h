// One refresh token per project in the user's keyring (the Secret Service on the session bus).
#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::keyring {

// The stored token, or "not logged in to project …" for every failure.
Result<std::string> GetRefreshToken(std::string_view project);
// Stores or replaces the token of `project`.
Result<void> SetRefreshToken(std::string_view project, std::string_view token);
// Removes the token of `project`.
Result<void> DeleteRefreshToken(std::string_view project);

}  // namespace tessra::keyring
