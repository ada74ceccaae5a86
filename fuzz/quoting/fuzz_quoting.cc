// Any bytes through the quoters and the path-segment encoder, with the properties that make
// them safe to print or to put in a URL: quoted text is valid UTF-8 without raw control bytes
// or other non-printable characters and reads back as the original bytes; an encoded segment
// holds only unreserved bytes and %XX and decodes to the original bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/path_segment.h"
#include "shared/quote.h"

namespace {

using tessra::shared::DecodeRune;
using tessra::shared::IsPrintable;

[[noreturn]] void Die(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput:  %s\noutput: %.*s\n", what,
               tessra::shared::Quote(input).c_str(), static_cast<int>(output.size()),
               output.data());
  std::abort();
}

// Well-formed UTF-8 after the Unicode standard's table of byte sequences, written out here
// independently of DecodeRune so that the two check each other.
size_t WellFormedLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
  };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return s.size() >= 2 && in(b(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return s.size() >= 3 && in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return s.size() >= 4 && in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

void CheckDecodeRune(std::string_view input) {
  for (std::string_view rest = input; !rest.empty();) {
    const size_t want = WellFormedLength(rest);
    const auto got = DecodeRune(rest);
    if (want == 0 ? (got.rune != tessra::shared::kInvalidRune || got.length != 1)
                  : got.length != want) {
      Die("DecodeRune disagrees with the UTF-8 table", input, rest);
    }
    rest.remove_prefix(got.length);
  }
}

// Whether `text` is valid UTF-8 and every character passes `allowed`.
template <typename Allowed>
bool EveryCharacter(std::string_view text, Allowed allowed) {
  while (!text.empty()) {
    const size_t length = WellFormedLength(text);
    if (length == 0 || !allowed(DecodeRune(text).rune)) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool Displayable(std::string_view text) { return EveryCharacter(text, IsPrintable); }

// No control character (C0, DEL or C1) but the tab, which may stand between backquotes.
bool FreeOfControls(std::string_view text) {
  return EveryCharacter(text, [](char32_t c) {
    return c == '\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
  });
}

std::optional<unsigned> Hex(std::string_view digits) {
  unsigned value = 0;
  for (const char c : digits) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return value;
}

// The character that a backslash and `kind` stand for, or 0. Only the surrounding quote is escaped.
char SimpleEscape(char kind, char quote) {
  switch (kind) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    default: return kind == quote ? quote : 0;
  }
}

// Reads back a text quoted between `quote` characters: the inverse of the quoter, so that
// two different texts can never print alike.
std::optional<std::string> Unquote(std::string_view quoted, char quote) {
  if (quoted.size() < 2 || quoted.front() != quote || quoted.back() != quote) return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    const char c = quoted[0];
    if (c == quote) return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      quoted.remove_prefix(1);
      continue;
    }
    if (quoted.size() < 2) return std::nullopt;
    const char kind = quoted[1];
    quoted.remove_prefix(2);
    if (const char simple = SimpleEscape(kind, quote); simple != 0) {
      out += simple;
      continue;
    }
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || quoted.size() < digits) return std::nullopt;
    const auto value = Hex(quoted.substr(0, digits));
    if (!value) return std::nullopt;
    quoted.remove_prefix(digits);
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      tessra::shared::AppendRune(out, *value);
    }
  }
  return out;
}

void CheckQuote(std::string_view input) {
  const std::string quoted = tessra::shared::Quote(input);
  if (!Displayable(quoted)) Die("Quote left a character that does not show", input, quoted);
  if (Unquote(quoted, '"') != input) Die("Quote does not read back", input, quoted);
}

void CheckQuoteChar(std::string_view input) {
  if (input.size() < 4) return;
  const char32_t c = static_cast<char32_t>(static_cast<unsigned char>(input[0])) |
                     static_cast<char32_t>(static_cast<unsigned char>(input[1])) << 8 |
                     static_cast<char32_t>(static_cast<unsigned char>(input[2])) << 16 |
                     static_cast<char32_t>(static_cast<unsigned char>(input[3])) << 24;
  const std::string quoted = tessra::shared::QuoteChar(c);
  if (!Displayable(quoted)) Die("QuoteChar left a character that does not show", input, quoted);
  const bool valid = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  std::string expected;
  tessra::shared::AppendRune(expected, valid ? c : tessra::shared::kInvalidRune);
  if (Unquote(quoted, '\'') != expected) Die("QuoteChar does not read back", input, quoted);
}

// The words are the input split at 0xFF bytes (never part of UTF-8 text).
void CheckQuoteWords(std::string_view input) {
  std::vector<std::string> words(1);
  for (const char c : input) {
    if (static_cast<unsigned char>(c) == 0xFF) {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  const std::string quoted = tessra::shared::QuoteWordsBackquoted(words);
  if (quoted.size() < 2 || quoted.front() != '[' || quoted.back() != ']') {
    Die("QuoteWordsBackquoted is not bracketed", input, quoted);
  }
  if (!FreeOfControls(quoted)) {
    Die("QuoteWordsBackquoted left a raw control character", input, quoted);
  }
}

void CheckPathSegment(std::string_view input) {
  const std::string segment = tessra::shared::http::EscapePathSegment(input);
  if (segment == "." || segment == "..") Die("segment is a dot step", input, segment);
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      decoded += c;
      continue;
    }
    const auto value =
        c == '%' && i + 2 < segment.size() ? Hex(segment.substr(i + 1, 2)) : std::nullopt;
    if (!value || segment.substr(i + 1, 2).find_first_of("abcdef") != std::string::npos) {
      Die("segment holds a byte that is neither unreserved nor %XX", input, segment);
    }
    decoded += static_cast<char>(*value);
    i += 2;
  }
  if (decoded != input) Die("segment does not decode to its text", input, segment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckDecodeRune(input);
  CheckQuote(input);
  CheckQuoteChar(input);
  CheckQuoteWords(input);
  CheckPathSegment(input);
  return 0;
}
