/*
 * Byte-wise ASCII helpers for hex digits, percent-decoding, case mapping, splitting, trimming and
 * a domain-suffix check. Nothing here decodes UTF-8, so multi-byte characters pass through as raw
 * bytes.
 */
#include "shared/text.h"

#include <algorithm>

namespace tessra::shared {

// -1 lets a caller test both digits with one sign check.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every '%' needs two hex digits after it, or the whole decode fails: "a%2Cb" gives "a,b", but
// "50%" gives nullopt. Decoded bytes are not scanned again, so "%2541" gives "%41".
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// A final line without '\n' is kept, but a trailing '\n' adds no empty line: "a\nb\n" gives
// {"a","b"}, and "" gives none.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Empty parts are kept: "a,,b" gives {"a","","b"}, and "a," gives {"a",""}. Only empty text yields
// no parts.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return TrimEnd(text.substr(begin), chars);
}

std::string_view TrimEnd(std::string_view text, std::string_view chars) {
  return text.substr(0, text.find_last_not_of(chars) + 1);  // npos + 1 is 0
}

// A suffix match must fall on a dot: "api.example.com" is under "example.com" but "badexample.com"
// is not. A host containing ':' or '%' matches only when equal.
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace tessra::shared
