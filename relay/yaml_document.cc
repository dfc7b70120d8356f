// The reader's document tree: built from yaml-cpp's parser events with an
// explicit stack of open containers, stored in flat arrays.

#include "relay/yaml_document.h"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace oxbow {
namespace relay {

const char* nodeTypeName(int type) {
  switch (type) {
    case NodeType::Null:
      return "Null";
    case NodeType::Scalar:
      return "Scalar";
    case NodeType::Sequence:
      return "Sequence";
    case NodeType::Map:
      return "Map";
    default:
      return "<unknown>";
  }
}

// ---------------------------------------------------------------------------
// YamlNode

namespace {

YAML::Mark makeMark(int32_t pos, int32_t line, int32_t column) {
  YAML::Mark mark;
  mark.pos = pos;
  mark.line = line;
  mark.column = column;
  return mark;
}

}  // namespace

NodeType::value YamlNode::type() const {
  return static_cast<NodeType::value>(document_->nodes_[index_].type);
}

YAML::Mark YamlNode::mark() const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return makeMark(r.pos, r.line, r.column);
}

bool YamlNode::getScalar(std::string* out) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  if (r.type != NodeType::Scalar && r.type != NodeType::Null) return false;
  out->assign(document_->text_, r.textOffset, r.textLength);
  return true;
}

std::string YamlNode::scalar() const {
  std::string text;
  if (!getScalar(&text)) throw YAML::InvalidScalar(mark());
  return text;
}

size_t YamlNode::size() const { return document_->nodes_[index_].count; }

YamlNode YamlNode::element(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return YamlNode(document_, document_->children_[r.first + i]);
}

YamlNode YamlNode::key(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return YamlNode(document_, document_->children_[r.first + 2 * i]);
}

YamlNode YamlNode::value(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return YamlNode(document_, document_->children_[r.first + 2 * i + 1]);
}

// ---------------------------------------------------------------------------
// YamlDocument

YamlDocument::YamlDocument() { clear(); }
YamlDocument::~YamlDocument() = default;

void YamlDocument::clear() {
  nodes_.clear();
  children_.clear();
  text_.assign("~");  // the text of every Null node
  expandedNodeCount_ = 0;
}

// ---------------------------------------------------------------------------
// YamlDocumentBuilder: the event handler that fills a YamlDocument.

class YamlDocumentBuilder : public YAML::EventHandler {
 public:
  explicit YamlDocumentBuilder(YamlDocument* document) : doc_(*document) {
    doc_.clear();
  }

  bool complete() const { return complete_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { complete_ = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    uint32_t node = addNode(mark, NodeType::Null, 1);
    doc_.nodes_[node].textOffset = 0;
    doc_.nodes_[node].textLength = 1;
    registerComplete(anchor, node, 1);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&,
                YAML::anchor_t anchor, const std::string& value) override {
    // Offsets into the text are 32 bits wide.
    if (value.size() > UINT32_MAX - doc_.text_.size()) {
      throw YAML::ParserException(mark, "the document's text exceeds 4 GiB");
    }
    uint32_t node = addNode(mark, NodeType::Scalar, 1);
    doc_.nodes_[node].textOffset = static_cast<uint32_t>(doc_.text_.size());
    doc_.nodes_[node].textLength = static_cast<uint32_t>(value.size());
    doc_.text_.append(value);
    registerComplete(anchor, node, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete) {
      throw YAML::ParserException(mark,
                                  "alias refers to a node that contains it");
    }
    const Anchor target = anchors_[anchor];
    YamlDocument::Record copy = doc_.nodes_[target.node];
    uint32_t node = addNode(mark, NodeType::Null, target.expanded);
    copy.pos = mark.pos;
    copy.line = mark.line;
    copy.column = mark.column;
    doc_.nodes_[node] = copy;
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&,
                       YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, NodeType::Sequence, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&,
                  YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(mark, NodeType::Map, anchor);
  }
  void OnMapEnd() override { close(); }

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
    YAML::anchor_t anchor;
  };
  struct Pair {
    uint32_t key;
    uint32_t value;
  };

  // Appends a node record counting `expanded` nodes towards the budget, and
  // lists it as a child of the innermost open container.
  uint32_t addNode(const YAML::Mark& mark, NodeType::value type,
                   uint64_t expanded) {
    doc_.expandedNodeCount_ += expanded;
    if (doc_.expandedNodeCount_ > YamlDocument::kMaxExpandedNodes) {
      throw YAML::ParserException(
          mark, "the document expands to more than " +
                    std::to_string(YamlDocument::kMaxExpandedNodes) +
                    " nodes (aliases counted as copies)");
    }
    uint32_t node = static_cast<uint32_t>(doc_.nodes_.size());
    doc_.nodes_.push_back({0, 0, 0, 0, mark.pos, mark.line, mark.column,
                           static_cast<uint8_t>(type)});
    if (!stack_.empty()) pending_.push_back(node);
    return node;
  }

  void registerComplete(YAML::anchor_t anchor, uint32_t node,
                        uint64_t expanded) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = {node, expanded, true};
  }

  void open(const YAML::Mark& mark, NodeType::value type,
            YAML::anchor_t anchor) {
    uint64_t before = doc_.expandedNodeCount_;
    uint32_t node = addNode(mark, type, 1);
    if (anchor != YAML::NullAnchor && anchor >= anchors_.size()) {
      anchors_.resize(anchor + 1);  // incomplete until closed
    }
    stack_.push_back({node, pending_.size(), before, anchor});
  }

  void close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    YamlDocument::Record& r = doc_.nodes_[frame.node];
    r.first = static_cast<uint32_t>(doc_.children_.size());
    if (r.type == NodeType::Map) {
      r.count = closeMap(frame.pendingStart);
    } else {
      doc_.children_.insert(doc_.children_.end(),
                            pending_.begin() + frame.pendingStart,
                            pending_.end());
      r.count = static_cast<uint32_t>(pending_.size() - frame.pendingStart);
    }
    pending_.resize(frame.pendingStart);
    registerComplete(frame.anchor, frame.node,
                     doc_.expandedNodeCount_ - frame.expandedAtStart);
  }

  bool hasText(uint32_t node) const {
    uint8_t type = doc_.nodes_[node].type;
    return type == NodeType::Scalar || type == NodeType::Null;
  }
  std::string_view textOf(uint32_t node) const {
    const YamlDocument::Record& r = doc_.nodes_[node];
    return std::string_view(doc_.text_.data() + r.textOffset, r.textLength);
  }

  // Sorts the key/value pairs collected since `start` (keys without text
  // first, then by key text), keeps the last of each repeated key, and
  // stores them; returns the number of entries.
  uint32_t closeMap(size_t start) {
    pairs_.clear();
    for (size_t i = start; i + 1 < pending_.size(); i += 2) {
      pairs_.push_back({pending_[i], pending_[i + 1]});
    }
    // Keys mostly come in order already; sort only when they do not.
    auto less = [this](const Pair& a, const Pair& b) {
      bool aText = hasText(a.key), bText = hasText(b.key);
      if (aText != bText) return !aText;
      return aText && textOf(a.key) < textOf(b.key);
    };
    if (!std::is_sorted(pairs_.begin(), pairs_.end(), less)) {
      std::stable_sort(pairs_.begin(), pairs_.end(), less);
    }
    uint32_t count = 0;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      bool repeated = i + 1 < pairs_.size() && hasText(pairs_[i].key) &&
                      hasText(pairs_[i + 1].key) &&
                      textOf(pairs_[i].key) == textOf(pairs_[i + 1].key);
      if (repeated) continue;  // a later pair with the same key wins
      doc_.children_.push_back(pairs_[i].key);
      doc_.children_.push_back(pairs_[i].value);
      ++count;
    }
    return count;
  }

  YamlDocument& doc_;
  bool complete_ = false;
  std::vector<Frame> stack_;       // open containers, innermost last
  std::vector<uint32_t> pending_;  // children of the open containers
  std::vector<Anchor> anchors_;    // by yaml-cpp's anchor number
  std::vector<Pair> pairs_;        // scratch for closeMap
};

// ---------------------------------------------------------------------------
// YamlDocumentReader

namespace {

class DiscardingHandler : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

YamlDocumentReader::YamlDocumentReader(std::istream& in) : parser_(in) {}
YamlDocumentReader::~YamlDocumentReader() = default;

bool YamlDocumentReader::readDocument(YamlDocument* document) {
  if (pending_) throw *pending_;
  YamlDocumentBuilder builder(document);
  try {
    return parser_.HandleNextDocument(builder);
  } catch (const YAML::ParserException& e) {
    if (!builder.complete()) throw;
    pending_ = std::make_unique<YAML::ParserException>(e);
    return true;
  }
}

bool YamlDocumentReader::skipDocument() {
  if (pending_) throw *pending_;
  DiscardingHandler discard;
  return parser_.HandleNextDocument(discard);
}

}  // namespace relay
}  // namespace oxbow
