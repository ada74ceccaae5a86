/*
 * Converts between raw bytes and padded base64 text. EncodeBase64 packs each run of up to three
 * bytes into a 24-bit group and writes it as four six-bit alphabet characters, padding with '='.
 * DecodeBase64 drops line breaks and reverses the packing through the kValues lookup table.
 */
#include "shared/projectfile/yaml/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessra::projectfile {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from a byte value to its six-bit value; every byte outside kAlphabet maps to -1,
// which DecodeBase64 treats as invalid input.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    for (size_t k = 0; k < 4; ++k) {
      // Character k of four needs input byte k-1, so n bytes give n+1 characters: for "f" (0x66)
      // the group is 0x660000, giving 'Z' and 'g', then "==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    size_t pad = 0;
    // Padding is recognised only in the final group; an '=' anywhere else, or a third '=' in the
    // last group, fails the kValues lookup below.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = kValues[static_cast<unsigned char>(clean[i + k])];
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    for (size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace tessra::projectfile
