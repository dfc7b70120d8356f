#include "tools/source_excerpt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace oxbow::relay::tool {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The two lines excerpt() writes for line 1: the line as shown, and the
// caret `caret` columns in.
std::string shown(const std::string& line, size_t caret) {
  return "    1 | " + line + "\n      | " + std::string(caret, ' ') + "^\n";
}

TEST(SourceExcerptTest, ShowsTheLineAsATerminalDoesWithTheCaretUnderTheFault) {
  // Column 201 is byte 200, the X; a caret cell of 200 less the 40-column lead cuts at 160 and
  // ends at 260, and adding the 3 leading dots gives caret column 43.
  const std::string longLine = repeat("a", 200) + "X" + repeat("a", 99);
  // At 5000 bytes, only 1024 are looked at, from byte 2488 (3000 minus 512). The X lands at byte
  // 512 and is then cut as in longLine, so the text is the same.
  const std::string hugeLine = repeat("a", 3000) + "X" + repeat("a", 1999);
  // Each 日 is three bytes and two cells, so column 182 is the second x, at cell 121. The cut would
  // start at 81, the empty half of a wide character, so it starts at 82: 19 wide characters remain
  // and the caret column is 121-82+3 = 42.
  const std::string wideThenNarrow = repeat("日", 60) + repeat("x", 100);
  struct Case {
    const char* what;
    std::string line;
    int column;
    std::string expected;
  } cases[] = {
      {"plain", "  db: 10.0.0.5", 7, shown("  db: 10.0.0.5", 6)},
      {"first column", "x: 1", 1, shown("x: 1", 0)},
      {"tab to the next multiple of 8", "a\tb", 3, shown("a       b", 8)},
      {"two tabs", "\t\tb", 3, shown(repeat(" ", 16) + "b", 16)},
      {"past the end of the line", "ab", 5, shown("ab", 2)},
      {"escape sequence escaped", "\x1b[31m", 2, shown("\\x1b[31m", 4)},
      {"NUL escaped", std::string("a\0b", 3), 3, shown("a\\0b", 3)},
      {"byte that is no UTF-8", "\xe9t", 2, shown("\\xe9t", 4)},
      {"C1 control escaped", "\xc2\x85x", 3, shown("\\xc2\\x85x", 8)},
      {"wide characters take two columns", "日本: x", 9, shown("日本: x", 6)},
      {"combining character joins the one before", "e\xcc\x81x", 4,
       shown("e\xcc\x81x", 1)},
      {"cut before and after, 40 columns before the caret", longLine, 201,
       shown("..." + repeat("a", 40) + "X" + repeat("a", 59) + "...", 43)},
      {"cut after only", repeat("b", 150), 10,
       shown(repeat("b", 100) + "...", 9)},
      {"cut before only, the last 100 columns", repeat("c", 150), 150,
       shown("..." + repeat("c", 100), 102)},
      {"a huge line is looked at only around the column", hugeLine, 3001,
       shown("..." + repeat("a", 40) + "X" + repeat("a", 59) + "...", 43)},
      {"no half of a wide character after the cut", wideThenNarrow, 182,
       shown("..." + repeat("日", 19) + repeat("x", 61) + "...", 42)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerpt(c.line, TextPosition{1, c.column}), c.expected) << c.what;
  }
}

TEST(SourceExcerptTest, GutterHoldsTheLineNumber) {
  EXPECT_EQ(excerpt("x: 1", TextPosition{1234, 1}),
            " 1234 | x: 1\n      | ^\n");
}

TEST(SourceExcerptTest, CountsLinesAsTheReaderDoes) {
  // The NUL bytes make index() record no line starts, so line() reports every line as missing.
  const std::string utf16("h\0o\0s\0t\0\n\0", 10);
  struct Case {
    const char* what;
    std::string text;
    int line;
    std::optional<std::string> expected;  // nullopt: no such line shown
  } cases[] = {
      {"LF", "a\nb\n", 2, "b"},
      {"no line after the last LF", "a\nb\n", 3, std::nullopt},
      {"no line 0", "a\n", 0, std::nullopt},
      {"empty line", "a\n\nb", 2, ""},
      {"CRLF is one break", "a\r\nb\r\nc", 2, "b"},
      {"a CR alone breaks", "a\rb\rc", 3, "c"},
      {"byte order mark not shown", "\xEF\xBB\xBFhost_name: a\nx", 1,
       "host_name: a"},
      {"UTF-16 is not shown", utf16, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SourceLines lines(c.text);
    std::string_view got;
    const bool found = lines.line(c.line, &got);
    EXPECT_EQ(found ? std::optional<std::string>(got) : std::nullopt,
              c.expected)
        << c.what;
  }
}

TEST(SourceExcerptTest, ExcerptForShowsNothingWithoutAPlace) {
  const std::string text = "host_name: a\ntcp_targets:\n  db: x\n";
  SourceLines lines(text);
  EXPECT_EQ(excerptFor(lines, TextPosition{3, 7}),
            "    3 |   db: x\n      |       ^\n");
  EXPECT_EQ(excerptFor(lines, TextPosition{}), "");
  EXPECT_EQ(excerptFor(lines, TextPosition{3, 0}), "");
  EXPECT_EQ(excerptFor(lines, TextPosition{4, 1}), "");
}

}  // namespace
}  // namespace oxbow::relay::tool
