/*
 * Table-driven checks that Escape turns sample texts into exact roff, and checks of Paragraphs on
 * mixed text, on text that is only an example, and on empty input.
 */
#include "cli/manpages/roff.h"

#include <gtest/gtest.h>

namespace tessra::manpages {
namespace {

TEST(Escape, PrintsEveryTextUnchanged) {
  struct Case {
    std::string text, roff;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"--api-url", "\\-\\-api\\-url"},
      {"a\\b", "a\\eb"},
      {".hidden request\n'quoted\nok.", "\\&.hidden request\n\\&'quoted\nok."},
      {"tessra \u2014 lightweight", "tessra \\[u2014] lightweight"},
      {"\xf0\x9f\x94\x91", "\\[u1F511]"},
      // A byte that starts no UTF-8 sequence is kept as the character it is in Latin-1.
      {"a\xff", "a\\[u00FF]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.text), c.roff) << c.text;
}

TEST(Paragraphs, IndentedLinesStayUnfilled) {
  // Indented lines lose their leading blanks inside the .RS/.nf block. A non-indented line right
  // after them closes the block but stays in the same paragraph, so no new .PP is added.
  EXPECT_EQ(Paragraphs("Creates a file.\nEdit it.\n\nExample:\n  tessra init --project p\n"
                       "\ttessra run -- ls\nAfter.\n"),
            ".PP\nCreates a file.\nEdit it.\n"
            ".PP\nExample:\n.RS 4\n.nf\ntessra init \\-\\-project p\ntessra run \\-\\- ls\n.fi\n.RE\n"
            "After.\n");
  EXPECT_EQ(Paragraphs("  only an example\n\n"), ".PP\n.RS 4\n.nf\nonly an example\n.fi\n.RE\n");
  // Empty input yields nothing, not even a .PP.
  EXPECT_EQ(Paragraphs(""), "");
}

}  // namespace
}  // namespace tessra::manpages
