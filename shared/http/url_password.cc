#include "shared/http/url_password.h"

#include <algorithm>

namespace tessra::shared::http {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Appends the authority `authority` to `out` with its password masked.
void AppendMaskedAuthority(std::string& out, std::string_view authority) {
  const size_t at = authority.rfind('@');
  const size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    out += authority;
    return;
  }
  out += authority.substr(0, colon + 1);
  out += kMask;
  out += authority.substr(at);
}

// The length of the authority that starts `text`: up to the first of `ends`.
size_t AuthorityLength(std::string_view text, std::string_view ends) {
  return std::min(text.find_first_of(ends), text.size());
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  size_t start = 0;
  // "//" opens the authority when it starts the URL or follows its scheme.
  if (const size_t slashes = url.find("//"); slashes != std::string_view::npos) {
    const std::string_view before = url.substr(0, slashes);
    if (before.empty() ||
        (before.ends_with(':') && before.find_first_of("/?#@") == std::string_view::npos)) {
      start = slashes + 2;
    }
  }
  const std::string_view rest = url.substr(start);
  const size_t length = AuthorityLength(rest, "/?#");
  std::string out(url.substr(0, start));
  AppendMaskedAuthority(out, rest.substr(0, length));
  out += rest.substr(length);
  return out;
}

std::string MaskUrlPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t found; (found = text.find("://")) != std::string_view::npos;) {
    out += text.substr(0, found + 3);
    text.remove_prefix(found + 3);
    const size_t length = AuthorityLength(text, "/?# \t\r\n");
    AppendMaskedAuthority(out, text.substr(0, length));
    text.remove_prefix(length);
  }
  out += text;
  return out;
}

}  // namespace tessra::shared::http
