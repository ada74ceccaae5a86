// Standard base64 (RFC 4648 alphabet, with padding), for !!binary values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessra::projectfile {

std::string EncodeBase64(std::string_view bytes);

// Padding required, no characters outside the alphabet. Line breaks ("\n", "\r") are
// skipped, since a long value is written over several lines.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tessra::projectfile
