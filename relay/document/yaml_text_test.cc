#include "relay/document/yaml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace oxbow {
namespace relay {
namespace {

// Where an empty node is placed: the parser's place for it (the next token,
// or the end of the text) gives the indicator that announced it.
TEST(EmptyNodePlaceTest, TheIndicatorBeforeTheParsersPlace) {
  const std::string manyOnOneLine = [] {
    std::string text = "{";
    for (int i = 0; i < 10000; ++i) text += "we, ";
    return text + "}";
  }();
  const struct Case {
    std::string text;
    size_t parsersPlace;
    size_t place;
  } cases[] = {
      {"a:\nb: 1", 3, 1},          // the next key: the ':' before
      {"{we, db: 1}", 3, 2},       // the ',' after the key: the key
      {"a: # note\nb: 1", 10, 1},  // a comment between
      {"a: # note\n# more\n\nb: 1", 18, 1},
      {"a: '#x' # c\nb: 1", 12, 6},  // a '#' in quotes is no comment
      {"a: # c", 6, 1},              // the end of the text, no token
      {"a:   \n", 6, 1},
      {"- &x\n", 2, 2},  // properties: their own place
      {"b", 0, 0},       // nothing before
      // A quoted scalar over two lines: its second line's '#' is quoted.
      {"{k: \"x\n #y\", we, z}", 15, 14},
      {manyOnOneLine, manyOnOneLine.size() - 3, manyOnOneLine.size() - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(c.place, emptyNodePlace(c.text, c.parsersPlace));
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
