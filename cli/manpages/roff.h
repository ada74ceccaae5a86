// Text to roff (man(7) macros): escaping, and plain help texts turned into paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace tessra::manpages {

// `text` as roff input that prints it unchanged: backslashes, hyphens and every character
// beyond ASCII escaped, a leading dot or quote neutralised on each line.
std::string Escape(std::string_view text);

// A help text as the body of a section: blank lines separate paragraphs (.PP); indented lines
// (examples) stay as they are, indented and unfilled; the other lines are filled.
std::string Paragraphs(std::string_view text);

}  // namespace tessra::manpages
