#include "relay/document/yaml_document.h"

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
using ::testing::StartsWith;

using Parsers = YamlDocumentReader::Parsers;

// Parses the first document of `text` into *document.
bool parse(const std::string& text, YamlDocument* document,
           Parsers parsers = Parsers::kLibyamlThenYamlCpp) {
  std::istringstream in(text);
  YamlDocumentReader reader(in, parsers);
  return reader.readDocument(document);
}

// Every way of reading, for the rules that hold whichever parser reads.
const struct ParserCase {
  Parsers parsers;
  const char* name;
} kEveryParser[] = {
    {Parsers::kLibyamlThenYamlCpp, "reader"},
    {Parsers::kLibyamlOnly, "libyaml"},
    {Parsers::kYamlCppOnly, "yaml-cpp"},
};

// The message of the ParserException that reading `text` (the first
// document, then whether another follows) throws; "" when none.
std::string syntaxError(const std::string& text,
                        Parsers parsers = Parsers::kLibyamlThenYamlCpp) {
  std::istringstream in(text);
  YamlDocumentReader reader(in, parsers);
  YamlDocument document;
  try {
    if (reader.readDocument(&document)) reader.skipDocument();
  } catch (const YAML::ParserException& e) {
    return e.what();
  }
  return "";
}

// The key texts of a map, in visiting order ("<Sequence>"/"<Map>" for keys
// without text).
std::vector<std::string> keysOf(const YamlNode& map) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < map.size(); ++i) {
    std::string text;
    keys.push_back(map.key(i).getScalar(&text)
                       ? text
                       : "<" + std::string(nodeTypeName(map.key(i).type())) +
                             ">");
  }
  return keys;
}

std::string valueText(const YamlNode& map, const std::string& key) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.key(i).scalar() == key) return map.value(i).scalar();
  }
  return "<absent>";
}

// The tree under `node` in a flow notation: ~ for a Null, scalars in
// quotes.  Recursive: test documents are small.
std::string treeOf(const YamlNode& node) {
  std::string text;
  switch (node.type()) {
    case NodeType::Null:
      return "~";
    case NodeType::Scalar:
      return "'" + node.scalar() + "'";
    case NodeType::Sequence:
      for (size_t i = 0; i < node.size(); ++i) {
        text += (i ? ", " : "") + treeOf(node.element(i));
      }
      return "[" + text + "]";
    default:
      for (size_t i = 0; i < node.size(); ++i) {
        text += (i ? ", " : "") + treeOf(node.key(i)) + ": " +
                treeOf(node.value(i));
      }
      return "{" + text + "}";
  }
}

// How `parsers` read the first document of `text`: its tree, "<none>", or
// "error: " and the message.  *byYamlCpp tells whether yaml-cpp read it.
std::string readingOf(const std::string& text, Parsers parsers,
                      bool* byYamlCpp = nullptr) {
  std::istringstream in(text);
  YamlDocumentReader reader(in, parsers);
  YamlDocument doc;
  std::string result;
  try {
    result = reader.readDocument(&doc) ? treeOf(doc.root()) : "<none>";
  } catch (const YAML::ParserException& e) {
    result = std::string("error: ") + e.what();
  }
  if (byYamlCpp) *byYamlCpp = reader.readByYamlCpp();
  return result;
}

TEST(NodeTypeNameTest, NamesEveryKind) {
  EXPECT_STREQ("Null", nodeTypeName(0));
  EXPECT_STREQ("Scalar", nodeTypeName(1));
  EXPECT_STREQ("Sequence", nodeTypeName(2));
  EXPECT_STREQ("Map", nodeTypeName(3));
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
      // "~" is a key like any other.
      {"{~: 1, a: 2, \"~~\": 3}", {"a", "~", "~~"}},
      // Keys without text come first, in document order.
      {"{b: 1, [x]: 2, a: 3, {y: 1}: 4, [z]: 5}",
       {"<Sequence>", "<Map>", "<Sequence>", "a", "b"}},
  };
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
  ASSERT_TRUE(parse("b: 1\na: first\nb: 2\na: second\nb: 3\n", &doc));
  EXPECT_THAT(keysOf(doc.root()), ElementsAre("a", "b"));
  EXPECT_EQ(2u, doc.root().size());
  EXPECT_EQ("second", valueText(doc.root(), "a"));
  EXPECT_EQ("3", valueText(doc.root(), "b"));
  // A plain and a quoted "~" are the same key.
  ASSERT_TRUE(parse("{~: 1, '~': 2}", &doc));
  EXPECT_EQ(1u, doc.root().size());
  EXPECT_EQ("2", doc.root().value(0).scalar());
}

// "key@line:column>line:column" for each key a map overrode (0-based).
std::vector<std::string> overridesOf(const YamlDocument& doc) {
  std::vector<std::string> out;
  for (const YamlDocument::Override& o : doc.overriddenKeys()) {
    const YAML::Mark a = o.overridden.mark(), b = o.by.mark();
    out.push_back(o.overridden.scalar() + "@" + std::to_string(a.line) + ":" +
                  std::to_string(a.column) + ">" + std::to_string(b.line) +
                  ":" + std::to_string(b.column));
  }
  return out;
}

TEST(YamlDocumentTest, OverriddenKeysAreNotedWhicheverParserReads) {
  const std::string text =
      "b: 1\n"
      "a: {x: 1, y: 2, x: 3}\n"
      "b: 2\n"
      "c: &m {k: 1, k: 2}\n"  // noted once, however often it is named
      "d: *m\n"
      "b: 3\n";
  for (const ParserCase& p : kEveryParser) {
    SCOPED_TRACE(p.name);
    YamlDocument doc;
    ASSERT_TRUE(parse(text, &doc, p.parsers));
    // Map by map as they end; each dropped key with the last of its text.
    EXPECT_THAT(overridesOf(doc), ElementsAre("x@1:4>1:16", "k@3:7>3:13",
                                              "b@0:0>5:0", "b@2:0>5:0"));
    ASSERT_TRUE(parse("a: 1\nb: 2\n", &doc, p.parsers));
    EXPECT_THAT(overridesOf(doc), ::testing::IsEmpty());
  }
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

TEST(YamlDocumentTest, OnlyAnEmptyNodeIsNull) {
  struct Case {
    const char* document;
    NodeType::value type;  // of the value of "key"
    const char* text;
  } cases[] = {
      {"key:", NodeType::Null, "~"},
      {"key: &a", NodeType::Null, "~"},
      {"key: &a\nnext: 1", NodeType::Null, "~"},
      {"key:\nnull: 1", NodeType::Null, "~"},
      {"key:\n~: 1", NodeType::Null, "~"},
      {"key: ~", NodeType::Scalar, "~"},
      {"key: null", NodeType::Scalar, "null"},
      {"key: Null", NodeType::Scalar, "Null"},
      {"key: NULL", NodeType::Scalar, "NULL"},
      {"key: &a null", NodeType::Scalar, "null"},
      {"key: &a\n  ~\nnext: 1", NodeType::Scalar, "~"},
      {"key: !!null null", NodeType::Scalar, "null"},
      {"key: !!str", NodeType::Scalar, ""},
      {"key: nulls", NodeType::Scalar, "nulls"},
      {"key: 'null'", NodeType::Scalar, "null"},
      {"key: \"~\"", NodeType::Scalar, "~"},
      {"key: ''", NodeType::Scalar, ""},
      {"{key: ~}", NodeType::Scalar, "~"},
      {"{key: }", NodeType::Null, "~"},
      {"{key}", NodeType::Null, "~"},
      {"? key\n: null", NodeType::Scalar, "null"},
      {"? key", NodeType::Null, "~"},
      {"[{key: NULL}]", NodeType::Scalar, "NULL"},
  };
  for (const ParserCase& parser : kEveryParser) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(parser.name) + ": " + c.document);
      YamlDocument doc;
      ASSERT_TRUE(parse(c.document, &doc, parser.parsers));
      YamlNode map = doc.root();
      if (map.type() == NodeType::Sequence) map = map.element(0);
      ASSERT_EQ(NodeType::Map, map.type());
      ASSERT_EQ("key", map.key(0).scalar());
      YamlNode value = map.value(0);
      EXPECT_EQ(c.type, value.type());
      std::string text = "untouched";
      EXPECT_TRUE(value.getScalar(&text));
      EXPECT_EQ(c.text, text);
      EXPECT_EQ(c.text, value.scalar());
    }
  }
}

TEST(YamlDocumentTest, NullWordsAreScalarsAsKeysAndElements) {
  for (const ParserCase& parser : kEveryParser) {
    SCOPED_TRACE(parser.name);
    YamlDocument doc;
    ASSERT_TRUE(
        parse("{NULL: 1, ~: 2, null: 3, Null: 4}", &doc, parser.parsers));
    EXPECT_THAT(keysOf(doc.root()), ElementsAre("NULL", "Null", "null", "~"));
    // "? null" with no value; then a key "null" after an empty key.
    ASSERT_TRUE(parse("? null\n?\nnull: 1\n", &doc, parser.parsers));
    ASSERT_EQ(2u, doc.root().size());
    EXPECT_EQ(NodeType::Null, doc.root().key(1).type());  // "~"
    EXPECT_EQ("1", valueText(doc.root(), "null"));
    ASSERT_TRUE(parse("- ~\n-\n- null\n- \"\"\n", &doc, parser.parsers));
    std::vector<NodeType::value> types;
    for (size_t i = 0; i < doc.root().size(); ++i) {
      types.push_back(doc.root().element(i).type());
    }
    EXPECT_THAT(types, ElementsAre(NodeType::Scalar, NodeType::Null,
                                   NodeType::Scalar, NodeType::Scalar));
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
    EXPECT_EQ(3, e.mark.line);
    EXPECT_EQ(3, e.mark.column);
  }
}

TEST(YamlDocumentTest, EveryNodeCarriesItsMark) {
  for (const ParserCase& parser : kEveryParser) {
    SCOPED_TRACE(parser.name);
    YamlDocument doc;
    ASSERT_TRUE(parse("one: 1\ntwo:\n  - x\n  - y\n", &doc, parser.parsers));
    YamlNode root = doc.root();
    EXPECT_EQ(0, root.mark().line);
    EXPECT_EQ(0, root.key(0).mark().line);  // "one"
    EXPECT_EQ(5, root.value(0).mark().column);
    EXPECT_EQ(1, root.key(1).mark().line);  // "two"
    EXPECT_EQ(3, root.value(1).element(1).mark().line);
    EXPECT_EQ(4, root.value(1).element(1).mark().column);
    EXPECT_EQ(root.value(1).element(1).mark().pos,
              std::string("one: 1\ntwo:\n  - x\n  - y\n").find('y'));

    // Positions and columns count bytes of UTF-8.
    const std::string text =
        "\xc3\xa9t\xc3\xa9: [\xc3\xbc, x]\nb: \"\xe2\x82\xac\" # \xc3\xa9\n";
    ASSERT_TRUE(parse(text, &doc, parser.parsers));
    YamlNode list = doc.root().value(1);  // under "été"
    EXPECT_EQ(12, list.element(1).mark().column);
    EXPECT_EQ(text.find('x'), static_cast<size_t>(list.element(1).mark().pos));
    EXPECT_EQ(1, doc.root().value(0).mark().line);  // under "b"
    EXPECT_EQ(3, doc.root().value(0).mark().column);
  }
}

TEST(YamlDocumentTest, AliasesResolveToTheAnchoredNode) {
  for (const ParserCase& parser : kEveryParser) {
    SCOPED_TRACE(parser.name);
    YamlDocument doc;
    ASSERT_TRUE(parse("a: &x {k: [1, 2], j: v}\nb: *x\nc: &s text\nd: *s\n",
                      &doc, parser.parsers));
    YamlNode root = doc.root();
    YamlNode alias = root.value(1);  // b
    EXPECT_EQ(NodeType::Map, alias.type());
    EXPECT_THAT(keysOf(alias), ElementsAre("j", "k"));
    EXPECT_EQ("v", alias.value(0).scalar());
    EXPECT_EQ(2u, alias.value(1).size());
    // An alias is its node, placed where it stands ("*x"), and knows where
    // the node is defined ("&x {").
    EXPECT_EQ(1, alias.mark().line);
    EXPECT_EQ(3, alias.mark().column);
    YAML::Mark defined;
    ASSERT_TRUE(alias.definition(&defined));
    EXPECT_EQ(0, defined.line);
    EXPECT_EQ(3, defined.column);
    EXPECT_EQ(3, defined.pos);
    // A node within is seen at the alias too, and defined in the map.
    EXPECT_EQ(1, alias.value(1).element(1).mark().line);
    EXPECT_EQ(3, alias.value(1).element(1).mark().column);
    ASSERT_TRUE(alias.value(1).element(1).definition(&defined));
    EXPECT_EQ(0, defined.line);
    EXPECT_EQ(14, defined.column);
    // Read directly, the map's nodes are where they stand.
    EXPECT_EQ(0, root.value(0).value(1).element(1).mark().line);
    EXPECT_FALSE(root.value(0).value(1).element(1).definition(&defined));
    EXPECT_EQ("text", root.value(3).scalar());  // d
    EXPECT_EQ(3, root.value(3).mark().line);
    EXPECT_EQ(3, root.value(3).mark().column);
    ASSERT_TRUE(root.value(3).definition(&defined));
    EXPECT_EQ(2, defined.line);
    // Stored: root, 4 keys, map, j, v, k, seq, 1, 2, alias, scalar, alias.
    EXPECT_EQ(15u, doc.storedNodeCount());
    // Expanded: the map alias counts as its 7 nodes.
    EXPECT_EQ(21u, doc.expandedNodeCount());
  }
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
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({laughs, "the document expands to more than 4000000 nodes"});
  for (const ParserCase& parser : kEveryParser) {
    for (const Case& c : all) {
      SCOPED_TRACE(std::string(parser.name) + ": " + c.text.substr(0, 40));
      EXPECT_THAT(syntaxError(c.text, parser.parsers), HasSubstr(c.message));
    }
  }
  // Just below the budget is fine: 3 levels of 100 copies of 100 scalars.
  std::string wide = "a: &a [";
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
    std::string close = opener[0] == '[' ? "]" : "}";
    std::string text;
    for (int i = 0; i < 400; ++i) text += opener;
    text += "leaf";
    for (int i = 0; i < 400; ++i) text += close;
    YamlDocument doc;
    ASSERT_TRUE(parse(text, &doc));
    YamlNode node = doc.root();
    int depth = 0;
    while (node.type() != NodeType::Scalar) {
      node = opener[0] == '[' ? node.element(0) : node.value(0);
      ++depth;
    }
    EXPECT_EQ(400, depth);
    EXPECT_EQ("leaf", node.scalar());

    std::string deep;
    for (int i = 0; i < 600; ++i) deep += opener;
    EXPECT_THROW(parse(deep, &doc), YAML::ParserException);
  }
}

TEST(YamlDocumentTest, NestingLimitIsYamlCppsWhateverParserReads) {
  // 499 nodes from the root to the leaf are fine, 500 are not; 40,000
  // open brackets are refused as soon as the limit is passed.
  auto nested = [](int levels, const char* leaf) {
    return std::string(levels, '[') + leaf + std::string(levels, ']');
  };
  for (const ParserCase& parser : kEveryParser) {
    SCOPED_TRACE(parser.name);
    YamlDocument doc;
    EXPECT_TRUE(parse(nested(498, "leaf"), &doc, parser.parsers));
    EXPECT_TRUE(parse(nested(499, ""), &doc, parser.parsers));
    EXPECT_NE("", syntaxError(nested(499, "leaf"), parser.parsers));
    EXPECT_NE("", syntaxError(std::string(40000, '['), parser.parsers));
  }
  EXPECT_EQ("yaml-cpp: error at line 1, column 1: bad file",
            syntaxError(nested(499, "leaf")));
  EXPECT_EQ(
      "yaml-cpp: error at line 1, column 500: nodes nested deeper than 499 "
      "levels",
      syntaxError(nested(499, "leaf"), Parsers::kLibyamlOnly));
}

TEST(YamlDocumentTest, EscapesNelAndNbspAreUtf8) {
  // yaml-cpp wrote \N and \_ as the single bytes 0x85 and 0xA0.
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"\"a\\Nb\\_c\"",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c"},
      {"\"\\x85\\u00A0\\N\"", "\xc2\x85\xc2\xa0\xc2\x85"},
      {"\"\xc3\xa0\\_\xc3\x85\"", "\xc3\xa0\xc2\xa0\xc3\x85"},  // à, Å
      {"\"x\n  \\N\n\n  y\"", "x \xc2\x85\ny"},
      {"'\\N'", "\\N"},  // no escapes in single quotes
      {"\\N", "\\N"},
  };
  for (const ParserCase& parser : kEveryParser) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(parser.name) + ": " + c.value);
      YamlDocument doc;
      ASSERT_TRUE(parse(std::string("key: ") + c.value, &doc, parser.parsers));
      EXPECT_EQ(c.text, doc.root().value(0).scalar());
    }
  }
  // Bytes that are no UTF-8 (a Latin-1 no-break space) stay as they are;
  // only yaml-cpp reads them.
  YamlDocument doc;
  ASSERT_TRUE(parse("key: \"\xa0\\N\xa0\\_\"", &doc));
  EXPECT_EQ("\xa0\xc2\x85\xa0\xc2\xa0", doc.root().value(0).scalar());
}

TEST(YamlDocumentReaderTest, DocumentsOneAtATime) {
  std::istringstream in("a: 1\n---\nb: 2\n");
  YamlDocumentReader reader(in);
  YamlDocument doc;
  ASSERT_TRUE(reader.readDocument(&doc));
  EXPECT_EQ("1", valueText(doc.root(), "a"));
  EXPECT_TRUE(reader.skipDocument());
  EXPECT_FALSE(reader.skipDocument());

  // Where the document read or skipped last starts, whichever parser reads.
  for (const ParserCase& p : kEveryParser) {
    SCOPED_TRACE(p.name);
    std::istringstream three("# c\n\n  {a: 1}\n--- {b: 2}\n---\nc: 3\n");
    YamlDocumentReader starts(three, p.parsers);
    EXPECT_TRUE(starts.documentStart().is_null());
    ASSERT_TRUE(starts.readDocument(&doc));
    EXPECT_EQ(2, starts.documentStart().line);  // its first token
    EXPECT_EQ(2, starts.documentStart().column);
    ASSERT_TRUE(starts.skipDocument());
    EXPECT_EQ(3, starts.documentStart().line);  // its "---"
    EXPECT_EQ(0, starts.documentStart().column);
    ASSERT_TRUE(starts.readDocument(&doc));
    EXPECT_EQ(4, starts.documentStart().line);
    EXPECT_FALSE(starts.skipDocument());
    EXPECT_EQ(4, starts.documentStart().line);  // unchanged at the end
  }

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
      // The token after the root is the first document's: read before
      // anything is applied.
      {"{a: 1}}\n", false, "illegal flow end"},
      {"[a]]\n", false, "illegal flow end"},
      {"\"a\" :x\nb: 1\n", false, "illegal map value"},
      {"a\n:  b: 1\n", false, "illegal map value"},
      {",a: 1\n", false, "illegal flow entry"},
      // yaml-cpp looks past "..." while finishing the first document; the
      // error is still the next document's.
      {"a: 1\n...\n]\n", true, "illegal flow end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    YamlDocumentReader reader(in);
    YamlDocument doc;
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
      try {
        reader.readDocument(&doc);
        FAIL() << "no exception";
      } catch (const YAML::ParserException& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
  }
}

TEST(YamlDocumentReaderTest, FaultsRejectedByEveryParser) {
  // yaml-cpp let an unterminated quoted scalar swallow the rest of the
  // input, and a NUL through into the text.  The message names the
  // opening quote and the NUL.
  struct Case {
    std::string text;
    const char* message;  // as the reader and yaml-cpp give it
  } cases[] = {
      {"host_name: \"relay-1\ntcp_targets:\n  web: 10.0.0.1:80\n",
       "yaml-cpp: error at line 1, column 12: end of quoted scalar not found"},
      {"a: 'it''s\nb: 1\n",
       "yaml-cpp: error at line 1, column 4: end of quoted scalar not found"},
      {"a: \"ends in \\\"\n",
       "yaml-cpp: error at line 1, column 4: end of quoted scalar not found"},
      {"a: &x !t\n  \"b\n",
       "yaml-cpp: error at line 2, column 3: end of quoted scalar not found"},
      {"a: [1, \"b]\n",
       "yaml-cpp: error at line 1, column 8: end of quoted scalar not found"},
      {"\"key: 1\n",
       "yaml-cpp: error at line 1, column 1: end of quoted scalar not found"},
      {"a: 1\n---\nb: 'x\n",
       "yaml-cpp: error at line 3, column 4: end of quoted scalar not found"},
      {std::string("host_name: a\0b\n", 15),
       "yaml-cpp: error at line 1, column 13: a NUL character is not allowed "
       "in YAML"},
      {std::string("a: 1\n# \0\n", 10),
       "yaml-cpp: error at line 2, column 3: a NUL character is not allowed "
       "in YAML"},
      {std::string("a: 1\n---\nb: \"\0\"\n", 16),
       "yaml-cpp: error at line 3, column 5: a NUL character is not allowed "
       "in YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.message, syntaxError(c.text));
    EXPECT_EQ(c.message, syntaxError(c.text, Parsers::kYamlCppOnly));
    EXPECT_NE("", syntaxError(c.text, Parsers::kLibyamlOnly));
  }
  // A NUL rejects the input before any document is read.
  std::istringstream in(std::string("a: 1\n---\nb: \0\n", 14));
  YamlDocumentReader reader(in);
  YamlDocument doc;
  EXPECT_THROW(reader.readDocument(&doc), YAML::ParserException);
}

TEST(YamlDocumentReaderTest, WhatLibyamlRefusesYamlCppReads) {
  // The leniencies that stored files may rely on, and yaml-cpp's messages.
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"# caf\xe9 (Latin-1)\nhost_name: a\n", "{'host_name': 'a'}"},
      {"host_name: caf\xe9\n", "{'host_name': 'caf\xe9'}"},
      {"\t\nhost_name: a\n", "{'host_name': 'a'}"},
      {"\t# a comment\nhost_name: a\n", "{'host_name': 'a'}"},
      {"a: \"x\"\n\t\nb: y\n", "{'a': 'x', 'b': 'y'}"},
      {"host_name: a\x01\x7f"
       "b\n",
       "{'host_name': 'a\x01\x7f"
       "b'}"},
      {"a: [1, 2\n",
       "error: yaml-cpp: error at line 2, column 1: end of "
       "sequence flow not found"},
      {"a: *nowhere\n",
       "error: yaml-cpp: error at line 1, column 4: the "
       "referenced anchor is not defined"},
      {"a: &x [*x]\n",
       "error: yaml-cpp: error at line 1, column 8: alias "
       "refers to a node that contains it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool byYamlCpp = false;
    EXPECT_EQ(c.tree,
              readingOf(c.text, Parsers::kLibyamlThenYamlCpp, &byYamlCpp));
    EXPECT_TRUE(byYamlCpp);
    EXPECT_EQ(c.tree, readingOf(c.text, Parsers::kYamlCppOnly));
  }
  bool byYamlCpp = true;
  EXPECT_EQ("{'a': '1'}",
            readingOf("a: 1\n", Parsers::kLibyamlThenYamlCpp, &byYamlCpp));
  EXPECT_FALSE(byYamlCpp);
}

TEST(YamlDocumentReaderTest, ReadingsThatDifferAreLeftToYamlCpp) {
  // Documents both parsers accept but read differently keep yaml-cpp's
  // reading (the reader's before libyaml came); so do those where only
  // libyaml's leniency accepts.
  const char* cases[] = {
      "a: x\xc2\x85y\n",      // NEL: content, no line break
      "a: x\xe2\x80\xa8y\n",  // LS
      ("a: 1\n\xef\xbb\xbf"
       "b: 2\n"),        // BOM past the start
      "a: 'x\n\n\n'\n",  // a quoted scalar's empty lines
      "a: \"\n\n\"\n",
      "{? :x}\n",  // ":x" is a plain scalar
      "[?x]\n",
      "?\n: v\n",        // an empty explicit key
      "[&id: x]\n",      // anchor "id:"
      "a: !!str!x y\n",  // '!' in a tag's suffix
      "-\n>\n x\n",      // a block scalar at its dash
      // An empty explicit key in a flow sequence: libyaml drops the ','
      // or ']' after it.
      "l0: &l0 [a ,? ,,a a]\n",
      "a: [? ]\nb: 1\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    bool byYamlCpp = false;
    EXPECT_EQ(readingOf(text, Parsers::kYamlCppOnly),
              readingOf(text, Parsers::kLibyamlThenYamlCpp, &byYamlCpp));
    EXPECT_TRUE(byYamlCpp);
    EXPECT_THAT(readingOf(text, Parsers::kLibyamlOnly),
                HasSubstr("is left to yaml-cpp"));
  }
}

TEST(YamlDocumentReaderTest, ValidYamlThatYamlCppMisreadsIsLibyamlsReading) {
  struct Case {
    const char* text;
    const char* tree;
    const char* yamlCpp;  // how yaml-cpp read it (the start)
  } cases[] = {
      // A CR alone is a line break.
      {"a: 1\rb: 2\r", "{'a': '1', 'b': '2'}", "error: "},
      {"# note\ra: 1\n", "{'a': '1'}", "<none>"},
      {"{web: a?b}", "{'web': 'a?b'}", "error: "},
      {"{a\n}", "{'a': ~}", "error: "},
      {"{a: 1, b\n, c: 2}", "{'a': '1', 'b': ~, 'c': '2'}", "error: "},
      {"?", "{~: ~}", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool byYamlCpp = true;
    EXPECT_EQ(c.tree,
              readingOf(c.text, Parsers::kLibyamlThenYamlCpp, &byYamlCpp));
    EXPECT_FALSE(byYamlCpp);
    EXPECT_THAT(readingOf(c.text, Parsers::kYamlCppOnly),
                StartsWith(c.yamlCpp));
  }
  // An implicit key of 600 characters in 1,200 bytes: YAML allows 1,024
  // characters, yaml-cpp counts bytes.
  std::string key;
  for (int i = 0; i < 600; ++i) key += "\xc3\xa9";
  bool byYamlCpp = true;
  EXPECT_EQ("{'" + key + "': '1'}",
            readingOf(key + ": 1\n", Parsers::kLibyamlThenYamlCpp, &byYamlCpp));
  EXPECT_FALSE(byYamlCpp);
  EXPECT_THAT(readingOf(key + ": 1\n", Parsers::kYamlCppOnly),
              HasSubstr("illegal map value"));
}

TEST(YamlDocumentReaderTest, Utf16AndUtf32AreReadAsUtf8) {
  const std::string utf8 = "a: \xc3\xa9\n";  // "a: é"
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE with BOM", std::string("\xff\xfe"
                                        "a\0:\0 \0\xe9\0\n\0",
                                        12)},
      {"UTF-16BE", std::string("\0a\0:\0 \0\xe9\0\n", 10)},
      {"UTF-32LE", std::string("a\0\0\0:\0\0\0 \0\0\0\xe9\0\0\0\n\0\0\0", 20)},
      {"UTF-8 with BOM", "\xef\xbb\xbf" + utf8},
  };
  for (const ParserCase& parser : kEveryParser) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(parser.name) + ": " + c.name);
      YamlDocument doc;
      ASSERT_TRUE(parse(c.bytes, &doc, parser.parsers));
      EXPECT_EQ("{'a': '\xc3\xa9'}", treeOf(doc.root()));
      EXPECT_EQ(3, doc.root().value(0).mark().pos);
    }
  }
  // A unit that does not decode becomes U+FFFD.
  YamlDocument doc;
  ASSERT_TRUE(parse(std::string("a\0:\0 \0\x00\xd8x\0", 10), &doc));
  EXPECT_EQ("{'a': '\xef\xbf\xbdx'}", treeOf(doc.root()));
}

TEST(YamlDocumentReaderTest, YamlCppTakesOverAfterDocumentsLibyamlRead) {
  // libyaml reads the first document and fails in the second; yaml-cpp
  // reads the input again and decides on the rest.
  std::istringstream in("a: 1\n---\n\t# a tab\nb: 2\n");
  YamlDocumentReader reader(in);
  YamlDocument doc;
  ASSERT_TRUE(reader.readDocument(&doc));
  EXPECT_FALSE(reader.readByYamlCpp());
  EXPECT_TRUE(reader.skipDocument());
  EXPECT_TRUE(reader.readByYamlCpp());
  EXPECT_FALSE(reader.skipDocument());
  // yaml-cpp's verdict on the first document stands when it takes over.
  EXPECT_EQ("yaml-cpp: error at line 1, column 6: unknown token",
            syntaxError("{a: b?c}\n---\n]\n"));
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
