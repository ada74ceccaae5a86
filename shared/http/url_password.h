// URLs in messages: a message can reach a terminal or a build log, so the password of a URL's
// user information never appears in one.
#pragma once

#include <string>
#include <string_view>

namespace tessra::shared::http {

// `url` with the password of its user information replaced by "xxxxx" and the user name kept
// ("https://user:xxxxx@host/"); unchanged when it has no password. Works on the text alone, so
// that a URL too malformed to parse is masked as well: the authority follows "//" (or starts
// the text when the URL has no "//") and ends before the first "/", "?" or "#"; the user
// information is what precedes its last "@", and the password what follows the first ":" in it.
std::string MaskUrlPassword(std::string_view url);

// `text` with the password of every URL in it masked as above. A URL is recognised by its
// "scheme://", and in running text its authority also ends at a blank.
std::string MaskUrlPasswords(std::string_view text);

}  // namespace tessra::shared::http
