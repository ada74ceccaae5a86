/*
 * Turns plain text into roff input for the man pages. Escape rewrites the characters that roff
 * would otherwise interpret, and it spells each non-ASCII character as a \[uXXXX] escape, using
 * DecodeUtf8 to find the code point. Paragraphs splits a help text into lines, wraps runs of
 * indented lines in indented no-fill blocks, and passes every line through Escape.
 */
#include "cli/manpages/roff.h"

#include <fmt/core.h>

#include <utility>

#include "shared/text.h"

namespace tessra::manpages {
namespace {

// The code point of the UTF-8 sequence starting at `at`, and its length; a byte that starts no
// valid sequence stands for itself (Latin-1), so nothing is ever dropped.
std::pair<unsigned, size_t> DecodeUtf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  // The length comes from the lead byte alone; 0xE2, for example, gives 3. A sequence cut short by
  // the end of the text, or one with a byte that is not a continuation byte, yields the lead byte
  // as a one-byte code.
  const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {lead, 1};
  // 0x7f >> length keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four.
  unsigned code = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1};
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  return {code, length};
}

bool Indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    // A dot or an apostrophe at the start of a line would be read as a request; placing \& before
    // it makes roff print it as text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Only a newline starts a new line, so a character after a non-ASCII character is never
    // treated as a line start.
    line_start = c == '\n';
    if (static_cast<unsigned char>(c) >= 0x80) {
      const auto [code, length] = DecodeUtf8(text, at);
      // At least four upper-case hex digits: U+2014 becomes \[u2014] and U+1F511 becomes
      // \[u1F511].
      out += fmt::format("\\[u{:04X}]", code);
      at += length;
      continue;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    ++at;
  }
  return out;
}

std::string Paragraphs(std::string_view text) {
  std::string out;
  bool in_paragraph = false;
  bool in_example = false;
  for (std::string_view line : shared::SplitLines(shared::TrimEnd(text, shared::kAsciiSpace))) {
    line = shared::TrimEnd(line, shared::kAsciiSpace);
    if (line.empty()) {
      if (in_example) out += ".fi\n.RE\n";
      in_paragraph = in_example = false;
      continue;
    }
    if (!in_paragraph) out += ".PP\n";
    in_paragraph = true;
    // A change of indentation opens or closes an example block inside the current paragraph; a
    // blank line closes both.
    if (Indented(line) != in_example) {
      out += in_example ? ".fi\n.RE\n" : ".RS 4\n.nf\n";
      in_example = !in_example;
    }
    out += Escape(in_example ? shared::Trim(line, shared::kBlanks) : line) + "\n";
  }
  if (in_example) out += ".fi\n.RE\n";
  return out;
}

}  // namespace tessra::manpages
