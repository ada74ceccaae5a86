// UTF-8 validity, for names that must travel in JSON unchanged.
#pragma once

#include <string_view>

namespace tessra::server::service {

bool IsValidUtf8(std::string_view text);

}  // namespace tessra::server::service
