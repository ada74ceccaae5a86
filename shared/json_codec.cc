#include "shared/json_codec.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::shared {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape at the start of `text`, or -1 when there is none.
int UnicodeEscapeAt(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Text ready for the JSON parser, and where it grew.
struct Sanitized {
  std::string text;
  // The offset in `text` of each U+FFFD that stands for one invalid byte, in ascending order.
  std::vector<size_t> replacements;

  // The offset in the original text of the byte at `offset` in `text`.
  size_t OriginalOffset(size_t offset) const {
    constexpr size_t kGrowth = kReplacementUtf8.size() - 1;
    size_t shift = 0;
    for (const size_t at : replacements) {
      if (offset < at + kReplacementUtf8.size()) {
        offset = std::min(offset, at);
        break;
      }
      shift += kGrowth;
    }
    return offset - shift;
  }
};

// The JSON parser rejects invalid UTF-8 and unpaired surrogate escapes, which we read as U+FFFD
// instead, so the text is rewritten before parsing: each invalid byte becomes U+FFFD, each
// unpaired surrogate escape becomes \ufffd. Everything else is copied for the parser to judge.
// The same pass measures the nesting depth, which keeps a hostile document from costing deep
// recursion anywhere later.
Result<Sanitized> Sanitize(std::string_view text) {
  Sanitized sanitized;
  std::string& out = sanitized.text;
  out.reserve(text.size());
  bool in_string = false;
  int depth = 0;
  while (!text.empty()) {
    const char c = text[0];
    // The parser takes a NUL for the end of the text; another control byte is judged as a NUL
    // should be (in a string, after the value, in place of a value) and keeps every offset.
    if (c == '\0') {
      out += '\x01';
      text.remove_prefix(1);
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const DecodedRune rune = DecodeRune(text);
      if (rune.rune == kInvalidRune && rune.length == 1) {
        sanitized.replacements.push_back(out.size());
        out += kReplacementUtf8;
      } else {
        out += text.substr(0, rune.length);
      }
      text.remove_prefix(rune.length);
      continue;
    }
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth) {
          return Fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      out += c;
      text.remove_prefix(1);
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = UnicodeEscapeAt(text);
      if (IsHighSurrogate(unit) && IsLowSurrogate(UnicodeEscapeAt(text.substr(6)))) {
        out += text.substr(0, 12);
        text.remove_prefix(12);
        continue;
      }
      if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        out += "\\ufffd";
        text.remove_prefix(6);
        continue;
      }
      // Any other escape is copied whole so that an escaped quote does not end the string.
      if (text.size() >= 2 && static_cast<unsigned char>(text[1]) < 0x80) {
        out += text.substr(0, 2);
        text.remove_prefix(2);
        continue;
      }
    }
    out += c;
    text.remove_prefix(1);
  }
  return sanitized;
}

// What the parser found wrong, in words of our own: its message quotes the text it last read,
// which can be part of a token or a secret, so nothing of that message is passed on.
std::string_view ParseFailureReason(const nlohmann::json::exception& e) {
  constexpr int kNumberOverflow = 406;
  if (e.id == kNumberOverflow) return "number out of range";
  const std::string_view what = e.what();
  // Only a complete value followed by more text leaves the parser expecting the end.
  if (what.ends_with("; expected end of input")) return "data after the JSON value";
  const size_t dash = what.find(" - ");
  if (dash == std::string_view::npos) return "syntax error";
  const std::string_view detail = what.substr(dash + 3);
  static constexpr struct {
    std::string_view start, reason;
  } kReasons[] = {
      {"unexpected end of input", "unexpected end of input"},
      {"invalid string: missing closing quote", "unterminated string"},
      {"invalid string: control character", "unescaped control character in string"},
      {"invalid string: ill-formed UTF-8", "invalid UTF-8 in string"},
      {"invalid string:", "invalid escape in string"},
      {"invalid number", "invalid number"},
      {"invalid literal", "invalid literal"},
      {"unexpected ", "unexpected token"},
  };
  for (const auto& [start, reason] : kReasons) {
    if (detail.starts_with(start)) return reason;
  }
  return "syntax error";
}

// Builds the document from the parser's events, like the parser's own builder, but keeps the
// offset of a failure, which the parser's exceptions do not all carry.
class DocumentBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(json::number_integer_t value) { return Add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Add(value); }
  bool string(json::string_t& value) { return Add(std::move(value)); }
  bool binary(json::binary_t& value) { return Add(std::move(value)); }
  bool start_object(size_t) { return Open(json::object()); }
  bool key(json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(json::array()); }
  bool end_array() { return Close(); }
  // `position` counts the bytes read, the offending one included.
  bool parse_error(size_t position, const std::string&, const json::exception& e) {
    failure_position_ = position > 0 ? position - 1 : 0;
    failure_reason_ = ParseFailureReason(e);
    return false;
  }

  json& document() { return root_; }
  size_t failure_position() const { return failure_position_; }
  std::string_view failure_reason() const { return failure_reason_; }

 private:
  // Puts `value` where the document is at; a repeated key keeps its last value.
  json* Place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(json container) {
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;  // the arrays and objects not yet closed, innermost last
  std::string key_;
  size_t failure_position_ = 0;
  std::string_view failure_reason_ = "syntax error";
};

// Equality under simple case folding, for a field key that is plain ASCII. Besides ASCII letter
// case, the Kelvin sign folds to 'k' and the long s to 's'.
bool EqualFoldToAscii(std::string_view candidate, std::string_view ascii_key) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  constexpr std::string_view kLongS = "\xC5\xBF";
  for (const char want : ascii_key) {
    if (candidate.empty()) return false;
    const char lower = AsciiLower(want);
    if (lower == 'k' && candidate.starts_with(kKelvin)) {
      candidate.remove_prefix(kKelvin.size());
    } else if (lower == 's' && candidate.starts_with(kLongS)) {
      candidate.remove_prefix(kLongS.size());
    } else if (AsciiLower(candidate[0]) == lower) {
      candidate.remove_prefix(1);
    } else {
      return false;
    }
  }
  return candidate.empty();
}

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += fmt::format("\\u{:04x}", value);
}

}  // namespace

const nlohmann::json* FindField(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldToAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  // The parser would skip a byte order mark, but it is not part of a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character at the start of JSON text: byte order mark");
  }
  TRY_ASSIGN(const Sanitized sanitized, Sanitize(text));
  DocumentBuilder builder;
  if (!nlohmann::json::sax_parse(sanitized.text, &builder)) {
    return Fail(fmt::format("invalid JSON at byte offset {}: {}",
                            sanitized.OriginalOffset(builder.failure_position()),
                            builder.failure_reason()));
  }
  return std::move(builder.document());
}

Error JsonTypeError(std::string_view expected, const nlohmann::json& found) {
  return Error(fmt::format("expected a JSON {}, found {}", expected, found.type_name()));
}

Result<void> DecodeStringFields(const nlohmann::json& object, std::span<const StringField> fields) {
  std::vector<std::string> values(fields.size());
  if (!object.is_null()) {
    if (!object.is_object()) {
      return Fail(JsonTypeError("object", object));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      const nlohmann::json* value = FindField(object, fields[i].key);
      if (value == nullptr || value->is_null()) continue;
      if (!value->is_string()) {
        return Fail(fmt::format("value of {} is {} {}, not a string", Quote(fields[i].key),
                                value->is_array() || value->is_object() ? "an" : "a",
                                value->type_name()));
      }
      values[i] = value->get_ref<const std::string&>();
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) *fields[i].target = std::move(values[i]);
  return {};
}

std::string EncodeJsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    // Printable ASCII that needs no escape goes through a run at a time: most text is that.
    size_t plain = 0;
    while (plain < text.size()) {
      const auto b = static_cast<unsigned char>(text[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        break;
      }
      ++plain;
    }
    if (plain > 0) {
      out.append(text.data(), plain);
      text.remove_prefix(plain);
      continue;
    }
    const DecodedRune rune = DecodeRune(text);
    const auto c = static_cast<unsigned char>(text[0]);
    if (rune.rune == kInvalidRune && rune.length == 1) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
    } else if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      AppendUnicodeEscape(out, rune.rune);
    } else {
      out += text.substr(0, rune.length);
    }
    text.remove_prefix(rune.length);
  }
  out += '"';
  return out;
}

}  // namespace tessra::shared
