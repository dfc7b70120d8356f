// libyaml's event parser feeding the reader's tree.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "relay/document/yaml_parsers.h"
#include "relay/document/yaml_text.h"

namespace oxbow {
namespace relay {

// libyaml counts positions and columns in characters; the tree counts bytes
// of the UTF-8 text, as yaml-cpp does.  Event marks mostly move forward, so
// two cursors (the position, its line's start) walk the text.
class LibyamlParser::Marks {
 public:
  explicit Marks(std::string_view text)
      : text_(text), ascii_(std::all_of(text.begin(), text.end(), [](char c) {
          return (c & 0x80) == 0;
        })) {}

  bool ascii() const { return ascii_; }

  // The byte offset of `mark`.
  int32_t position(const yaml_mark_t& mark) {
    return static_cast<int32_t>(ascii_ ? mark.index
                                       : at_.seek(text_, mark.index));
  }

  // The whole mark, its column in bytes.
  YAML::Mark operator()(const yaml_mark_t& mark) {
    if (ascii_) return makeMark(mark.index, mark.line, mark.column);
    size_t pos = at_.seek(text_, mark.index);
    size_t lineStart = lineStart_.seek(text_, mark.index - mark.column);
    return makeMark(pos, mark.line, pos - std::min(pos, lineStart));
  }

 private:
  struct Cursor {
    size_t characters = 0;
    size_t bytes = 0;

    static size_t lengthOf(unsigned char lead) {
      return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    static bool continues(unsigned char c) { return (c & 0xC0) == 0x80; }

    size_t seek(std::string_view text, size_t index) {
      while (characters < index && bytes < text.size()) {
        bytes += lengthOf(static_cast<unsigned char>(text[bytes]));
        ++characters;
      }
      bytes = std::min(bytes, text.size());
      while (characters > index && bytes > 0) {
        do {
          --bytes;
        } while (bytes > 0 &&
                 continues(static_cast<unsigned char>(text[bytes])));
        --characters;
      }
      return bytes;
    }
  };

  std::string_view text_;
  bool ascii_;
  Cursor at_;
  Cursor lineStart_;
};

// One event from libyaml, deleted with its owner.
class LibyamlParser::Event {
 public:
  Event() = default;
  ~Event() {
    if (owned_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  void own() { owned_ = true; }

 private:
  yaml_event_t event_;
  bool owned_ = false;
};

namespace {

// The offset of the first character that libyaml and yaml-cpp read
// differently wherever it stands, or npos: NEL (U+0085), LS (U+2028) and PS
// (U+2029), line breaks to libyaml (YAML 1.1) and content to yaml-cpp
// (YAML 1.2); and a byte order mark past the start, which libyaml skips and
// yaml-cpp takes for content.
size_t findLeftToYamlCpp(std::string_view text) {
  for (size_t i = text.find_first_of("\xC2\xE2\xEF");
       i != std::string_view::npos;
       i = text.find_first_of("\xC2\xE2\xEF", i + 1)) {
    std::string_view at = text.substr(i, 3);
    if (at.substr(0, 2) == "\xC2\x85" || at == "\xE2\x80\xA8" ||
        at == "\xE2\x80\xA9" || at == "\xEF\xBB\xBF") {
      return i;
    }
  }
  return std::string_view::npos;
}

// libyaml ends an anchor or alias name at the first character that is not a
// letter, digit, '-' or '_'; YAML 1.2 and yaml-cpp read on over '?', ':',
// '%', '@' and '`' (as in "&id:").
bool endsNameEarly(std::string_view text, size_t end) {
  return end < text.size() &&
         std::string_view("?:%@`").find(text[end]) != std::string_view::npos;
}

// libyaml takes '!' within a tag's suffix ("!!str!x", "!!!"); YAML and
// yaml-cpp do not.  `tag` runs from its first '!' to its end.
bool isOddTag(std::string_view tag) {
  if (tag.substr(0, 2) == "!<") return false;  // verbatim
  size_t second = tag.find('!', 1);
  if (second == std::string_view::npos) return false;
  // A named handle "!word!" ends in the second '!'.
  for (size_t i = 1; i < second; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(tag[i])) && tag[i] != '-') {
      return true;
    }
  }
  return tag.find('!', second + 1) != std::string_view::npos;
}

bool isQuoted(yaml_scalar_style_t style) {
  return style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
         style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

bool isBlockScalar(yaml_scalar_style_t style) {
  return style == YAML_LITERAL_SCALAR_STYLE ||
         style == YAML_FOLDED_SCALAR_STYLE;
}

// yaml-cpp folds the line breaks at the end of a quoted scalar that spans
// lines into one fewer ('a\n\n\n' gives "a\n"; '\n\n' gives "").
bool endsInFoldedBreaks(std::string_view value) {
  return !value.empty() &&
         (value.back() == '\n' ||
          value.find_first_not_of(" \t\n") == std::string_view::npos);
}

// The column (in bytes) of offset `pos`, lines ending at LF or CR.
size_t columnOf(std::string_view text, size_t pos) {
  size_t lastBreak = text.substr(0, pos).find_last_of("\n\r");
  return lastBreak == std::string_view::npos ? pos : pos - lastBreak - 1;
}

// The last character before `pos` that is no blank or line break, or '\0'.
char previousVisible(std::string_view text, size_t pos) {
  while (pos > 0 && (isBlank(text[pos - 1]) || isBreak(text[pos - 1]))) --pos;
  return pos > 0 ? text[pos - 1] : '\0';
}

}  // namespace

LibyamlParser::LibyamlParser(std::string_view text)
    : text_(text),
      marks_(std::make_unique<Marks>(text)),
      leftToYamlCpp_(marks_->ascii() ? std::string_view::npos
                                     : findLeftToYamlCpp(text)) {
  if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
  yaml_parser_set_input_string(
      &parser_, reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
}

LibyamlParser::~LibyamlParser() { yaml_parser_delete(&parser_); }

void LibyamlParser::pull(Event* event) {
  if (!yaml_parser_parse(&parser_, event->get())) throwError();
  event->own();
}

void LibyamlParser::throwError() {
  if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
  std::string message = parser_.problem ? parser_.problem : "error";
  if (parser_.context) message += std::string(" ") + parser_.context;
  YAML::Mark mark = parser_.error == YAML_READER_ERROR
                        ? markAtOffset(text_, parser_.problem_offset)
                        : (*marks_)(parser_.problem_mark);
  throw YAML::ParserException(mark, message);
}

void LibyamlParser::leaveToYamlCpp(const yaml_mark_t& mark, const char* what) {
  throw YAML::ParserException((*marks_)(mark),
                              std::string(what) + " is left to yaml-cpp");
}

bool LibyamlParser::next(YamlDocumentBuilder* builder) {
  if (leftToYamlCpp_ != std::string_view::npos) {
    throw YAML::ParserException(markAtOffset(text_, leftToYamlCpp_),
                                "NEL, LS, PS or BOM is left to yaml-cpp");
  }
  if (lookAheadError_) throw *lookAheadError_;
  while (!nextStarted_) {
    if (ended_) return false;
    Event event;
    pull(&event);
    if ((*event).type == YAML_STREAM_END_EVENT) ended_ = true;
    if ((*event).type == YAML_DOCUMENT_START_EVENT) noteNextStart(*event);
  }
  nextStarted_ = false;
  documentStart_ = nextStart_;
  anchors_.clear();
  anchorCount_ = 0;
  open_.clear();
  flowDepth_ = 0;
  for (bool done = false; !done;) {
    Event event;
    pull(&event);
    done = handle(*event, builder);
  }
  lookAhead();
  // Without "..." the token after the root is what the look-ahead failed
  // on: the document is not sound, as yaml-cpp finds while reading it.
  if (lookAheadError_ && !explicitEnd_) throw *lookAheadError_;
  return true;
}

// Reads on to the start of the next document or the end of the input; an
// error past a "..." is the next call's.
void LibyamlParser::lookAhead() {
  try {
    Event event;
    pull(&event);
    if ((*event).type == YAML_STREAM_END_EVENT) ended_ = true;
    if ((*event).type == YAML_DOCUMENT_START_EVENT) noteNextStart(*event);
  } catch (const YAML::ParserException& e) {
    lookAheadError_ = std::make_unique<YAML::ParserException>(e);
  }
}

void LibyamlParser::noteNextStart(const yaml_event_t& event) {
  nextStarted_ = true;
  nextStart_ = (*marks_)(event.start_mark);
}

// One event of a document into *builder (if any); true at its end.
bool LibyamlParser::handle(const yaml_event_t& e,
                           YamlDocumentBuilder* builder) {
  const int32_t pos = marks_->position(e.start_mark);
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      const auto& s = e.data.scalar;
      checkNode(e, s.anchor, s.tag);
      const uint32_t anchor = defineAnchor(s.anchor);
      const bool isNull =
          s.length == 0 && s.style == YAML_PLAIN_SCALAR_STYLE && !s.tag;
      std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
      checkScalar(e, text, isNull);
      if (builder) {
        builder->scalar(
            isNull ? static_cast<int32_t>(emptyNodePlace(text_, pos)) : pos,
            text, isNull, anchor);
      }
      return false;
    }
    case YAML_ALIAS_EVENT: {
      checkNode(e, nullptr, nullptr);
      if (endsNameEarly(text_, marks_->position(e.end_mark))) {
        leaveToYamlCpp(e.start_mark, "an alias name that YAML 1.2 reads on");
      }
      auto found =
          anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
      if (builder) {
        builder->alias(pos, found == anchors_.end() ? 0 : found->second);
      }
      return false;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool isMap = e.type == YAML_MAPPING_START_EVENT;
      const unsigned char* name =
          isMap ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
      checkNode(e, name,
                isMap ? e.data.mapping_start.tag : e.data.sequence_start.tag);
      const uint32_t anchor = defineAnchor(name);
      const bool flow =
          isMap ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      open_.push_back(
          {flow, !isMap && !flow ? columnOf(text_, pos) : SIZE_MAX});
      if (flow) ++flowDepth_;
      if (builder) {
        builder->startContainer(pos, isMap ? NodeType::Map : NodeType::Sequence,
                                anchor);
      }
      return false;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      if (open_.back().flow) --flowDepth_;
      open_.pop_back();
      if (builder) builder->endContainer();
      return false;
    case YAML_DOCUMENT_END_EVENT:
      explicitEnd_ = !e.data.document_end.implicit;
      if (builder) builder->endDocument();
      return true;
    default:
      return false;
  }
}

// What yaml-cpp would read otherwise at the start of any node: the depth,
// the spelling of its properties, a flow node that follows ':' at once.
void LibyamlParser::checkNode(const yaml_event_t& e,
                              const unsigned char* anchor,
                              const unsigned char* tag) {
  if (open_.size() + 1 > YamlDocument::kMaxDepth) {
    throw YAML::ParserException((*marks_)(e.start_mark),
                                "nodes nested deeper than " +
                                    std::to_string(YamlDocument::kMaxDepth) +
                                    " levels");
  }
  const size_t pos = marks_->position(e.start_mark);
  // In a flow collection libyaml takes every ':' and '?' for an indicator;
  // YAML 1.2 reads ":x" and "?x" as plain scalars (and yaml-cpp refuses the
  // second).
  if (flowDepth_ > 0 && pos > 0 && pos <= text_.size() &&
      (text_[pos - 1] == ':' || text_[pos - 1] == '?')) {
    leaveToYamlCpp(e.start_mark, "a flow node right after ':' or '?'");
  }
  if (anchor || tag) checkProperties(e.start_mark, pos, anchor);
}

// The properties (tag, anchor, in either order) that start at `pos`.
void LibyamlParser::checkProperties(const yaml_mark_t& start, size_t pos,
                                    const unsigned char* anchor) {
  size_t i = pos;
  while (i < text_.size() && (text_[i] == '!' || text_[i] == '&')) {
    size_t end = i + 1;
    if (text_[i] == '&' && anchor) {
      end += std::strlen(reinterpret_cast<const char*>(anchor));
      if (endsNameEarly(text_, end)) {
        leaveToYamlCpp(start, "an anchor name that YAML 1.2 reads on");
      }
    } else if (text_.compare(i, 2, "!<") == 0) {
      end = std::min(text_.find('>', i), text_.size() - 1) + 1;
    } else {
      while (end < text_.size() && !isBlank(text_[end]) &&
             !isBreak(text_[end]) && text_[end] != ',') {
        ++end;
      }
      if (isOddTag(text_.substr(i, end - i))) {
        leaveToYamlCpp(start, "a tag that yaml-cpp refuses");
      }
    }
    i = skipSeparation(text_, end);
  }
}

// Scalars that yaml-cpp reads otherwise.
void LibyamlParser::checkScalar(const yaml_event_t& e, std::string_view value,
                                bool isNull) {
  const yaml_scalar_style_t style = e.data.scalar.style;
  // libyaml takes a block scalar whose indicator ("|", ">") stands on the
  // line after a "-", at that dash's column, for the entry; YAML wants it
  // indented more, and yaml-cpp ends the sequence there.
  if (isBlockScalar(style) && !open_.empty() &&
      open_.back().blockSequenceColumn != SIZE_MAX) {
    const size_t indicator =
        scanNodeStart(text_, marks_->position(e.start_mark)).content;
    const size_t column = columnOf(text_, indicator);
    if (column <= open_.back().blockSequenceColumn) {
      leaveToYamlCpp(e.start_mark, "a block scalar at its entry's column");
    }
  }
  if (isQuoted(style) && e.end_mark.line > e.start_mark.line &&
      endsInFoldedBreaks(value)) {
    leaveToYamlCpp(e.start_mark, "a quoted scalar ending in empty lines");
  }
  // yaml-cpp takes an empty explicit key followed by ':' ("?\n:") for a map
  // of its own.
  if (isNull) {
    const size_t pos = marks_->position(e.start_mark);
    const size_t next = skipSeparation(text_, pos);
    if (previousVisible(text_, pos) == '?' && next < text_.size() &&
        text_[next] == ':') {
      leaveToYamlCpp(e.start_mark, "an empty explicit key");
    }
    // In a flow sequence, libyaml drops the ',' or ']' that follows an empty
    // explicit key ("[? ,,a]" has one entry fewer): its empty key is placed
    // right after that indicator.
    if (flowDepth_ > 0 && pos > 0 && pos <= text_.size() &&
        (text_[pos - 1] == ',' || text_[pos - 1] == ']') &&
        previousVisible(text_, pos - 1) == '?') {
      leaveToYamlCpp(e.start_mark, "an empty explicit key in a flow sequence");
    }
  }
}

// A new number for the anchor `name` (null: none, 0).  A name defined again
// names the later node, as in yaml-cpp.
uint32_t LibyamlParser::defineAnchor(const unsigned char* name) {
  if (name == nullptr) return 0;
  uint32_t number = ++anchorCount_;
  anchors_[reinterpret_cast<const char*>(name)] = number;
  return number;
}

}  // namespace relay
}  // namespace oxbow
