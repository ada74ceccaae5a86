// Small byte-wise text helpers. They look at ASCII only, whatever the locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::shared {

// What isspace() takes for space in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Space and tab: what HTTP allows around a header value or a list entry.
inline constexpr std::string_view kBlanks = " \t";

// The value of a hexadecimal digit in either case, or -1 for any other character.
int HexDigitValue(char c);

// "%XX" escapes replaced by their bytes; none when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

char AsciiLower(char c);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// The lines of `text` without their "\n"; a final "\n" ends the last line rather than starting
// an empty one.
std::vector<std::string_view> SplitLines(std::string_view text);

// The parts of `text` between the `separator` characters, empty parts included ("a,,b" gives
// three); an empty text gives none.
std::vector<std::string_view> Split(std::string_view text, char separator);

// Whether the host name `host` is `domain` or a name below it ("api.example.com" for
// "example.com", not "badexample.com"). An IPv6 literal has no names below it.
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain);

// `text` without the characters of `chars` at either end, or at its end only.
std::string_view Trim(std::string_view text, std::string_view chars);
std::string_view TrimEnd(std::string_view text, std::string_view chars);

}  // namespace tessra::shared
