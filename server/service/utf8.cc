#include "server/service/utf8.h"

#include "shared/quote.h"

namespace tessra::server::service {

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    auto [rune, length] = shared::DecodeRune(text);
    // U+FFFD itself is three bytes long; an invalid byte decodes to it with length 1.
    if (rune == shared::kInvalidRune && length == 1) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace tessra::server::service
