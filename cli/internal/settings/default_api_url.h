#pragma once

#include <string_view>

namespace tessra::settings {

// The service's public endpoint, used when neither a flag, the saved settings nor
// TESSRA_API_URL name another.
inline constexpr std::string_view kDefaultAPIURL = "https://api.tessra.dev";

}  // namespace tessra::settings
