// The configuration reader's own tree of one YAML document (internal).
//
// YamlDocumentReader reads the whole input, parses it one document at a
// time and builds a YamlDocument: every node with its kind, its scalar text
// and its mark, stored in flat arrays owned by the document (no node owns
// another, so neither building nor destroying recurses on input depth).
//
// Two parsers feed the same tree.  libyaml reads first; a document that it
// rejects (or that the tree's guards below refuse) is read again by
// yaml-cpp, which then decides and words the error, so that every document
// yaml-cpp accepts is still accepted and syntax errors keep yaml-cpp's
// messages.  Where both accept, both give the same tree but for the few
// differences docs/design.md lists.
//
// The tree follows the reader's rules, whichever parser read it:
//   - the entries of a map are visited in ascending byte order of their key
//     texts; a key repeated in one map is visited once, with its last value
//     (the document lists the keys so overridden, see overriddenKeys);
//     a key without scalar text (a sequence or a map used as key) cannot be
//     ordered by text and is placed before every other key, in document
//     order, so that a required read of it fails as soon as the map is seen;
//   - only an empty node (no text at all, no tag) is Null, and it reads as
//     the text "~"; a plain "~", "null", "Null" or "NULL" is a Scalar with
//     that text, as is every quoted scalar;
//   - an alias is resolved to its anchored node (sharing its contents; a
//     node reached through it is placed at the alias, and knows where it
//     is defined); an alias to an undefined anchor or to a node that
//     contains it, and aliases that would expand the document beyond
//     kMaxExpandedNodes nodes, are rejected as syntax errors;
//   - a node nested deeper than kMaxDepth levels is rejected (yaml-cpp's own
//     limit; libyaml has none);
//   - a NUL character anywhere in the input and a quoted scalar without its
//     closing quote are syntax errors; the double-quoted escapes \N and \_
//     give the UTF-8 of U+0085 and U+00A0.
// Syntax errors are thrown as YAML::ParserException; its mark and every
// node's mark count lines and columns from 0, columns in bytes of the UTF-8
// text (a UTF-16 or UTF-32 input is converted to UTF-8 first; a leading
// byte order mark is not counted), lines ending at LF, CRLF or a CR alone
// (yaml-cpp's own errors count LF only: placeOf counts them again).
//
// Ownership: a YamlNode is a small handle that refers into its document and
// is valid as long as the document lives unchanged; a document shares the
// line starts of its text with its reader.  Thread-safety: a finished
// document may be read from several threads; a reader is single-threaded.

#ifndef RELAY_YAML_DOCUMENT_H_
#define RELAY_YAML_DOCUMENT_H_

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxbow {
namespace relay {

// The kind of a node.  The values are fixed; messages name them through
// nodeTypeName.
struct NodeType {
  enum value { Null = 0, Scalar = 1, Sequence = 2, Map = 3 };
};

// "Null", "Scalar", "Sequence", "Map", or "<unknown>" for any other value.
const char* nodeTypeName(int type);

class YamlDocument;

// A handle on one node of a YamlDocument.
class YamlNode {
 public:
  NodeType::value type() const;
  // Where the operator sees the node: where it starts in the input, or,
  // when it was reached through an alias (the alias itself, or a node
  // within the one it names), where the alias stands.  An empty (Null)
  // node is placed at the indicator that announces it (the ':' of its key,
  // its '-'), whichever parser read it.
  YAML::Mark mark() const;
  // For a node reached through an alias: where the node itself is defined
  // (for the alias, the node it names), in *mark; false for any other.
  bool definition(YAML::Mark* mark) const;
  // The byte offset of the node's own start (-1 for none).
  int32_t offset() const;

  // Tentative read: a Scalar's text, "~" for a Null; false (and *out
  // untouched) for a Sequence or a Map.
  bool getScalar(std::string* out) const;
  // Required read: as getScalar, but throws YAML::InvalidScalar with this
  // node's mark when the node has no scalar text.
  std::string scalar() const;

  // The number of elements of a Sequence or of entries of a Map (a repeated
  // key counted once); 0 for a Scalar or a Null.
  size_t size() const;
  // Element i of a Sequence, in document order; i < size().
  YamlNode element(size_t i) const;
  // Key and value of entry i of a Map, in the visiting order; i < size().
  YamlNode key(size_t i) const;
  YamlNode value(size_t i) const;

 private:
  friend class YamlDocument;
  static constexpr uint32_t kNoAlias = UINT32_MAX;

  YamlNode(const YamlDocument* document, uint32_t index,
           uint32_t alias = kNoAlias)
      : document_(document), index_(index), alias_(alias) {}
  // The node `index`, a child of this one.
  YamlNode child(uint32_t index) const;

  const YamlDocument* document_;
  uint32_t index_;
  uint32_t alias_;  // the alias through which the node was reached
};

// One parsed document.  Empty (no root) until a reader fills it.
class YamlDocument {
 public:
  // The most nodes a document may expand to, an alias counting as a copy of
  // the node it names (a few small anchors must not turn into billions of
  // nodes).  Far above any real relay configuration.
  static constexpr uint64_t kMaxExpandedNodes = 4000000;
  // The deepest a node may be nested, the root being at depth 1: yaml-cpp's
  // limit, which libyaml's reading keeps as well.
  static constexpr size_t kMaxDepth = 499;
  // Where the lines start in the text a document was read from (offsets of
  // their first bytes, ascending): marks take their line and column from
  // them.  Shared by the reader and the documents of that text.
  using LineStarts = std::vector<uint32_t>;

  YamlDocument();
  ~YamlDocument();
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  bool hasRoot() const { return !nodes_.empty(); }
  // The root node; only when hasRoot().
  YamlNode root() const { return YamlNode(this, 0); }
  // Nodes stored (an alias stores one) and nodes counted with every alias
  // expanded.
  size_t storedNodeCount() const { return nodes_.size(); }
  uint64_t expandedNodeCount() const { return expandedNodeCount_; }

  // A key of a map that a later entry of the same map overrode (same key
  // text): the overridden key, and the last key of that text, whose value
  // counts.  A key repeated n times gives n - 1 of these.
  struct Override {
    YamlNode overridden;
    YamlNode by;
  };
  // Every override in the document, map by map in the order the maps end,
  // within a map in key order then document order.  Recorded only where a
  // key is repeated, so a document without repeats pays nothing.
  std::vector<Override> overriddenKeys() const;

 private:
  friend class YamlNode;
  friend class YamlDocumentBuilder;

  struct Record {
    // A Scalar or a Null: its text (a Null's is the "~" at offset 0).  A
    // Sequence or a Map: its range of children_.
    uint32_t first;  // textOffset, or index into children_
    uint32_t count;  // textLength, or elements or entries
    int32_t pos;     // the mark's; its line and column come from lines_
  };

  void clear();
  YAML::Mark markAt(int32_t pos) const;
  // The node that alias node `node` names, or false.
  bool aliasTarget(uint32_t node, uint32_t* target) const;

  std::vector<Record> nodes_;       // nodes_[0] is the root
  std::vector<uint8_t> types_;      // NodeType::value, by node
  std::vector<uint32_t> children_;  // ranges of node indices
  std::string text_;                // every scalar text, back to back
  std::vector<std::pair<uint32_t, uint32_t>> overrides_;  // key nodes
  // (alias node, the node it names), by alias node.
  std::vector<std::pair<uint32_t, uint32_t>> aliases_;
  std::shared_ptr<const LineStarts> lines_;
  uint64_t expandedNodeCount_ = 0;
};

// Reads the documents of one input, one at a time.
class YamlDocumentReader {
 public:
  // Which parsers read the input.  Only tests and the differential fuzzer
  // ask for one parser alone.
  enum class Parsers {
    kLibyamlThenYamlCpp,  // libyaml; yaml-cpp for what libyaml rejects
    kLibyamlOnly,         // libyaml's errors are thrown as they are
    kYamlCppOnly,
  };

  // Reads all of `in` on the first call of readDocument or skipDocument;
  // `in` must live until then.
  explicit YamlDocumentReader(std::istream& in,
                              Parsers parsers = Parsers::kLibyamlThenYamlCpp);
  ~YamlDocumentReader();
  YamlDocumentReader(const YamlDocumentReader&) = delete;
  YamlDocumentReader& operator=(const YamlDocumentReader&) = delete;

  // Parses the next document into *document (replacing what it held).
  // False when the input holds no further document.  Throws
  // YAML::ParserException for a syntax error in the document or one that
  // the tree refuses; *document is then unspecified, and so is every later
  // call.
  bool readDocument(YamlDocument* document);
  // Parses the next document and throws its events away: false when there
  // is none, ParserException for a syntax error in it.
  bool skipDocument();

  // Where the document last read or skipped starts (its "---", or its
  // first token); a null mark before any.
  YAML::Mark documentStart() const;

  // True once yaml-cpp has taken over from libyaml (or was asked for
  // alone).
  bool readByYamlCpp() const;

  // The input's text as read, while it is kept (until nothing follows the
  // last document read); "" after.
  std::string_view text() const;

  // `mark` (of a ParserException, say) with its line and column taken from
  // its byte offset as the tree's marks are (yaml-cpp's own count no lone
  // CR as a line break).
  YAML::Mark placeOf(const YAML::Mark& mark) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_DOCUMENT_H_
