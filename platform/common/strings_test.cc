/*
 * Table-driven tests for the helpers in strings.h, each row named with SCOPED_TRACE. The parse
 * tests preset the output to 42, so they can check both the result and that a failure leaves the
 * output unchanged. The split, edit distance and closest-word tables list their expected output in
 * full, so order and empty pieces are checked as well. The printable-text rows pair raw bytes with
 * the escaped text expected.
 */
#include "platform/common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxbow {
namespace {

TEST(ParseIntTest, GoodAndBadTexts) {
  struct Good {
    const char* text;
    int value;
  } good[] = {
      {"0", 0},
      {"-0", 0},
      {"123", 123},
      {"-123", -123},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.text);
    // Overwritten by every good case; the bad cases at 653 must leave it at 42.
    int value = 42;
    EXPECT_TRUE(ParseInt(c.text, &value));
    EXPECT_EQ(c.value, value);
  }
  const char* bad[] = {"",
                       "-",
                       "+1",
                       " 1",
                       "1 ",
                       "1a",
                       "0x1",
                       "1.0",
                       "--1",
                       "1-",
                       "2147483648",
                       "-2147483649",
                       "99999999999999999999999"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    int value = 42;
    EXPECT_FALSE(ParseInt(text, &value));
    EXPECT_EQ(42, value);
  }
  int value = 42;
  // The literal is split in two so that "\0" followed by "2" is not read as the octal escape
  // "\02"; the length 3 keeps the NUL inside the string.
  EXPECT_FALSE(ParseInt(std::string("1\0"
                                    "2",
                                    3),
                        &value));
}

TEST(ParseUInt32Test, GoodAndBadTexts) {
  struct Good {
    const char* text;
    uint32_t value;
  } good[] = {{"0", 0}, {"80", 80}, {"4294967295", 4294967295u}};
  for (const Good& c : good) {
    SCOPED_TRACE(c.text);
    uint32_t value = 42;
    EXPECT_TRUE(ParseUInt32(c.text, &value));
    EXPECT_EQ(c.value, value);
  }
  // "18446744073709551617" exceeds even uint64, but the per-digit limit rejects it before any
  // wraparound.
  const char* bad[] = {"",   "-0",         "-1",  "+1",
                       " 1", "4294967296", "1e3", "18446744073709551617"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    uint32_t value = 42;
    EXPECT_FALSE(ParseUInt32(text, &value));
    EXPECT_EQ(42u, value);
  }
}

TEST(SplitStringTest, KeepsOrSkipsEmptyPieces) {
  struct Case {
    const char* text;
    const char* separator;
    SplitOptions options;
    std::vector<std::string> pieces;
  } cases[] = {
      {"target@address", "@", kSplitKeepEmpty, {"target", "address"}},
      {"a@@b", "@", kSplitKeepEmpty, {"a", "", "b"}},
      {"@x", "@", kSplitKeepEmpty, {"", "x"}},
      {"x@", "@", kSplitKeepEmpty, {"x", ""}},
      {"", "@", kSplitKeepEmpty, {""}},
      {"abc", "@", kSplitKeepEmpty, {"abc"}},
      {"a@@b", "@", kSplitSkipEmpty, {"a", "b"}},
      {"@x@", "@", kSplitSkipEmpty, {"x"}},
      {"", "@", kSplitSkipEmpty, {}},
      {"a::b:c", "::", kSplitKeepEmpty, {"a", "b:c"}},
      {":::", "::", kSplitKeepEmpty, {"", ":"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' by '" + c.separator + "'");
    std::vector<std::string> pieces;
    SplitString(c.text, c.separator, &pieces, c.options);
    EXPECT_EQ(c.pieces, pieces);
  }
}

TEST(SplitStringTest, AppendsToThePieces) {
  // SplitString appends and leaves existing pieces in place.
  std::vector<std::string> pieces = {"old"};
  SplitString("a@b", "@", &pieces, kSplitKeepEmpty);
  EXPECT_EQ((std::vector<std::string>{"old", "a", "b"}), pieces);
}

TEST(StringsTest, StringPrintfAnyLength) {
  EXPECT_EQ("x=5 y=ab", stringPrintf("x=%d y=%s", 5, "ab"));
  // A zero measured length takes the empty-result branch.
  EXPECT_EQ("", stringPrintf("%s", ""));
  std::string long_text(100000, 'z');
  EXPECT_EQ("<" + long_text + ">", stringPrintf("<%s>", long_text.c_str()));
}

TEST(StringsTest, StreamOperatorConversions) {
  EXPECT_EQ("42", toStringUsingStreamOperator(42));
  int value = 0;
  // Trailing white space is accepted, but any other trailing byte fails, even after white space.
  EXPECT_TRUE(fromStringUsingStreamOperator("17 \t\n", &value));
  EXPECT_EQ(17, value);
  EXPECT_FALSE(fromStringUsingStreamOperator("17x", &value));
  EXPECT_FALSE(fromStringUsingStreamOperator("17 x", &value));
  EXPECT_FALSE(fromStringUsingStreamOperator("x", &value));
}

TEST(StringsTest, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"main", "main", 0},
      {"tcp_target", "tcp_targets", 1},  // insertion
      {"timout", "timeout", 1},
      {"relay_portss", "relay_ports", 1},  // deletion
      {"tcp_tergets", "tcp_targets", 1},   // substitution
      {"mian", "main", 1},                 // adjacent swap
      {"ab", "ba", 1},
      {"ca", "abc", 3},  // no substring edited twice: not 2
      {"from", "to", 3},
      {"acept_backlog", "accept_backlog", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(c.distance, editDistance(c.a, c.b));
    // Both orders, since the distance must be symmetric.
    EXPECT_EQ(c.distance, editDistance(c.b, c.a));
  }
}

TEST(StringsTest, ClosestWords) {
  const std::vector<std::string> commands = {"check", "status", "serve"};
  const std::vector<std::string> ports = {"ab", "ac", "main", "spare"};
  struct Case {
    std::string word;
    const std::vector<std::string>* candidates;
    std::vector<std::string> closest;
  };
  // Thresholds by word length: "serv" (4 bytes) may take 2 edits, "xy" and "mn" (2 bytes) only 1.
  // "mn" is skipped by the length gap alone, and "stauts" needs a single adjacent swap.
  const Case cases[] = {
      {"chek", &commands, {"check"}},
      {"stauts", &commands, {"status"}},
      {"serv", &commands, {"serve"}},
      {"frobnicate", &commands, {}},
      {"check", &commands, {}},     // the word itself is no hint
      {"a", &ports, {"ab", "ac"}},  // ties, in the candidates' order
      {"xy", &ports, {}},           // a 2-byte word: one edit only
      {"mn", &ports, {}},           // 2 edits from "main", too far
      {"mian", &ports, {"main"}},
      {"spore", &ports, {"spare"}},
      {std::string(257, 'a'), &ports, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word.substr(0, 20));
    // The whole vector is compared, so both the order and the ties matter.
    EXPECT_EQ(c.closest, closestWords(c.word, *c.candidates));
  }
}

}  // namespace
}  // namespace oxbow

namespace oxbow {
namespace {

TEST(StringsTest, PrintableTextEscapesWhatATerminalWouldObey) {
  struct Row {
    std::string text;
    const char* shown;
  };
  // The rows cover multi-byte UTF-8 kept whole, a terminal escape sequence, an embedded NUL,
  // Latin-1 and cut sequences, an overlong form, a C1 control beside a printable two-byte
  // character, and a backslash.
  const Row rows[] = {
      {"plain host_name", "plain host_name"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m"},
      {std::string("host_name\0x", 11), "host_name\\0x"},
      {"a\tb\rc\nd\x7f", "a\\tb\\rc\\nd\\x7f"},
      {"latin-1 caf\xe9!", "latin-1 caf\\xe9!"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"csi \xc2\x9b nbsp \xc2\xa0", "csi \\xc2\\x9b nbsp \xc2\xa0"},
      {"room\\.a", "room\\.a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(row.shown, printableText(row.text));
  }
  // keepBreaks keeps only the line feed; the escape byte after it is still escaped.
  EXPECT_EQ("two\nlines\\x1b", printableText("two\nlines\x1b", true));
}

}  // namespace
}  // namespace oxbow
