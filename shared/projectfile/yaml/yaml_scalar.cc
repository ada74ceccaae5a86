/*
 * Classifies the text of a plain scalar into one of the short tags from yaml_scalar.h, using small
 * hand-written matchers. ResolvePlainTag tries them in a fixed order: null, bool and special
 * floats first, then integers and decimal floats on the text with underscores removed, then
 * timestamps on the original text. Anything left over falls back to !!str. IsLegacyNonString
 * separately recognises the YAML 1.1 yes/no/on/off words and base-60 numbers. ShortTag abbreviates
 * tags under the tag:yaml.org,2002: prefix to the !! form.
 */
#include "shared/projectfile/yaml/yaml_scalar.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "shared/text.h"

namespace tessra::projectfile::yaml {
namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool IsNull(std::string_view t) {
  return OneOf(t, std::to_array<std::string_view>({"", "~", "null", "Null", "NULL"}));
}

bool IsBool(std::string_view t) {
  return OneOf(
      t, std::to_array<std::string_view>({"true", "True", "TRUE", "false", "False", "FALSE"}));
}

bool IsSpecialFloat(std::string_view t) {
  return OneOf(
      t, std::to_array<std::string_view>({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                                          "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}));
}

std::string WithoutUnderscores(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c != '_') out += c;
  }
  return out;
}

// Digits in `base` whose value fits `limit`; at least one digit.
bool DigitsWithin(std::string_view digits, unsigned base, uint64_t limit) {
  // An empty digit run is rejected, so "0x" or a lone sign is not an integer.
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    const int digit = shared::HexDigitValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    const auto d = static_cast<unsigned>(digit);
    // Checks that value * base + d <= limit without overflowing: with base 10 and limit
    // UINT64_MAX, a value of 1844674407370955161 followed by digit 6 fails, since (limit - 6) / 10
    // is 1844674407370955160.
    if (value > (limit - d) / base) return false;
    value = value * base + d;
  }
  return true;
}

// Optional sign, then decimal digits, 0x/0X hex, 0o/0O/0 octal or 0b/0B binary digits, whose
// value fits int64 (with a sign) or uint64 (without).
bool IsInt(std::string_view t) {
  uint64_t limit = UINT64_MAX;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    // A minus sign allows magnitudes up to 2^63 so that INT64_MIN fits; a plus sign caps the value
    // at INT64_MAX.
    limit = t[0] == '-' ? uint64_t{1} << 63 : INT64_MAX;
    t.remove_prefix(1);
  }
  if (t.size() > 1 && t[0] == '0') {
    const char p = t[1];
    // After a 0x, 0o or 0b prefix the result is final, with no fallback to decimal.
    if (p == 'x' || p == 'X') return DigitsWithin(t.substr(2), 16, limit);
    if (p == 'o' || p == 'O') return DigitsWithin(t.substr(2), 8, limit);
    if (p == 'b' || p == 'B') return DigitsWithin(t.substr(2), 2, limit);
    // A leading 0 followed only by octal digits reads as octal ("017"); otherwise the text is
    // retried as decimal, so "08" is still an integer.
    if (DigitsWithin(t.substr(1), 8, limit)) return true;
  }
  return DigitsWithin(t, 10, limit);
}

size_t SkipDigits(std::string_view t, size_t i) {
  while (i < t.size() && IsDigit(t[i])) ++i;
  return i;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsDecimalFloat(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < t.size() && t[i] == '.') {
    const size_t j = SkipDigits(t, i + 1);
    if (j == i + 1) return false;
    i = j;
  } else {
    const size_t j = SkipDigits(t, i);
    if (j == i) return false;
    i = j;
    if (i < t.size() && t[i] == '.') i = SkipDigits(t, i + 1);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t j = SkipDigits(t, i);
    if (j == i) return false;
    i = j;
  }
  return i == t.size();
}

// One or two digits at `i`, no greater than `max`; advances `i`.
bool Number(std::string_view t, size_t& i, int max, int min = 0) {
  const size_t j = SkipDigits(t, i);
  // More than two digits fails even when the value is in range, so "012" is rejected.
  if (j == i || j - i > 2) return false;
  int v = 0;
  for (size_t k = i; k < j; ++k) v = v * 10 + (t[k] - '0');
  i = j;
  return v >= min && v <= max;
}

bool Expect(std::string_view t, size_t& i, char c) {
  if (i >= t.size() || t[i] != c) return false;
  ++i;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The caller has already checked month to be 1..12, so the index is in range.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// hour:minute:second with an optional fraction, each of one or two digits.
bool Time(std::string_view t, size_t& i) {
  if (!Number(t, i, 23) || !Expect(t, i, ':') || !Number(t, i, 59) || !Expect(t, i, ':') ||
      !Number(t, i, 59)) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    const size_t j = SkipDigits(t, i + 1);
    if (j == i + 1) return false;
    i = j;
  }
  return true;
}

// "Z", or "+hh:mm" / "-hh:mm".
bool Zone(std::string_view t, size_t& i) {
  if (Expect(t, i, 'Z')) return true;
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
  ++i;
  const size_t h = i;
  // Unlike the date and time fields, zone hours and minutes need exactly two digits, and the hours
  // may be 24.
  if (!Number(t, i, 24) || i - h != 2 || !Expect(t, i, ':')) return false;
  const size_t m = i;
  return Number(t, i, 59) && i - m == 2;
}

// yyyy-m-d, alone, or with "T"/"t" and a time with a zone, or with one space and a time.
bool IsTimestamp(std::string_view t) {
  // Requires exactly four year digits and then '-'; the minimum of 8 characters is the length of
  // the shortest form, such as "2024-1-2".
  if (t.size() < 8 || SkipDigits(t, 0) != 4 || t[4] != '-') return false;
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  size_t i = 5;
  const size_t month_at = i;
  if (!Number(t, i, 12, 1) || !Expect(t, i, '-')) return false;
  int month = 0;
  // Re-reads the month digits that Number has just validated, to get the length of that month; the
  // scan stops at the '-' that Expect consumed.
  for (size_t k = month_at; IsDigit(t[k]); ++k) month = month * 10 + (t[k] - '0');
  if (!Number(t, i, DaysIn(year, month), 1)) return false;
  if (i == t.size()) return true;
  // After T the time must carry a zone; after a space it must not.
  if (t[i] == 'T' || t[i] == 't') {
    ++i;
    return Time(t, i) && Zone(t, i) && i == t.size();
  }
  if (t[i] == ' ') {
    ++i;
    return Time(t, i) && i == t.size();
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsSexagesimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i >= t.size() || !IsDigit(t[i])) return false;
  while (i < t.size() && (IsDigit(t[i]) || t[i] == '_')) ++i;
  int groups = 0;
  while (i < t.size() && t[i] == ':') {
    ++i;
    const size_t j = SkipDigits(t, i);
    // Each group after a colon has one or two digits, and a two-digit group must start with 0-5,
    // so it never exceeds 59.
    if (j == i || j - i > 2 || (j - i == 2 && t[i] > '5')) return false;
    i = j;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && (IsDigit(t[i]) || t[i] == '_')) ++i;
  }
  return i == t.size();
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

std::string_view ResolvePlainTag(std::string_view text) {
  if (IsNull(text)) return kNullTag;
  if (IsBool(text)) return kBoolTag;
  if (IsSpecialFloat(text)) return kFloatTag;
  // Underscores are dropped only for the number checks; the word lists and timestamps see the text
  // as written, so "1_0" is an integer.
  const std::string plain = WithoutUnderscores(text);
  if (IsInt(plain)) return kIntTag;
  if (IsDecimalFloat(plain)) return kFloatTag;
  if (IsTimestamp(text)) return kTimestampTag;
  return kStrTag;
}

bool IsLegacyNonString(std::string_view text) {
  return OneOf(text,
               std::to_array<std::string_view>({"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No",
                                                "NO", "on", "On", "ON", "off", "Off", "OFF"})) ||
         IsSexagesimal(text);
}

}  // namespace tessra::projectfile::yaml
