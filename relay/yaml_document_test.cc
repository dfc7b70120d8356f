/*
 * Tests YamlDocument and YamlDocumentReader by parsing short inputs from string streams and
 * checking the resulting tree: the order in which map keys are visited, how repeated keys and Null
 * values read, node marks, how aliases resolve and what they are allowed to expand to, deep
 * nesting, and reading several documents. The helpers parse, keysOf and valueText sit under most
 * tests. parse reads only the first document, and the assertions then walk the tree through
 * YamlNode handles taken from doc.root().
 */
#include "relay/yaml_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace oxbow {
namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parses the first document of `text` into *document.
bool parse(const std::string& text, YamlDocument* document) {
  // The stream and the reader live only for this call, yet the tests go on reading the document
  // afterwards, because the document keeps its scalar texts in its own storage.
  std::istringstream in(text);
  YamlDocumentReader reader(in);
  return reader.readDocument(document);
}

// The key texts of a map, in visiting order ("<Sequence>"/"<Map>" for keys
// without text).
std::vector<std::string> keysOf(const YamlNode& map) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < map.size(); ++i) {
    std::string text;
    // getScalar fails only for a Sequence or Map key, and such a key is shown by its type name,
    // for example "<Sequence>". A Null key succeeds and shows as "~".
    keys.push_back(map.key(i).getScalar(&text)
                       ? text
                       : "<" + std::string(nodeTypeName(map.key(i).type())) +
                             ">");
  }
  return keys;
}

// scalar() throws InvalidScalar when a key met before the match, or the matched value, has no
// text. A linear scan is enough because a repeated key appears only once.
std::string valueText(const YamlNode& map, const std::string& key) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.key(i).scalar() == key) return map.value(i).scalar();
  }
  return "<absent>";
}

TEST(NodeTypeNameTest, NamesEveryKind) {
  EXPECT_STREQ("Null", nodeTypeName(0));
  EXPECT_STREQ("Scalar", nodeTypeName(1));
  EXPECT_STREQ("Sequence", nodeTypeName(2));
  EXPECT_STREQ("Map", nodeTypeName(3));
  // Any value outside 0..3, negative ones included, gets the same fallback name.
  EXPECT_STREQ("<unknown>", nodeTypeName(4));
  EXPECT_STREQ("<unknown>", nodeTypeName(-1));
}

TEST(YamlDocumentTest, MapEntriesInByteOrderOfKeys) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"b: 1\na: 2\nc: 3\n", {"a", "b", "c"}},
      // Byte order: upper case before lower case, "_" between them, bytes
      // above 0x7f after everything ASCII, a prefix before its extensions.
      {"z: 1\nZ: 1\n_: 1\n\xc3\xa9: 1\nab: 1\na: 1\n",
       {"Z", "_", "a", "ab", "z", "\xc3\xa9"}},
      {"udp_targets: {}\nrelay_ports: {}\nhost_name: x\n",
       {"host_name", "relay_ports", "udp_targets"}},
      // A Null key orders by its text "~".
      {"{~: 1, a: 2, \"~~\": 3}", {"a", "~", "~~"}},
      // Keys without text come first, in document order.
      {"{b: 1, [x]: 2, a: 3, {y: 1}: 4, [z]: 5}",
       {"<Sequence>", "<Map>", "<Sequence>", "a", "b"}},
  };
  // Each case builds a fresh document, and SCOPED_TRACE prints the input of any failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlDocument doc;
    ASSERT_TRUE(parse(c.text, &doc));
    ASSERT_EQ(NodeType::Map, doc.root().type());
    EXPECT_EQ(c.keys, keysOf(doc.root()));
  }
}

TEST(YamlDocumentTest, RepeatedKeyVisitedOnceWithLastValue) {
  YamlDocument doc;
  // "b" occurs three times and "a" twice. Only the last values, "3" and "second", survive, so the
  // map has 2 entries.
  ASSERT_TRUE(parse("b: 1\na: first\nb: 2\na: second\nb: 3\n", &doc));
  EXPECT_THAT(keysOf(doc.root()), ElementsAre("a", "b"));
  EXPECT_EQ(2u, doc.root().size());
  EXPECT_EQ("second", valueText(doc.root(), "a"));
  EXPECT_EQ("3", valueText(doc.root(), "b"));
  // A Null key and the quoted text "~" are the same key.
  ASSERT_TRUE(parse("{~: 1, '~': 2}", &doc));
  EXPECT_EQ(1u, doc.root().size());
  EXPECT_EQ("2", doc.root().value(0).scalar());
}

TEST(YamlDocumentTest, SequencesKeepDocumentOrder) {
  YamlDocument doc;
  ASSERT_TRUE(parse("[c, a, b, a]", &doc));
  ASSERT_EQ(4u, doc.root().size());
  std::vector<std::string> texts;
  for (size_t i = 0; i < doc.root().size(); ++i) {
    texts.push_back(doc.root().element(i).scalar());
  }
  EXPECT_THAT(texts, ElementsAre("c", "a", "b", "a"));
}

TEST(YamlDocumentTest, NullReadsAsTilde) {
  struct Case {
    const char* value;
    NodeType::value type;
    const char* text;
  } cases[] = {
      {"", NodeType::Null, "~"},
      {"~", NodeType::Null, "~"},
      {"null", NodeType::Null, "~"},
      {"NULL", NodeType::Null, "~"},
      {"'null'", NodeType::Scalar, "null"},
      {"''", NodeType::Scalar, ""},
      {"\"~\"", NodeType::Scalar, "~"},
      {"text", NodeType::Scalar, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    YamlDocument doc;
    // The empty case yields "key: \n", whose missing value is a Null.
    ASSERT_TRUE(parse(std::string("key: ") + c.value + "\n", &doc));
    YamlNode value = doc.root().value(0);
    EXPECT_EQ(c.type, value.type());
    // Presetting "untouched" shows that getScalar really writes, even the empty text of ''.
    std::string text = "untouched";
    EXPECT_TRUE(value.getScalar(&text));
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(c.text, value.scalar());
  }
}

TEST(YamlDocumentTest, RequiredReadOfContainerThrowsWithItsMark) {
  YamlDocument doc;
  ASSERT_TRUE(parse("a: 1\nb:\n  - x\nc: {d: 1}\n", &doc));
  YamlNode seq = doc.root().value(1);
  YamlNode map = doc.root().value(2);
  for (const YamlNode& node : {seq, map}) {
    std::string text = "untouched";
    EXPECT_FALSE(node.getScalar(&text));
    EXPECT_EQ("untouched", text);
  }
  try {
    seq.scalar();
    FAIL() << "no exception";
  } catch (const YAML::InvalidScalar& e) {
    EXPECT_EQ(2, e.mark.line);
    EXPECT_EQ(2, e.mark.column);
    EXPECT_STREQ("yaml-cpp: error at line 3, column 3: invalid scalar",
                 e.what());
  }
  try {
    map.scalar();
    FAIL() << "no exception";
  } catch (const YAML::InvalidScalar& e) {
    // The flow map "{d: 1}" follows "c: " on the fourth line, at index 3, column 3.
    EXPECT_EQ(3, e.mark.line);
    EXPECT_EQ(3, e.mark.column);
  }
}

TEST(YamlDocumentTest, EveryNodeCarriesItsMark) {
  YamlDocument doc;
  ASSERT_TRUE(parse("one: 1\ntwo:\n  - x\n  - y\n", &doc));
  YamlNode root = doc.root();
  EXPECT_EQ(0, root.mark().line);
  EXPECT_EQ(0, root.key(0).mark().line);  // "one"
  // The value "1" follows "one: ", so its column is 5.
  EXPECT_EQ(5, root.value(0).mark().column);
  EXPECT_EQ(1, root.key(1).mark().line);  // "two"
  EXPECT_EQ(3, root.value(1).element(1).mark().line);
  EXPECT_EQ(4, root.value(1).element(1).mark().column);
  // pos counts bytes from the start of the input. "one: 1\n" (7), "two:\n" (5), "  - x\n" (6) and
  // "  - " (4) give 22 for the "y".
  EXPECT_EQ(root.value(1).element(1).mark().pos,
            std::string("one: 1\ntwo:\n  - x\n  - ").size());
}

TEST(YamlDocumentTest, AliasesResolveToTheAnchoredNode) {
  YamlDocument doc;
  ASSERT_TRUE(
      parse("a: &x {k: [1, 2], j: v}\nb: *x\nc: &s text\nd: *s\n", &doc));
  YamlNode root = doc.root();
  YamlNode alias = root.value(1);  // b
  EXPECT_EQ(NodeType::Map, alias.type());
  // Key order is by byte value, so value(0) belongs to "j" and value(1) is the two-element
  // sequence under "k".
  EXPECT_THAT(keysOf(alias), ElementsAre("j", "k"));
  EXPECT_EQ("v", alias.value(0).scalar());
  EXPECT_EQ(2u, alias.value(1).size());
  EXPECT_EQ(1, alias.mark().line);  // the alias's own place
  EXPECT_EQ(3, alias.mark().column);
  EXPECT_EQ("text", root.value(3).scalar());
  // Stored: root, 4 keys, map, j, v, k, seq, 1, 2, alias, scalar, alias.
  EXPECT_EQ(15u, doc.storedNodeCount());
  // Expanded: the map alias counts as its 7 nodes.
  EXPECT_EQ(21u, doc.expandedNodeCount());
}

TEST(YamlDocumentTest, AliasBudgetAndSelfReference) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"&a [*a]", "alias refers to a node that contains it"},
      {"a: &m {b: *m}", "alias refers to a node that contains it"},
      {"a: *nowhere", "the referenced anchor is not defined"},
  };
  // Billion laughs: nine levels of ten aliases each.
  std::string laughs =
      "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, "
      "lol, lol]\n";
  // Level i is a sequence of ten aliases to level i-1, so each level multiplies the expansion
  // roughly tenfold. The nine levels reach far past kMaxExpandedNodes, and the reader must refuse
  // the document with the budget message.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The laughs input is added on its own line because its text is built at run time.
  all.push_back({laughs, "the document expands to more than 4000000 nodes"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.text.substr(0, 40));
    YamlDocument doc;
    try {
      parse(c.text, &doc);
      // Reaching this line fails the case whether parse returned true or false; only a
      // ParserException passes.
      FAIL() << "accepted";
    } catch (const YAML::ParserException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // Just below the budget is fine: 3 levels of 100 copies of 100 scalars.
  std::string wide = "a: &a [";
  // Expanded count: a is 1+100 = 101 nodes, b is 1+100×101 = 10101, and c is 1+100×10101 =
  // 1010101. Adding the root and its three keys gives 1020307, which lies between the two bounds
  // checked below.
  for (int j = 0; j < 100; ++j) wide += j ? ", x" : "x";
  wide += "]\nb: &b [";
  for (int j = 0; j < 100; ++j) wide += j ? ", *a" : "*a";
  wide += "]\nc: [";
  for (int j = 0; j < 100; ++j) wide += j ? ", *b" : "*b";
  wide += "]\n";
  YamlDocument doc;
  ASSERT_TRUE(parse(wide, &doc));
  EXPECT_LT(doc.expandedNodeCount(), YamlDocument::kMaxExpandedNodes);
  EXPECT_GT(doc.expandedNodeCount(), 1000000u);
}

TEST(YamlDocumentTest, DeepNestingWithoutRecursion) {
  // 400 levels are accepted and walked with a loop; 600 are refused by the
  // parser.
  for (const char* opener : {"[", "{a: "}) {
    SCOPED_TRACE(opener);
    // "{a: " nests single-key maps, so its closer is "}"; "[" nests sequences closed by "]".
    std::string close = opener[0] == '[' ? "]" : "}";
    std::string text;
    for (int i = 0; i < 400; ++i) text += opener;
    text += "leaf";
    for (int i = 0; i < 400; ++i) text += close;
    YamlDocument doc;
    ASSERT_TRUE(parse(text, &doc));
    YamlNode node = doc.root();
    int depth = 0;
    // The walk counts one step per container above the leaf, so 400 openers give a depth of 400.
    while (node.type() != NodeType::Scalar) {
      node = opener[0] == '[' ? node.element(0) : node.value(0);
      ++depth;
    }
    EXPECT_EQ(400, depth);
    EXPECT_EQ("leaf", node.scalar());

    std::string deep;
    for (int i = 0; i < 600; ++i) deep += opener;
    // 600 levels exceed the 500-level limit of yaml-cpp, and the parse throws.
    EXPECT_THROW(parse(deep, &doc), YAML::ParserException);
  }
}

TEST(YamlDocumentReaderTest, DocumentsOneAtATime) {
  std::istringstream in("a: 1\n---\nb: 2\n");
  YamlDocumentReader reader(in);
  YamlDocument doc;
  ASSERT_TRUE(reader.readDocument(&doc));
  EXPECT_EQ("1", valueText(doc.root(), "a"));
  // The first call skips "b: 2". The second finds no further document.
  EXPECT_TRUE(reader.skipDocument());
  EXPECT_FALSE(reader.skipDocument());

  // doc still held "a: 1" here, so hasRoot() being false shows that readDocument empties the
  // document even when it returns false.
  for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
    std::istringstream none(empty);
    YamlDocumentReader emptyReader(none);
    EXPECT_FALSE(emptyReader.readDocument(&doc)) << empty;
    EXPECT_FALSE(doc.hasRoot());
  }
}

TEST(YamlDocumentReaderTest, SyntaxErrorBelongsToTheDocumentItIsIn) {
  struct Case {
    const char* text;
    bool firstOk;  // the first document reads fine
    const char* message;
  } cases[] = {
      {"a: [1\n", false, "end of sequence flow not found"},
      {"a: 1\n b: 2\n", false, "illegal map value"},
      {"a: 1\n---\nb: [\n", true, "end of sequence flow not found"},
      {"a: 1\n--- ]\n", true, "illegal flow end"},
      // yaml-cpp looks past "..." while finishing the first document; the
      // error is still the next document's.
      {"a: 1\n...\n]\n", true, "illegal flow end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    YamlDocumentReader reader(in);
    YamlDocument doc;
    // For these cases the error lies after the first document, so readDocument succeeds. The
    // exception comes only when the next document is asked for, which is the deferral held in
    // pending_.
    if (c.firstOk) {
      ASSERT_TRUE(reader.readDocument(&doc));
      EXPECT_EQ("1", valueText(doc.root(), "a"));
      try {
        reader.skipDocument();
        FAIL() << "no exception";
      } catch (const YAML::ParserException& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    } else {
      // Here the error sits inside the first document, so the first read throws.
      try {
        reader.readDocument(&doc);
        FAIL() << "no exception";
      } catch (const YAML::ParserException& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
