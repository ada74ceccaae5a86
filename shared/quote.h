// Quoting of user-supplied text inside messages, so that odd bytes in a name or value can never
// garble or forge a line of output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessra::shared {

// "%q": double quotes; backslash before '"' and '\\'; \a \b \f \n \r \t \v for those controls;
// \xHH for other ASCII controls and for each byte that is not valid UTF-8; \uHHHH or
// \UHHHHHHHH for non-printable characters; printable non-ASCII characters kept as they are.
std::string Quote(std::string_view text);

// Text that a server or a project file supplied, shown inside a message, list or hint: C0
// controls, DEL and C1 controls escaped as Quote() escapes them ("\x1b", "\n", "\u009b"), and
// so is a byte 0x80-0x9F that is not part of a UTF-8 sequence (an 8-bit C1 control to some
// terminals); all else, backslashes included, unchanged. Without such characters the text
// stays exactly as it was.
std::string EscapeControls(std::string_view text);

// `word` as one valid word of a suggested shell command line: as it is when it is made only of
// ASCII letters, digits, `._-/:@%+=,` and printable non-ASCII characters; otherwise (the empty
// word too) in single quotes, a ' inside written as '\'', its controls escaped as
// EscapeControls() does.
std::string ShellWord(std::string_view word);

// "%q" of a single character: the same escapes inside single quotes ('l', '\'').
std::string QuoteChar(char32_t c);

// "%#q" of a list of words: "[" + each word in backquotes (or as Quote() when it cannot stand
// between backquotes) joined by single spaces + "]".
std::string QuoteWordsBackquoted(const std::vector<std::string>& words);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and its length;
// an invalid or truncated sequence gives {kInvalidRune, 1}. `text` must not be empty.
inline constexpr char32_t kInvalidRune = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  size_t length;
};
DecodedRune DecodeRune(std::string_view text);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendRune(std::string& out, char32_t c);

// Whether a character is shown as itself: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Outside ASCII this covers the control, format, separator, private-use and
// non-character ranges; code points unassigned today count as printable.
bool IsPrintable(char32_t c);

}  // namespace tessra::shared
