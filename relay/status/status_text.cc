// StatusText: the status document's fast writer.

#include "relay/status/status_text.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

namespace oxbow {
namespace relay {

StatusText::StatusText(std::string* out) : out_(out) { out_->clear(); }

void StatusText::newline() {
  if (good_ && !out_->empty() && out_->back() != '\n') out_->push_back('\n');
}

// A block entry starts a line of its own at the group's indent, but for the
// first key of a map that an item's "- " opened.
void StatusText::startBlockEntry(Group& group) {
  ++group.count;
  if (afterDash_) {
    afterDash_ = false;
    return;
  }
  newline();
  out_->append(group.indent, ' ');
}

void StatusText::startNode() {
  if (groups_.empty()) return;
  Group& group = groups_.back();
  switch (group.kind) {
    case Kind::kBlockMap:
    case Kind::kFlowMap:
      // Only a value comes here: its key is written already.
      valueNext_ = false;
      return;
    case Kind::kBlockSeq:
      startBlockEntry(group);
      out_->append("- ");
      afterDash_ = true;
      return;
    case Kind::kFlowSeq:
      if (group.count++ > 0) out_->append(", ");
      return;
  }
}

size_t StatusText::childIndent() const {
  return groups_.empty() ? 0 : groups_.back().indent + 2;
}

void StatusText::openGroup(Kind kind, char opener) {
  if (!good_) return;
  const bool isValue = valueNext_;
  startNode();
  const size_t indent = childIndent();
  if (opener != '\0') {
    if (isValue) out_->push_back(' ');
    out_->push_back(opener);
    afterDash_ = false;
  }
  groups_.push_back({kind, indent, 0});
}

void StatusText::closeGroup(const char* empty, char closer) {
  if (!good_ || groups_.empty()) return;
  const Group group = groups_.back();
  groups_.pop_back();
  if (closer != '\0') {
    out_->push_back(closer);
  } else if (group.count == 0) {
    // An empty block group is written as an empty flow one: after "- ", or
    // on a line of its own at the indent its entries would have had.
    if (!afterDash_) {
      newline();
      out_->append(group.indent, ' ');
    }
    out_->append(empty);
  }
  afterDash_ = false;
}

void StatusText::beginMap() { openGroup(Kind::kBlockMap, '\0'); }
void StatusText::beginFlowMap() { openGroup(Kind::kFlowMap, '{'); }
void StatusText::endMap() { closeGroup("{}", isFlowTop() ? '}' : '\0'); }
void StatusText::beginSeq() { openGroup(Kind::kBlockSeq, '\0'); }
void StatusText::beginFlowSeq() { openGroup(Kind::kFlowSeq, '['); }
void StatusText::endSeq() { closeGroup("[]", isFlowTop() ? ']' : '\0'); }

bool StatusText::isFlowTop() const {
  return !groups_.empty() && (groups_.back().kind == Kind::kFlowMap ||
                              groups_.back().kind == Kind::kFlowSeq);
}

void StatusText::key(std::string_view text) {
  if (!good_ || !covered(text)) return;
  startKey();
  out_->push_back('"');
  appendEscaped(text);
  out_->append("\":");
}

void StatusText::key(int64_t number) {
  if (!good_) return;
  startKey();
  appendNumber(number);
  out_->push_back(':');
}

void StatusText::startKey() {
  if (groups_.empty()) return;
  Group& group = groups_.back();
  if (group.kind == Kind::kFlowMap) {
    if (group.count++ > 0) out_->append(", ");
  } else {
    startBlockEntry(group);
  }
  valueNext_ = true;
}

void StatusText::string(std::string_view text) {
  if (!good_ || !covered(text)) return;
  startScalar();
  out_->push_back('"');
  appendEscaped(text);
  out_->push_back('"');
}

void StatusText::number(int64_t number) {
  if (!good_) return;
  startScalar();
  appendNumber(number);
}

void StatusText::boolean(bool value) { plain(value ? "true" : "false"); }

void StatusText::null() { plain("~"); }

void StatusText::plain(std::string_view text) {
  if (!good_) return;
  startScalar();
  out_->append(text);
}

void StatusText::comment(std::string_view text) {
  if (!good_ || !covered(text)) return;
  out_->append("  # ");
  out_->append(text);
}

// A value follows its key after one space; an item follows its "- ".
void StatusText::startScalar() {
  const bool isValue = valueNext_;
  startNode();
  if (isValue) out_->push_back(' ');
  afterDash_ = false;
}

void StatusText::appendEscaped(std::string_view text) {
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out_->append(text.substr(done, i - done));
    out_->push_back('\\');
    done = i;
  }
  out_->append(text.substr(done));
}

void StatusText::appendNumber(int64_t number) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), number);
  out_->append(digits, result.ptr);
}

bool StatusText::covered(std::string_view text) {
  bool printable = text.size() <= kMaxString;
  for (unsigned char c : text) printable &= c - 0x20u < 0x5fu;
  good_ = good_ && printable;
  return good_;
}

YAML::Emitter* StatusEmitter::start() {
  if (valueNext_) *out_ << YAML::Value;
  valueNext_ = false;
  return out_;
}

// yaml-cpp aborts on a closing manipulator when no group is open: a group
// is closed only while the emitter is good (a failed emitter ignores every
// write anyway).
void StatusEmitter::endMap() {
  if (out_->good()) *out_ << YAML::EndMap;
}

void StatusEmitter::endSeq() {
  if (out_->good()) *out_ << YAML::EndSeq;
}

void StatusEmitter::beginMap() { *start() << YAML::BeginMap; }
void StatusEmitter::beginFlowMap() { *start() << YAML::Flow << YAML::BeginMap; }
void StatusEmitter::beginSeq() { *start() << YAML::BeginSeq; }
void StatusEmitter::beginFlowSeq() { *start() << YAML::Flow << YAML::BeginSeq; }

void StatusEmitter::key(std::string_view text) {
  *out_ << YAML::Key << std::string(text);
  valueNext_ = true;
}

void StatusEmitter::key(int64_t number) {
  *out_ << YAML::Key << number;
  valueNext_ = true;
}

void StatusEmitter::string(std::string_view text) {
  *start() << std::string(text);
}
void StatusEmitter::number(int64_t number) { *start() << number; }
void StatusEmitter::boolean(bool value) { *start() << value; }
void StatusEmitter::null() { *start() << YAML::Null; }
void StatusEmitter::comment(std::string_view text) {
  *out_ << YAML::Comment(std::string(text));
}
void StatusEmitter::newline() { *out_ << YAML::Newline; }

}  // namespace relay
}  // namespace oxbow
