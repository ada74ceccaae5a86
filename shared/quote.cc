/*
 * Walks text one UTF-8 sequence at a time with DecodeRune, which every function here uses. A byte
 * that fails to decode comes back as kInvalidRune with length 1, which tells it apart from a real
 * U+FFFD of length 3. Quote and QuoteChar go through QuoteWith and AppendEscaped. EscapeControls
 * passes only controls to AppendEscaped. ShellWord quotes the output of EscapeControls.
 * QuoteWordsBackquoted uses CanBackquote to choose between backquotes and Quote for each word.
 * IsPrintable decides what is shown as itself, using kNonPrintable.
 */
#include "shared/quote.h"

#include <fmt/core.h>

#include <array>
#include <utility>

namespace tessra::shared {
namespace {

// Inclusive bounds; IsPrintable's early exit relies on the table being sorted ascending with no
// overlaps.
struct Range {
  char32_t first, last;
};

// Non-printable ranges above ASCII: C1 controls, space and line/paragraph separators other
// than U+0020, format characters, private use, surrogates and non-characters.
constexpr std::array kNonPrintable = std::to_array<Range>({
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
    {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
});

void AppendEscaped(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  // All ASCII controls are non-printable, so '\n' and its kin fall through to the switch below.
  if (IsPrintable(c)) {
    AppendRune(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (c < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

// The reserve is only a lower bound; any escape makes the string grow further.
std::string QuoteWith(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // The undecodable byte itself is shown, not U+FFFD. "\xe2\x82" therefore gives \xe2\x82, while
    // a real encoded U+FFFD passes to AppendEscaped and prints as itself.
    if (d.rune == kInvalidRune && d.length == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      AppendEscaped(out, d.rune, quote);
    }
    text.remove_prefix(d.length);
  }
  out += quote;
  return out;
}

// Tab is allowed between backquotes. A decoded sequence longer than one byte and at most 0x9F can
// only be a C1 control (0x80-0x9F). A stray byte reports kInvalidRune with length 1 and is
// refused.
bool CanBackquote(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.length > 1) {
      // C1 controls are controls too: some terminals act on them (U+009B starts a sequence).
      if (d.rune == 0xFEFF || d.rune <= 0x9F) return false;
    } else if (d.rune == kInvalidRune || (d.rune < ' ' && d.rune != '\t') || d.rune == '`' ||
               d.rune == 0x7F) {
      return false;
    }
    text.remove_prefix(d.length);
  }
  return true;
}

}  // namespace

// The text must not be empty. Lead bytes 0xC0, 0xC1 and 0xF5 and above are refused outright.
// Longer overlong forms fail the `min` test, and surrogates fail the range test. Trace for ED A0
// 80: 0xD, then 0x360, then 0xD800, a surrogate, so the result is rejected. Any failure advances
// one byte, so the next byte is tried afresh.
DecodedRune DecodeRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  char32_t rune, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // A sequence cut off by the end of the text.
  if (text.size() < length) return {kInvalidRune, 1};
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {rune, length};
}

// Empty text counts as valid.
bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (d.rune == kInvalidRune && d.length == 1) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

// The byte count is chosen by the thresholds 0x80, 0x800 and 0x10000. For example, U+00E9 gives
// 0xC0|3 = C3 and 0x80|0x29 = A9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The test below rejects the last two code points of every plane, e.g. 0x1FFFE and 0x1FFFF, which
// the table does not list. The loop returns true at the first range that starts above c.
bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  for (const Range& r : kNonPrintable) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

std::string Quote(std::string_view text) { return QuoteWith(text, '"'); }

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (d.rune == kInvalidRune && d.length == 1) {
      if (byte >= 0x80 && byte <= 0x9F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
      } else {
        out += text[0];
      }
    } else if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      AppendEscaped(out, d.rune, '"');  // a control is never the quote
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

// An undecodable byte decodes to kInvalidRune, which is not below 0x80, so it reaches the branch
// where length 1 makes the word non-plain. The empty word is never plain and becomes ''.
std::string ShellWord(std::string_view word) {
  static constexpr std::string_view kPlain = "._-/:@%+=,";
  bool plain = !word.empty();
  for (std::string_view rest = word; plain && !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    if (d.rune < 0x80) {
      const char c = rest[0];
      plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kPlain.find(c) != std::string_view::npos;
    } else {
      plain = d.length > 1 && IsPrintable(d.rune);
    }
    rest.remove_prefix(d.length);
  }
  if (plain) return std::string(word);
  // Nothing can be escaped inside shell single quotes, so each ' closes the quote, adds \' and
  // reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : EscapeControls(word)) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An out-of-range value or a surrogate becomes kInvalidRune, which is printable, so it shows as
// U+FFFD and AppendRune always gets a value it can encode. With ' as the quote, '"' stays bare.
std::string QuoteChar(char32_t c) {
  std::string out = "'";
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kInvalidRune;
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

// Each word is judged on its own. An empty list gives "[]", and an empty word passes CanBackquote
// and gives ``.
std::string QuoteWordsBackquoted(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace tessra::shared
