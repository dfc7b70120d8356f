// The reader's document tree: built from parser events with an explicit
// stack of open containers, stored in flat arrays; and the reader that
// chooses the parser.

#include "relay/yaml_document.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/yaml_parsers.h"
#include "relay/yaml_tree_builder.h"

namespace oxbow {
namespace relay {

// Gives the name of a NodeType value for messages; any other number yields "<unknown>" instead of
// failing.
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

// Null nodes count as text: each points at the single "~" that clear puts at offset 0 of the text,
// so reading a Null gives "~".
bool hasTextType(uint8_t type) {
  return type == NodeType::Scalar || type == NodeType::Null;
}

}  // namespace

NodeType::value YamlNode::type() const {
  return static_cast<NodeType::value>(document_->nodes_[index_].type);
}

YAML::Mark YamlNode::mark() const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return makeMark(r.pos, r.line, r.column);
}

// Copies the node's bytes out of the document's shared text; a sequence or map leaves *out
// untouched and returns false, which scalar turns into YAML::InvalidScalar at the node's mark.
bool YamlNode::getScalar(std::string* out) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  if (!hasTextType(r.type)) return false;
  out->assign(document_->text_, r.first, r.count);
  return true;
}

std::string YamlNode::scalar() const {
  std::string text;
  if (!getScalar(&text)) throw YAML::InvalidScalar(mark());
  return text;
}

// For a map the count is the number of entries, not of children: closeMap stores key and value
// side by side, so a map of 3 entries has 6 children and size 3.
size_t YamlNode::size() const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return hasTextType(r.type) ? 0 : r.count;
}

// The caller keeps i below size(); on a map this would step through keys and values alike, so maps
// use key and value instead.
YamlNode YamlNode::element(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return YamlNode(document_, document_->children_[r.first + i]);
}

// Entry i of a map sits at children first+2i (key) and first+2i+1 (value); entries are already in
// ascending key order with repeated keys dropped.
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

// The "~" must stay at offset 0 because every Null record uses first 0 and count 1.
void YamlDocument::clear() {
  nodes_.clear();
  children_.clear();
  text_.assign("~");  // the text of every Null node
  expandedNodeCount_ = 0;
}

// ---------------------------------------------------------------------------
// YamlDocumentBuilder

YamlDocumentBuilder::YamlDocumentBuilder(YamlDocument* document)
    : doc_(*document) {
  // A builder always starts from an empty document, so one YamlDocument can be reused across
  // reads.
  doc_.clear();
}

uint32_t YamlDocumentBuilder::scalar(const YAML::Mark& mark,
                                     std::string_view text, bool isNull,
                                     uint32_t anchor) {
  // A scalar counts as one node toward the expansion budget; an anchor on it is complete at once,
  // since a scalar cannot contain its own alias.
  uint32_t node = addNode(mark, isNull ? NodeType::Null : NodeType::Scalar, 1);
  YamlDocument::Record& r = doc_.nodes_[node];
  r.first = isNull ? 0 : appendText(mark, text);
  r.count = isNull ? 1 : static_cast<uint32_t>(text.size());
  registerComplete(anchor, node, 1);
  return node;
}

// Turns an existing node into a scalar in place by appending the new text; the mark rebuilt from
// the old record only places a size error, and the expansion count is left as it was.
void YamlDocumentBuilder::makeScalar(uint32_t node, std::string_view text) {
  const YamlDocument::Record& old = doc_.nodes_[node];
  uint32_t offset = appendText(makeMark(old.pos, old.line, old.column), text);
  YamlDocument::Record& r = doc_.nodes_[node];
  r.type = NodeType::Scalar;
  r.first = offset;
  r.count = static_cast<uint32_t>(text.size());
}

void YamlDocumentBuilder::alias(const YAML::Mark& mark, uint32_t anchor) {
  // Anchor 0 means no anchor.
  if (anchor == 0 || anchor >= anchors_.size()) {
    throw YAML::ParserException(mark, "the referenced anchor is not defined");
  }
  // startContainer marks an anchored container incomplete until endContainer, so an alias met
  // inside it, such as &a [ *a ], is rejected here instead of building a cycle.
  if (!anchors_[anchor].complete) {
    throw YAML::ParserException(mark,
                                "alias refers to a node that contains it");
  }
  // Copying the target's record, below, makes the alias share its children run and text range;
  // nothing is duplicated in the arrays.
  const Anchor target = anchors_[anchor];
  // The alias is charged the whole expanded size of its target: an anchored sequence of three
  // scalars counts 4, so each alias to it adds 4, and nested aliases multiply until
  // kMaxExpandedNodes stops them.
  uint32_t node = addNode(mark, NodeType::Null, target.expanded);
  // The alias is its node: same kind, contents and mark.
  doc_.nodes_[node] = doc_.nodes_[target.node];
}

void YamlDocumentBuilder::startContainer(const YAML::Mark& mark,
                                         NodeType::value type,
                                         uint32_t anchor) {
  // Taken before addNode so the container's own node is counted in its expanded size.
  uint64_t before = doc_.expandedNodeCount_;
  uint32_t node = addNode(mark, type, 1);
  if (anchor != 0) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchor();  // incomplete until its end
  }
  // pending_.size() marks where this container's children begin: addNode queues every later node
  // on pending_ while the container is open, and the container's own node went into its parent's
  // run just before.
  stack_.push_back({node, pending_.size(), before, anchor});
}

void YamlDocumentBuilder::endContainer() {
  Frame frame = stack_.back();
  stack_.pop_back();
  // Children are copied into children_ only when their container closes, so each container's
  // children form one contiguous run, placed after the runs of the containers nested in it.
  uint32_t first = static_cast<uint32_t>(doc_.children_.size());
  uint32_t count;
  if (doc_.nodes_[frame.node].type == NodeType::Map) {
    count = closeMap(frame.pendingStart);
  } else {
    doc_.children_.insert(doc_.children_.end(),
                          pending_.begin() + frame.pendingStart,
                          pending_.end());
    count = static_cast<uint32_t>(pending_.size() - frame.pendingStart);
  }
  YamlDocument::Record& r = doc_.nodes_[frame.node];
  r.first = first;
  r.count = count;
  // Drops this container's children from pending_, leaving the parent's list ending with this
  // container's node.
  pending_.resize(frame.pendingStart);
  // The expanded size covers the container, its descendants and every alias copy inside it; this
  // is what a later alias to the anchor is charged.
  registerComplete(frame.anchor, frame.node,
                   doc_.expandedNodeCount_ - frame.expandedAtStart);
}

// Appends a node record counting `expanded` nodes towards the budget, and
// lists it as a child of the innermost open container.
uint32_t YamlDocumentBuilder::addNode(const YAML::Mark& mark,
                                      NodeType::value type, uint64_t expanded) {
  // A throw abandons the build and leaves the count over the limit until the next clear.
  doc_.expandedNodeCount_ += expanded;
  if (doc_.expandedNodeCount_ > YamlDocument::kMaxExpandedNodes) {
    throw YAML::ParserException(
        mark, "the document expands to more than " +
                  std::to_string(YamlDocument::kMaxExpandedNodes) +
                  " nodes (aliases counted as copies)");
  }
  uint32_t node = static_cast<uint32_t>(doc_.nodes_.size());
  doc_.nodes_.push_back(
      {0, 0, mark.pos, mark.line, mark.column, static_cast<uint8_t>(type)});
  // Only the root has no open container; every other node is queued as a child of the innermost
  // one.
  if (!stack_.empty()) pending_.push_back(node);
  return node;
}

void YamlDocumentBuilder::registerComplete(uint32_t anchor, uint32_t node,
                                           uint64_t expanded) {
  // Anchors not opened by startContainer, as on scalars, grow the table here.
  if (anchor == 0) return;
  if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
  anchors_[anchor] = {node, expanded, true};
}

// Offsets into the text are 32 bits wide.
uint32_t YamlDocumentBuilder::appendText(const YAML::Mark& mark,
                                         std::string_view text) {
  // Written as a subtraction so the check itself cannot overflow; since text_ only grows through
  // here, its size stays within 32 bits.
  if (text.size() > UINT32_MAX - doc_.text_.size()) {
    throw YAML::ParserException(mark, "the document's text exceeds 4 GiB");
  }
  uint32_t offset = static_cast<uint32_t>(doc_.text_.size());
  doc_.text_.append(text);
  return offset;
}

bool YamlDocumentBuilder::hasText(uint32_t node) const {
  return hasTextType(doc_.nodes_[node].type);
}

// The view points into text_ and holds only until the next append; closeMap uses it without
// appending.
std::string_view YamlDocumentBuilder::textOf(uint32_t node) const {
  const YamlDocument::Record& r = doc_.nodes_[node];
  return std::string_view(doc_.text_.data() + r.first, r.count);
}

// Sorts the key/value pairs collected since `start` (keys without text
// first, then by key text), keeps the last of each repeated key, and stores
// them; returns the number of entries.
uint32_t YamlDocumentBuilder::closeMap(size_t start) {
  pairs_.clear();
  // A map's pending children alternate key, value; an odd trailing node would be left out by the i
  // + 1 bound.
  for (size_t i = start; i + 1 < pending_.size(); i += 2) {
    pairs_.push_back({pending_[i], pending_[i + 1]});
  }
  // Keys mostly come in order already; sort only when they do not.
  auto less = [this](const Pair& a, const Pair& b) {
    bool aText = hasText(a.key), bText = hasText(b.key);
    if (aText != bText) return !aText;
    return aText && textOf(a.key) < textOf(b.key);
  };
  // stable_sort keeps document order among equal keys, so of a repeated key the last one given
  // stays last: b:1, a:2, b:3 sorts to a:2, b:1, b:3.
  if (!std::is_sorted(pairs_.begin(), pairs_.end(), less)) {
    std::stable_sort(pairs_.begin(), pairs_.end(), less);
  }
  uint32_t count = 0;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    bool repeated = i + 1 < pairs_.size() && hasText(pairs_[i].key) &&
                    hasText(pairs_[i + 1].key) &&
                    textOf(pairs_[i].key) == textOf(pairs_[i + 1].key);
    // In that example b:1 is skipped because the next pair also has key b, leaving a:2 and b:3,
    // count 2. Keys without text are never merged, while a Null key and a scalar "~" compare
    // equal.
    if (repeated) continue;  // a later pair with the same key wins
    doc_.children_.push_back(pairs_[i].key);
    doc_.children_.push_back(pairs_[i].value);
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// YamlDocumentReader

class YamlDocumentReader::Impl {
 public:
  Impl(std::istream& in, Parsers parsers) : in_(in), parsers_(parsers) {}

  // The next document into *document, or thrown away when it is null.
  bool next(YamlDocument* document) {
    // The stream is read once, on the first call, so either parser can start from the beginning of
    // the same text.
    load();
    if (libyaml_) {
      try {
        bool found = nextByLibyaml(document);
        // Each document libyaml gives is remembered as built or skipped so that yaml-cpp can
        // replay them the same way.
        if (found) builtByLibyaml_.push_back(document != nullptr);
        return found;
      } catch (const YAML::ParserException&) {
        // Unless libyaml alone was asked for, its parse error hands reading to yaml-cpp, which
        // then reads the same document again and decides on it; an error from yaml-cpp propagates.
        if (parsers_ == Parsers::kLibyamlOnly) throw;
      }
      takeOverByYamlCpp();
    }
    if (document) {
      YamlDocumentBuilder builder(document);
      return yamlCpp_->next(&builder, true);
    }
    return yamlCpp_->next(nullptr, false);
  }

  bool readByYamlCpp() const { return yamlCpp_ != nullptr; }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    text_ = loadYamlText(in_);
    if (parsers_ == Parsers::kYamlCppOnly) {
      yamlCpp_ = std::make_unique<YamlCppParser>(text_);
    } else {
      libyaml_ = std::make_unique<LibyamlParser>(text_);
    }
  }

  bool nextByLibyaml(YamlDocument* document) {
    if (!document) return libyaml_->next(nullptr);
    YamlDocumentBuilder builder(document);
    return libyaml_->next(&builder);
  }

  // yaml-cpp reads the input again from the start: it reads the documents
  // that libyaml already gave, as they were asked for (its verdict on them
  // stands), and decides on the rest.
  void takeOverByYamlCpp() {
    // The document libyaml failed on was not recorded, so the replay stops just before it and the
    // caller's next reads it anew.
    libyaml_.reset();
    yamlCpp_ = std::make_unique<YamlCppParser>(text_);
    for (bool built : builtByLibyaml_) {
      if (built) {
        YamlDocument again;
        YamlDocumentBuilder builder(&again);
        yamlCpp_->next(&builder, true);
      } else {
        yamlCpp_->next(nullptr, false);
      }
    }
  }

  std::istream& in_;
  const Parsers parsers_;
  bool loaded_ = false;
  std::string text_;
  std::unique_ptr<LibyamlParser> libyaml_;
  std::unique_ptr<YamlCppParser> yamlCpp_;
  std::vector<bool> builtByLibyaml_;  // per document given: read, not skipped
};

YamlDocumentReader::YamlDocumentReader(std::istream& in, Parsers parsers)
    : impl_(std::make_unique<Impl>(in, parsers)) {}
YamlDocumentReader::~YamlDocumentReader() = default;

// skipDocument passes null, so the next document is parsed and dropped rather than built.
bool YamlDocumentReader::readDocument(YamlDocument* document) {
  return impl_->next(document);
}

bool YamlDocumentReader::skipDocument() { return impl_->next(nullptr); }

// True once yaml-cpp is reading, whether chosen from the start or after taking over from libyaml.
bool YamlDocumentReader::readByYamlCpp() const {
  return impl_->readByYamlCpp();
}

}  // namespace relay
}  // namespace oxbow
