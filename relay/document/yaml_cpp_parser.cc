// yaml-cpp's event parser feeding the reader's tree, with yaml-cpp's own
// faults mended.

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/document/yaml_parsers.h"
#include "relay/document/yaml_text.h"

namespace oxbow {
namespace relay {

namespace {

// The length of the plain Null word ("~", "null", "Null", "NULL") that
// starts at `i`, or 0.
size_t nullWordLength(std::string_view text, size_t i) {
  std::string_view rest = text.substr(std::min(i, text.size()));
  if (rest.substr(0, 1) == "~") return 1;
  std::string_view four = rest.substr(0, 4);
  return four == "null" || four == "Null" || four == "NULL" ? 4 : 0;
}

// The closing quote of the quoted scalar opening at `open`, or npos.
size_t findClosingQuote(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"') {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i;
      }
    } else if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// Whether a "..." line starts in [from, to): yaml-cpp read past the end of
// a document there.  No node's text holds one: it ends plain and block
// scalars, and is an error within quotes.
bool documentEndBetween(std::string_view text, size_t from, size_t to) {
  to = std::min(to, text.size());
  for (size_t i = from; i < to; ++i) {
    if ((i == 0 || isBreak(text[i - 1])) && text.compare(i, 3, "...") == 0 &&
        (i + 3 == text.size() || isBlank(text[i + 3]) ||
         isBreak(text[i + 3]))) {
      return true;
    }
  }
  return false;
}

std::string utf8Of(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A hexadecimal digit's value; 0 for anything else (yaml-cpp refuses those).
uint32_t hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool isNelOrNbspByte(unsigned char c) { return c == 0x85 || c == 0xA0; }

// For each byte 0x85 or 0xA0 that yaml-cpp's value of the double-quoted
// `body` holds, in order: whether it is a \N or \_ escape.  Such a byte
// comes from the body itself, from one of those two escapes, or from the
// UTF-8 of a \x, \u or \U escape; folding only touches white space.
std::vector<bool> nelAndNbspEscapes(std::string_view body) {
  std::vector<bool> escapes;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      if (isNelOrNbspByte(body[i])) escapes.push_back(false);
      continue;
    }
    const char e = body[++i];
    if (e == 'N' || e == '_') {
      escapes.push_back(true);
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || body.size() - (i + 1) < digits) continue;
    uint32_t code = 0;
    for (size_t k = 1; k <= digits; ++k) {
      code = code * 16 + hexValue(body[i + k]);
    }
    i += digits;
    for (unsigned char b : utf8Of(code)) {
      if (isNelOrNbspByte(b)) escapes.push_back(false);
    }
  }
  return escapes;
}

// yaml-cpp writes the escapes \N and \_ as the single bytes 0x85 and 0xA0;
// returns `value` with them as the UTF-8 of U+0085 and U+00A0.
std::string fixNelAndNbsp(std::string_view body, const std::string& value) {
  const std::vector<bool> escapes = nelAndNbspEscapes(body);
  if (std::find(escapes.begin(), escapes.end(), true) == escapes.end()) {
    return value;
  }
  std::string fixed;
  size_t k = 0;
  for (char c : value) {
    if (isNelOrNbspByte(c)) {
      if (k < escapes.size() && escapes[k]) fixed += '\xC2';
      ++k;
    }
    fixed += c;
  }
  return k == escapes.size() ? fixed : value;
}

// Feeds yaml-cpp's events to a builder (or only checks them, without one).
//
// yaml-cpp reports a plain "~", "null", "Null" or "NULL" as Null, and an
// empty node with a tag at the end of the input too; the tree has a Scalar
// for each.  Such an event's mark is that of the node's properties or
// content, but an empty node is placed at the next token, which may be one
// of those words as well.  So a Null whose mark is followed by a word or a
// tag is only provisional: it was that word (or tag) when the next event
// starts at or past the word's end; when it starts within, the word is the
// next node's and this one was empty.  An event placed before the
// provisional node (the missing value of an explicit key, at its '?')
// decides nothing.
class YamlCppEvents : public YAML::EventHandler {
 public:
  YamlCppEvents(std::string_view text, YamlDocumentBuilder* builder)
      : text_(text), builder_(builder) {}

  bool complete() const { return complete_; }
  // Where the last node event was placed.
  size_t lastMark() const { return lastMark_; }

  const YAML::Mark& documentStart() const { return documentStart_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    documentStart_ = mark;
  }
  void OnDocumentEnd() override {
    settle(INT_MAX);
    complete_ = true;
    if (builder_) builder_->endDocument();
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    note(mark);
    settle(mark.pos);
    // A ',' where a document starts is no document: yaml-cpp reads an empty
    // one there, and again, without end.
    if (depth_ == 0 && inText(mark) && text_[mark.pos] == ',') {
      throw YAML::ParserException(mark, "illegal flow entry");
    }
    if (!builder_) return;
    uint32_t node = builder_->scalar(mark.pos, "~", true, anchorOf(anchor));
    if (!inText(mark)) return placeEmpty(node, mark.pos);
    NodeStart start = scanNodeStart(text_, mark.pos);
    size_t word = nullWordLength(text_, start.content);
    if (word == 0 && !start.tagged) return placeEmpty(node, mark.pos);
    settle(INT_MAX);  // one still open was no missing value's key
    candidate_ = {true,          node, mark.pos, start.content + word,
                  start.content, word};
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    note(mark);
    settle(mark.pos);
    if (builder_) builder_->alias(mark.pos, anchorOf(anchor));
  }

  void OnScalar(const YAML::Mark& mark, const std::string&,
                YAML::anchor_t anchor, const std::string& value) override {
    note(mark);
    settle(mark.pos);
    size_t open =
        inText(mark) ? scanNodeStart(text_, mark.pos).content : text_.size();
    if (open < text_.size() && (text_[open] == '"' || text_[open] == '\'')) {
      size_t close = findClosingQuote(text_, open);
      if (close == std::string_view::npos) {
        throw YAML::ParserException(markAtOffset(text_, open),
                                    "end of quoted scalar not found");
      }
      if (builder_ && text_[open] == '"' &&
          std::any_of(value.begin(), value.end(), isNelOrNbspByte)) {
        builder_->scalar(
            mark.pos,
            fixNelAndNbsp(text_.substr(open + 1, close - open - 1), value),
            false, anchorOf(anchor));
        return;
      }
    }
    if (builder_) builder_->scalar(mark.pos, value, false, anchorOf(anchor));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&,
                       YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    note(mark);
    settle(mark.pos);
    ++depth_;
    if (builder_) {
      builder_->startContainer(mark.pos, NodeType::Sequence, anchorOf(anchor));
    }
  }
  void OnSequenceEnd() override {
    --depth_;
    if (builder_) builder_->endContainer();
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&,
                  YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    note(mark);
    settle(mark.pos);
    ++depth_;
    if (builder_) {
      builder_->startContainer(mark.pos, NodeType::Map, anchorOf(anchor));
    }
  }
  void OnMapEnd() override {
    --depth_;
    if (builder_) builder_->endContainer();
  }

 private:
  struct Candidate {
    bool active = false;
    uint32_t node = 0;
    int mark = 0;    // the Null event's position
    size_t end = 0;  // past the word, or past the properties
    size_t word = 0;
    size_t wordLength = 0;
  };

  static uint32_t anchorOf(YAML::anchor_t anchor) {
    if (anchor > UINT32_MAX) throw std::length_error("too many anchors");
    return static_cast<uint32_t>(anchor);
  }

  // yaml-cpp places an empty node at the next token; the tree, at the
  // indicator before it, as libyaml's reading does.
  void placeEmpty(uint32_t node, int pos) {
    if (pos >= 0) {
      builder_->place(node, static_cast<int32_t>(emptyNodePlace(
                                text_, static_cast<size_t>(pos))));
    }
  }

  void note(const YAML::Mark& mark) {
    if (mark.pos >= 0) lastMark_ = static_cast<size_t>(mark.pos);
  }

  bool inText(const YAML::Mark& mark) const {
    return mark.pos >= 0 && static_cast<size_t>(mark.pos) < text_.size();
  }

  // Decides the provisional Null, if any, now that the next event starts
  // at `next`.
  void settle(int next) {
    if (!candidate_.active) return;
    if (next < candidate_.mark) return;  // an explicit key's missing value
    candidate_.active = false;
    if (static_cast<size_t>(next) < candidate_.end) {
      // The word is the next node's; this one was empty.
      return placeEmpty(candidate_.node, candidate_.mark);
    }
    builder_->makeScalar(candidate_.node,
                         text_.substr(candidate_.word, candidate_.wordLength));
  }

  std::string_view text_;
  YamlDocumentBuilder* builder_;
  bool complete_ = false;
  size_t lastMark_ = 0;
  size_t depth_ = 0;  // open containers
  YAML::Mark documentStart_ = YAML::Mark::null_mark();
  Candidate candidate_;
};

}  // namespace

YamlCppParser::TextBuffer::TextBuffer(std::string_view text) {
  char* begin = const_cast<char*>(text.data());
  setg(begin, begin, begin + text.size());
}

YamlCppParser::YamlCppParser(std::string_view text)
    : text_(text), buffer_(text), stream_(&buffer_), parser_(stream_) {}

YamlCppParser::~YamlCppParser() = default;

bool YamlCppParser::next(YamlDocumentBuilder* builder, bool holdLateError) {
  if (pending_) throw *pending_;
  YamlCppEvents events(text_, builder);
  try {
    const bool found = parser_.HandleNextDocument(events);
    documentStart_ = events.documentStart();
    return found;
  } catch (const YAML::ParserException& e) {
    documentStart_ = events.documentStart();
    // An error at the token after the root is the document's own.
    if (!holdLateError || !events.complete() || e.mark.pos < 0 ||
        !documentEndBetween(text_, events.lastMark(),
                            static_cast<size_t>(e.mark.pos))) {
      throw;
    }
    pending_ = std::make_unique<YAML::ParserException>(e);
    return true;
  }
}

}  // namespace relay
}  // namespace oxbow
