// The reader's document tree: built from parser events with an explicit
// stack of open containers, stored in flat arrays; and the reader that
// chooses the parser.

#include "relay/document/yaml_document.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/document/yaml_parsers.h"
#include "relay/document/yaml_text.h"
#include "relay/document/yaml_tree_builder.h"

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

bool hasTextType(uint8_t type) {
  return type == NodeType::Scalar || type == NodeType::Null;
}

}  // namespace

NodeType::value YamlNode::type() const {
  return static_cast<NodeType::value>(document_->types_[index_]);
}

YAML::Mark YamlNode::mark() const {
  const uint32_t seen = alias_ != kNoAlias ? alias_ : index_;
  return document_->markAt(document_->nodes_[seen].pos);
}

bool YamlNode::definition(YAML::Mark* mark) const {
  uint32_t defined = index_;
  if (alias_ == kNoAlias && !document_->aliasTarget(index_, &defined)) {
    return false;
  }
  *mark = document_->markAt(document_->nodes_[defined].pos);
  return true;
}

YamlNode YamlNode::child(uint32_t index) const {
  uint32_t target;
  if (alias_ != kNoAlias) return YamlNode(document_, index, alias_);
  if (document_->aliasTarget(index_, &target)) {
    return YamlNode(document_, index, index_);
  }
  return YamlNode(document_, index);
}

int32_t YamlNode::offset() const { return document_->nodes_[index_].pos; }

bool YamlNode::getScalar(std::string* out) const {
  if (!hasTextType(document_->types_[index_])) return false;
  const YamlDocument::Record& r = document_->nodes_[index_];
  out->assign(document_->text_, r.first, r.count);
  return true;
}

std::string YamlNode::scalar() const {
  std::string text;
  if (!getScalar(&text)) throw YAML::InvalidScalar(mark());
  return text;
}

size_t YamlNode::size() const {
  if (hasTextType(document_->types_[index_])) return 0;
  return document_->nodes_[index_].count;
}

YamlNode YamlNode::element(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return child(document_->children_[r.first + i]);
}

YamlNode YamlNode::key(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return child(document_->children_[r.first + 2 * i]);
}

YamlNode YamlNode::value(size_t i) const {
  const YamlDocument::Record& r = document_->nodes_[index_];
  return child(document_->children_[r.first + 2 * i + 1]);
}

// ---------------------------------------------------------------------------
// YamlDocument

YamlDocument::YamlDocument() { clear(); }
YamlDocument::~YamlDocument() = default;

void YamlDocument::clear() {
  nodes_.clear();
  types_.clear();
  children_.clear();
  text_.assign("~");  // the text of every Null node
  overrides_.clear();
  aliases_.clear();
  lines_.reset();
  expandedNodeCount_ = 0;
}

std::vector<YamlDocument::Override> YamlDocument::overriddenKeys() const {
  std::vector<Override> out;
  out.reserve(overrides_.size());
  for (const auto& [overridden, by] : overrides_) {
    out.push_back({YamlNode(this, overridden), YamlNode(this, by)});
  }
  return out;
}

bool YamlDocument::aliasTarget(uint32_t node, uint32_t* target) const {
  if (aliases_.empty()) return false;
  auto it = std::lower_bound(aliases_.begin(), aliases_.end(), node,
                             [](const std::pair<uint32_t, uint32_t>& a,
                                uint32_t n) { return a.first < n; });
  if (it == aliases_.end() || it->first != node) return false;
  *target = it->second;
  return true;
}

YAML::Mark YamlDocument::markAt(int32_t pos) const {
  if (pos < 0) return YAML::Mark::null_mark();
  const size_t offset = static_cast<size_t>(pos);
  if (!lines_ || lines_->empty()) return makeMark(offset, 0, offset);
  auto next = std::upper_bound(lines_->begin(), lines_->end(), offset);
  const size_t line = static_cast<size_t>(next - lines_->begin()) - 1;
  return makeMark(offset, line, offset - (*lines_)[line]);
}

// ---------------------------------------------------------------------------
// YamlDocumentBuilder

YamlDocumentBuilder::YamlDocumentBuilder(
    YamlDocument* document,
    std::shared_ptr<const YamlDocument::LineStarts> lines)
    : doc_(*document) {
  doc_.clear();
  doc_.lines_ = std::move(lines);
}

uint32_t YamlDocumentBuilder::scalar(int32_t pos, std::string_view text,
                                     bool isNull, uint32_t anchor) {
  uint32_t node = addNode(pos, isNull ? NodeType::Null : NodeType::Scalar, 1);
  uint32_t first = isNull ? 0 : appendText(pos, text);
  YamlDocument::Record& r = doc_.nodes_[node];
  r.first = first;
  r.count = isNull ? 1 : static_cast<uint32_t>(text.size());
  registerComplete(anchor, node, 1);
  return node;
}

void YamlDocumentBuilder::makeScalar(uint32_t node, std::string_view text) {
  uint32_t offset = appendText(doc_.nodes_[node].pos, text);
  YamlDocument::Record& r = doc_.nodes_[node];
  r.first = offset;
  r.count = static_cast<uint32_t>(text.size());
  doc_.types_[node] = NodeType::Scalar;
}

void YamlDocumentBuilder::place(uint32_t node, int32_t pos) {
  doc_.nodes_[node].pos = pos;
}

void YamlDocumentBuilder::alias(int32_t pos, uint32_t anchor) {
  if (anchor == 0 || anchor >= anchors_.size()) {
    throw YAML::ParserException(doc_.markAt(pos),
                                "the referenced anchor is not defined");
  }
  if (!anchors_[anchor].complete) {
    throw YAML::ParserException(doc_.markAt(pos),
                                "alias refers to a node that contains it");
  }
  const Anchor target = anchors_[anchor];
  uint32_t node = addNode(pos, NodeType::Null, target.expanded);
  // The alias is its node: same kind and contents, placed where it stands.
  doc_.nodes_[node] = doc_.nodes_[target.node];
  doc_.nodes_[node].pos = pos;
  doc_.types_[node] = doc_.types_[target.node];
  doc_.aliases_.emplace_back(node, target.node);
}

void YamlDocumentBuilder::startContainer(int32_t pos, NodeType::value type,
                                         uint32_t anchor) {
  uint64_t before = doc_.expandedNodeCount_;
  uint32_t node = addNode(pos, type, 1);
  if (anchor != 0) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchor();  // incomplete until its end
  }
  stack_.push_back({node, pending_.size(), before, anchor});
}

void YamlDocumentBuilder::endContainer() {
  Frame frame = stack_.back();
  stack_.pop_back();
  uint32_t first = static_cast<uint32_t>(doc_.children_.size());
  uint32_t count;
  if (doc_.types_[frame.node] == NodeType::Map) {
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
  pending_.resize(frame.pendingStart);
  registerComplete(frame.anchor, frame.node,
                   doc_.expandedNodeCount_ - frame.expandedAtStart);
}

// Appends a node record counting `expanded` nodes towards the budget, and
// lists it as a child of the innermost open container.
uint32_t YamlDocumentBuilder::addNode(int32_t pos, NodeType::value type,
                                      uint64_t expanded) {
  doc_.expandedNodeCount_ += expanded;
  if (doc_.expandedNodeCount_ > YamlDocument::kMaxExpandedNodes) {
    throw YAML::ParserException(
        doc_.markAt(pos), "the document expands to more than " +
                              std::to_string(YamlDocument::kMaxExpandedNodes) +
                              " nodes (aliases counted as copies)");
  }
  uint32_t node = static_cast<uint32_t>(doc_.nodes_.size());
  doc_.nodes_.push_back({0, 0, pos});
  doc_.types_.push_back(static_cast<uint8_t>(type));
  if (!stack_.empty()) pending_.push_back(node);
  return node;
}

void YamlDocumentBuilder::registerComplete(uint32_t anchor, uint32_t node,
                                           uint64_t expanded) {
  if (anchor == 0) return;
  if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
  anchors_[anchor] = {node, expanded, true};
}

// Offsets into the text are 32 bits wide.
uint32_t YamlDocumentBuilder::appendText(int32_t pos, std::string_view text) {
  if (text.size() > UINT32_MAX - doc_.text_.size()) {
    throw YAML::ParserException(doc_.markAt(pos),
                                "the document's text exceeds 4 GiB");
  }
  uint32_t offset = static_cast<uint32_t>(doc_.text_.size());
  doc_.text_.append(text);
  return offset;
}

bool YamlDocumentBuilder::hasText(uint32_t node) const {
  return hasTextType(doc_.types_[node]);
}

std::string_view YamlDocumentBuilder::textOf(uint32_t node) const {
  const YamlDocument::Record& r = doc_.nodes_[node];
  return std::string_view(doc_.text_.data() + r.first, r.count);
}

// Sorts the key/value pairs collected since `start` (keys without text
// first, then by key text), keeps the last of each repeated key, notes the
// others as overridden by it, and stores them; returns the number of
// entries.
uint32_t YamlDocumentBuilder::closeMap(size_t start) {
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
  // Each run of equal keys keeps its last pair (the sort is stable, so
  // that one is last in the document too); the others are overridden by
  // it.  One pass, however long the runs.
  uint32_t count = 0;
  for (size_t i = 0; i < pairs_.size();) {
    size_t last = i;
    while (hasText(pairs_[i].key) && last + 1 < pairs_.size() &&
           hasText(pairs_[last + 1].key) &&
           textOf(pairs_[last + 1].key) == textOf(pairs_[i].key)) {
      ++last;
    }
    for (size_t k = i; k < last; ++k) {
      doc_.overrides_.emplace_back(pairs_[k].key, pairs_[last].key);
    }
    doc_.children_.push_back(pairs_[last].key);
    doc_.children_.push_back(pairs_[last].value);
    ++count;
    i = last + 1;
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
    load();
    if (exhausted_) return false;
    if (libyaml_) {
      try {
        bool found = nextByLibyaml(document);
        if (found) {
          builtByLibyaml_.push_back(document != nullptr);
          documentStart_ = libyaml_->documentStart();
        }
        if (libyaml_->atEnd()) release();
        return found;
      } catch (const YAML::ParserException&) {
        if (parsers_ == Parsers::kLibyamlOnly) throw;
      }
      takeOverByYamlCpp();
    }
    bool found;
    if (document) {
      YamlDocumentBuilder builder(document, lines());
      found = yamlCpp_->next(&builder, true);
    } else {
      found = yamlCpp_->next(nullptr, false);
    }
    if (found) documentStart_ = yamlCpp_->documentStart();
    return found;
  }

  bool readByYamlCpp() const { return yamlCpp_ != nullptr; }
  std::string_view text() const { return text_; }

  YAML::Mark placeOf(const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0) return mark;
    if (!lines_) {
      if (!loaded_ || exhausted_) return mark;
      lines();
    }
    YamlDocument::LineStarts::const_iterator next = std::upper_bound(
        lines_->begin(), lines_->end(), static_cast<uint32_t>(mark.pos));
    const size_t line = static_cast<size_t>(next - lines_->begin()) - 1;
    return makeMark(mark.pos, line, mark.pos - (*lines_)[line]);
  }
  const YAML::Mark& documentStart() const { return documentStart_; }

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

  // Where the text's lines start: after LF, CRLF, or a CR alone (a line
  // break to libyaml, content to yaml-cpp, and shown as a break in both
  // readings' places).
  std::shared_ptr<const YamlDocument::LineStarts> lines() {
    if (!lines_) lines_ = findLineStarts(text_, true);
    return lines_;
  }

  // Nothing follows what libyaml read: neither it nor yaml-cpp will read
  // the text again, which goes before the caller applies the document.
  void release() {
    libyaml_.reset();
    std::string().swap(text_);
    exhausted_ = true;
  }

  bool nextByLibyaml(YamlDocument* document) {
    if (!document) return libyaml_->next(nullptr);
    YamlDocumentBuilder builder(document, lines());
    return libyaml_->next(&builder);
  }

  // yaml-cpp reads the input again from the start: it reads the documents
  // that libyaml already gave, as they were asked for (its verdict on them
  // stands), and decides on the rest.
  void takeOverByYamlCpp() {
    libyaml_.reset();
    yamlCpp_ = std::make_unique<YamlCppParser>(text_);
    for (bool built : builtByLibyaml_) {
      if (built) {
        YamlDocument again;
        YamlDocumentBuilder builder(&again, lines());
        yamlCpp_->next(&builder, true);
      } else {
        yamlCpp_->next(nullptr, false);
      }
    }
  }

  std::istream& in_;
  const Parsers parsers_;
  bool loaded_ = false;
  bool exhausted_ = false;  // no further document; the text is gone
  std::string text_;
  std::shared_ptr<const YamlDocument::LineStarts> lines_;
  std::unique_ptr<LibyamlParser> libyaml_;
  std::unique_ptr<YamlCppParser> yamlCpp_;
  std::vector<bool> builtByLibyaml_;  // per document given: read, not skipped
  YAML::Mark documentStart_ = YAML::Mark::null_mark();
};

YamlDocumentReader::YamlDocumentReader(std::istream& in, Parsers parsers)
    : impl_(std::make_unique<Impl>(in, parsers)) {}
YamlDocumentReader::~YamlDocumentReader() = default;

bool YamlDocumentReader::readDocument(YamlDocument* document) {
  return impl_->next(document);
}

bool YamlDocumentReader::skipDocument() { return impl_->next(nullptr); }

YAML::Mark YamlDocumentReader::documentStart() const {
  return impl_->documentStart();
}

bool YamlDocumentReader::readByYamlCpp() const {
  return impl_->readByYamlCpp();
}

std::string_view YamlDocumentReader::text() const { return impl_->text(); }

YAML::Mark YamlDocumentReader::placeOf(const YAML::Mark& mark) const {
  return impl_->placeOf(mark);
}

}  // namespace relay
}  // namespace oxbow
