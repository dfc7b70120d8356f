// The configuration reader's own tree of one YAML document (internal).
//
// YamlDocumentReader drives yaml-cpp's event parser one document at a time
// and builds a YamlDocument: every node with its kind, its scalar text and
// its mark, stored in flat arrays owned by the document (no node owns
// another, so neither building nor destroying recurses on input depth).
// The tree follows the reader's rules:
//   - the entries of a map are visited in ascending byte order of their key
//     texts; a key repeated in one map is visited once, with its last value;
//     a key without scalar text (a sequence or a map used as key) cannot be
//     ordered by text and is placed before every other key, in document
//     order, so that a required read of it fails as soon as the map is seen;
//   - a Null node (empty, "~", "null", ...) reads as the text "~";
//   - an alias is resolved to its anchored node (sharing its contents, with
//     the alias's own mark); an alias to a node that contains it, or aliases
//     that would expand the document beyond kMaxExpandedNodes nodes, are
//     rejected as syntax errors (YAML::ParserException at the alias).
// yaml-cpp itself refuses nesting deeper than 500 levels (ParserException).
//
// Ownership: a YamlNode is a small handle that refers into its document and
// is valid as long as the document lives unchanged.  Thread-safety: a
// finished document may be read from several threads; building is
// single-threaded.

#ifndef RELAY_YAML_DOCUMENT_H_
#define RELAY_YAML_DOCUMENT_H_

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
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
  // Where the node starts in the input (an alias: where the alias stands).
  YAML::Mark mark() const;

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
  YamlNode(const YamlDocument* document, uint32_t index)
      : document_(document), index_(index) {}

  const YamlDocument* document_;
  uint32_t index_;
};

// One parsed document.  Empty (no root) until a reader fills it.
class YamlDocument {
 public:
  // The most nodes a document may expand to, an alias counting as a copy of
  // the node it names (a few small anchors must not turn into billions of
  // nodes).  Far above any real relay configuration.
  static constexpr uint64_t kMaxExpandedNodes = 4000000;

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

 private:
  friend class YamlNode;
  friend class YamlDocumentBuilder;

  struct Record {
    uint32_t textOffset;  // into text_; a Null points at the "~" at 0
    uint32_t textLength;
    uint32_t first;  // into children_: elements, or key/value pairs
    uint32_t count;  // elements or entries
    int32_t pos;
    int32_t line;
    int32_t column;
    uint8_t type;  // NodeType::value
  };

  void clear();

  std::vector<Record> nodes_;       // nodes_[0] is the root
  std::vector<uint32_t> children_;  // ranges of node indices
  std::string text_;                // every scalar text, back to back
  uint64_t expandedNodeCount_ = 0;
};

// Reads the documents of one input, one at a time.
class YamlDocumentReader {
 public:
  // `in` must outlive the reader.
  explicit YamlDocumentReader(std::istream& in);
  ~YamlDocumentReader();

  // Parses the next document into *document (replacing what it held).
  // False when the input holds no further document.  Throws
  // YAML::ParserException for a syntax error in the document or an alias
  // that the tree refuses; *document is then unspecified.
  bool readDocument(YamlDocument* document);
  // Parses the next document and throws its events away: false when there
  // is none, ParserException for a syntax error in it.
  bool skipDocument();

 private:
  YAML::Parser parser_;
  // yaml-cpp may look past the end of a complete document and fail on what
  // follows; that error belongs to the next document and is thrown when the
  // next one is asked for.
  std::unique_ptr<YAML::ParserException> pending_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_DOCUMENT_H_
