#include "shared/projectfile/yaml/yaml_writer.h"

#include <fmt/core.h>

#include "shared/projectfile/yaml/base64.h"
#include "shared/projectfile/yaml/yaml_scalar.h"
#include "shared/quote.h"

namespace tessra::projectfile::yaml {
namespace {

constexpr int kIndentStep = 4;
// Base64 this long or longer goes in a block of lines this wide.
constexpr size_t kBinaryLineWidth = 70;
// libyaml only takes a key written on its entry's line when it is at most 1024 characters.
constexpr size_t kMaxInlineKey = 1000;

// Characters a YAML emitter cannot write as themselves.
bool IsUnprintable(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF || c > 0xFFFF;
}

// Line breaks that YAML folds or splits on besides the line feed.
bool IsOtherBreak(char32_t c) { return c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

struct Scan {
  bool unprintable = false;
  bool tab = false;
  bool line_feed = false;
  bool other_break = false;
  bool space_before_break = false;
};

Scan ScanText(std::string_view text) {
  Scan s;
  char32_t previous = 0;
  while (!text.empty()) {
    const shared::DecodedRune d = shared::DecodeRune(text);
    const char32_t c = d.rune;
    const bool is_break = c == '\n' || IsOtherBreak(c);
    s.unprintable |= IsUnprintable(c);
    s.tab |= c == '\t';
    s.line_feed |= c == '\n';
    s.other_break |= IsOtherBreak(c);
    s.space_before_break |= is_break && previous == ' ';
    previous = c;
    text.remove_prefix(d.length);
  }
  return s;
}

// Plain, the text would read back as null, a boolean, a number or a date, here or in an
// older YAML reader.
bool ReadsAsNonString(std::string_view v) {
  return ResolvePlainTag(v) != kStrTag || IsLegacyNonString(v);
}

bool IsBlankOrEnd(std::string_view v, size_t i) {
  return i >= v.size() || v[i] == ' ' || v[i] == '\t';
}

bool CannotBePlain(std::string_view v, const Scan& s) {
  if (v.starts_with("---") || v.starts_with("...")) return true;
  if (std::string_view("#,[]{}&*!|>%@'\"`").find(v[0]) != std::string_view::npos) return true;
  if ((v[0] == '-' || v[0] == '?' || v[0] == ':') && IsBlankOrEnd(v, 1)) return true;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == ':' && IsBlankOrEnd(v, i + 1)) return true;
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) return true;
  }
  return v.front() == ' ' || v.back() == ' ' || s.tab || s.line_feed || s.other_break ||
         s.unprintable;
}

std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  while (!v.empty()) {
    const shared::DecodedRune d = shared::DecodeRune(v);
    const char32_t c = d.rune;
    switch (c) {
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (!IsUnprintable(c)) {
          out += v.substr(0, d.length);
        } else if (c <= 0xFF) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    v.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// "|" with its indentation and chomping indicators, then each line of `v` on a line of its
// own, non-empty ones indented `indent` spaces.
std::string LiteralBlock(std::string_view v, int indent) {
  std::string out = "|";
  // Without an indicator the first line's indentation sets the block's, and libyaml refuses a
  // tab where it looks for that indentation.
  if (v.front() == ' ' || v.front() == '\n' || v.front() == '\t') {
    out += std::to_string(kIndentStep);
  }
  if (v.back() != '\n') {
    out += '-';
  } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
    out += '+';
  }
  if (v.back() == '\n') v.remove_suffix(1);  // the last line's break is the block's own
  const std::string margin(static_cast<size_t>(indent), ' ');
  for (size_t start = 0;;) {
    const size_t end = v.find('\n', start);
    const std::string_view line = v.substr(start, end - start);
    out += '\n';
    if (!line.empty()) out += margin + std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string Binary(std::string_view v, int indent) {
  const std::string encoded = EncodeBase64(v);
  if (encoded.size() < kBinaryLineWidth) return "!!binary " + encoded;
  std::string lines;
  for (size_t i = 0; i < encoded.size(); i += kBinaryLineWidth) {
    if (i > 0) lines += '\n';
    lines += encoded.substr(i, kBinaryLineWidth);
  }
  return "!!binary " + LiteralBlock(lines, indent);
}

// Plain, single-quoted or double-quoted: the single-line forms. A break other than the line
// feed goes escaped in double quotes: written as itself, a YAML 1.1 reader starts a new line
// there (where "---" or "..." ends the document and blanks around it are folded away) and a
// YAML 1.2 reader does not.
std::string Inline(std::string_view v, const Scan& s) {
  if (v.empty() || ReadsAsNonString(v)) return DoubleQuoted(v);
  if (!CannotBePlain(v, s)) return std::string(v);
  if (s.tab || s.unprintable || s.other_break) return DoubleQuoted(v);
  return SingleQuoted(v);
}

std::string EncodeKey(std::string_view key) {
  if (!shared::IsValidUtf8(key)) return "!!binary " + EncodeBase64(key);
  const Scan s = ScanText(key);
  // A key must stay on its line: no line break may stand in it as itself.
  if (s.line_feed || s.other_break) return DoubleQuoted(key);
  if (key == "<<") return SingleQuoted(key);  // plain, it would be a merge key
  return Inline(key, s);
}

void AppendKey(std::string& out, int indent, std::string_view key, std::string_view separator) {
  out.append(static_cast<size_t>(indent), ' ');
  const std::string k = EncodeKey(key);
  if (k.size() <= kMaxInlineKey) {
    out += k;
    out += separator;
    return;
  }
  // An explicit key: "? key", then ":" at the same indentation.
  out += "? " + k + "\n";
  out.append(static_cast<size_t>(indent), ' ');
  out += separator;
}

}  // namespace

std::string EncodeValue(std::string_view v, int indent) {
  if (!shared::IsValidUtf8(v)) return Binary(v, indent);
  const Scan s = ScanText(v);
  if (s.line_feed) {
    const bool block_cannot_stand =
        v.back() == ' ' || s.space_before_break || s.unprintable || s.other_break;
    return block_cannot_stand ? DoubleQuoted(v) : LiteralBlock(v, indent);
  }
  return Inline(v, s);
}

void AppendEntry(std::string& out, int indent, std::string_view key, std::string_view value) {
  AppendKey(out, indent, key, ": ");
  out += EncodeValue(value, indent + kIndentStep);
  out += '\n';
}

void AppendMappingKey(std::string& out, int indent, std::string_view key) {
  AppendKey(out, indent, key, ":");
  out += '\n';
}

}  // namespace tessra::projectfile::yaml
