// JSON reading and writing shared by the wire records and the settings file.
//
// Reading is lenient where the service or an old file may be sloppy (bad UTF-8, lone surrogate
// escapes, letter case of keys) and strict where sloppiness would hide a fault (trailing data,
// invalid escapes, wrong value types).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/error.h"

namespace tessra::shared {

// Deepest nesting of arrays and objects that ParseJson accepts.
inline constexpr int kMaxJsonDepth = 1000;

// Parses `text`, which must hold exactly one JSON value with optional blanks around it.
// Invalid UTF-8 bytes and unpaired \u surrogate escapes inside strings become U+FFFD; an
// invalid escape, trailing data or nesting deeper than kMaxJsonDepth fails. A syntax failure
// reads "invalid JSON at byte offset N: <what was wrong>", N counting from 0 in `text` to the
// byte where reading stopped (the length of `text` at its end); it never quotes the text,
// which can hold a token or a secret.
Result<nlohmann::json> ParseJson(std::string_view text);

// "expected a JSON <expected>, found <the type of found>": a value of the wrong type, named
// without its content.
Error JsonTypeError(std::string_view expected, const nlohmann::json& found);

// One string-valued key of a record and where its value goes.
// The member for `key`: the exact key if present, else the first key equal to it but for
// letter case; nullptr when there is none.
const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key);

struct StringField {
  std::string_view key;
  std::string* target;
};

// Fills `fields` from `object` (an object, or null for "all empty"). A key is found by exact
// match first, else by a match that ignores ASCII letter case; an absent key or a null value
// gives the empty string; a duplicated key yields its last value. Any other value type fails
// the whole decode, and then no target is changed.
Result<void> DecodeStringFields(const nlohmann::json& object, std::span<const StringField> fields);

// `text` as a quoted JSON string: \" \\ \b \f \n \r \t; other controls and < > & as \u00xx;
// U+2028 and U+2029 as \u2028 and \u2029; each byte that is not valid UTF-8 as \ufffd;
// everything else as plain UTF-8.
std::string EncodeJsonString(std::string_view text);

}  // namespace tessra::shared
