// YamlDocumentBuilder: fills a YamlDocument from a parser's node events
// (internal to the reader; yaml_parsers.h feeds it).
//
// Events come in document order: a scalar, an alias, or the start of a
// sequence or map, then its children, then its end.  Containers are kept on
// an explicit stack; a map's entries are sorted and de-duplicated when it
// ends, each dropped key noted in the document as overridden.  Anchors are
// numbered by the caller (0: none); an anchor number defined again names the
// later node.  Events are placed by their byte offset in the text; every
// refusal throws YAML::ParserException at the event's mark.
//
// Ownership: the builder writes into the caller's document, which must
// outlive it.  Single-threaded.

#ifndef RELAY_YAML_TREE_BUILDER_H_
#define RELAY_YAML_TREE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "relay/document/yaml_document.h"

namespace oxbow {
namespace relay {

class YamlDocumentBuilder {
 public:
  // Clears *document, whose marks will have their lines from `lines`.
  YamlDocumentBuilder(YamlDocument* document,
                      std::shared_ptr<const YamlDocument::LineStarts> lines);

  // A Scalar with `text`, or an empty node (Null) when `isNull`, at byte
  // `pos`; returns its node number.
  uint32_t scalar(int32_t pos, std::string_view text, bool isNull,
                  uint32_t anchor);
  // Turns the Null `node` into a Scalar with `text` (a parser that reports
  // some scalars as Null first).
  void makeScalar(uint32_t node, std::string_view text);
  // Places `node` at byte `pos` (a parser that learns only later where an
  // empty node stands).
  void place(uint32_t node, int32_t pos);
  // An alias of the node anchored as `anchor`.  Throws when the anchor is
  // not defined (0 included) or its node is not complete yet.
  void alias(int32_t pos, uint32_t anchor);
  void startContainer(int32_t pos, NodeType::value type, uint32_t anchor);
  void endContainer();
  // The document's root is complete.
  void endDocument() { complete_ = true; }
  bool complete() const { return complete_; }

 private:
  struct Anchor {
    uint32_t node = 0;
    uint64_t expanded = 0;
    bool complete = false;
  };
  struct Frame {
    uint32_t node;
    size_t pendingStart;
    uint64_t expandedAtStart;
    uint32_t anchor;
  };
  struct Pair {
    uint32_t key;
    uint32_t value;
  };

  uint32_t addNode(int32_t pos, NodeType::value type, uint64_t expanded);
  void registerComplete(uint32_t anchor, uint32_t node, uint64_t expanded);
  bool hasText(uint32_t node) const;
  std::string_view textOf(uint32_t node) const;
  uint32_t appendText(int32_t pos, std::string_view text);
  uint32_t closeMap(size_t start);

  YamlDocument& doc_;
  bool complete_ = false;
  std::vector<Frame> stack_;       // open containers, innermost last
  std::vector<uint32_t> pending_;  // children of the open containers
  std::vector<Anchor> anchors_;    // by anchor number
  std::vector<Pair> pairs_;        // scratch for closeMap
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_TREE_BUILDER_H_
