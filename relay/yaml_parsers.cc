// The reader's input text, and libyaml's and yaml-cpp's event parsers
// feeding the reader's tree.

#include "relay/yaml_parsers.h"

#include <iconv.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oxbow {
namespace relay {

namespace {

YAML::Mark makeMark(size_t pos, size_t line, size_t column) {
  YAML::Mark mark;
  mark.pos = static_cast<int>(pos);
  mark.line = static_cast<int>(line);
  mark.column = static_cast<int>(column);
  return mark;
}

// ---------------------------------------------------------------------------
// Loading the text

// Marks hold positions as int.
constexpr size_t kMaxTextSize = INT_MAX;

[[noreturn]] void throwTooLarge() {
  throw YAML::ParserException(makeMark(0, 0, 0),
                              "the input is larger than 2 GiB");
}

// All that is left on `in`: one read when the stream knows its size (string
// and file streams), chunks otherwise.
std::string readAll(std::istream& in) {
  std::string text;
  std::streambuf* buffer = in.rdbuf();
  if (!in || buffer == nullptr) return text;
  const std::streamoff here =
      buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streamoff end =
      here < 0
          ? std::streamoff(-1)
          : std::streamoff(buffer->pubseekoff(0, std::ios::end, std::ios::in));
  if (end >= here && here >= 0) {
    buffer->pubseekoff(here, std::ios::beg, std::ios::in);
    if (static_cast<uint64_t>(end - here) > kMaxTextSize) throwTooLarge();
    text.resize(static_cast<size_t>(end - here));
    text.resize(static_cast<size_t>(buffer->sgetn(text.data(), text.size())));
  }
  char chunk[16384];
  for (std::streamsize n; (n = buffer->sgetn(chunk, sizeof(chunk))) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxTextSize) throwTooLarge();
  }
  return text;
}

enum class Encoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

// YAML's rule, as yaml-cpp applies it: a byte order mark, or the zero bytes
// around a first ASCII character.
Encoding detectEncoding(std::string_view text) {
  auto at = [&text](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
  };
  auto ascii = [](int c) {
    return c > 0 && c < 0xFF && c != 0xBB && c != 0xBF && c != 0xEF &&
           c != 0xFE;
  };
  if (at(0) == 0) {
    if (at(1) == 0) {
      if (at(2) == 0) return Encoding::kUtf32Be;
      if (at(2) == 0xFE && at(3) == 0xFF) return Encoding::kUtf32Be;
      return Encoding::kUtf8;
    }
    return ascii(at(1)) ? Encoding::kUtf16Be : Encoding::kUtf8;
  }
  if (at(0) == 0xFF && at(1) == 0xFE) {
    return at(2) == 0 && at(3) == 0 ? Encoding::kUtf32Le : Encoding::kUtf16Le;
  }
  if (at(0) == 0xFE && at(1) == 0xFF) return Encoding::kUtf16Be;
  if (ascii(at(0)) && at(1) == 0) {
    return at(2) == 0 && at(3) == 0 ? Encoding::kUtf32Le : Encoding::kUtf16Le;
  }
  return Encoding::kUtf8;
}

// `text` in `encoding` as UTF-8, each unit that does not decode as U+FFFD.
std::string toUtf8(const std::string& text, Encoding encoding) {
  const char* names[] = {"UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE",
                         "UTF-32BE"};
  const size_t unit =
      encoding == Encoding::kUtf16Le || encoding == Encoding::kUtf16Be ? 2 : 4;
  iconv_t cd = iconv_open("UTF-8", names[static_cast<int>(encoding)]);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("iconv cannot convert to UTF-8");
  }
  std::string out(text.size() / 2 * 3 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (result != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || out.size() - used < 3) {
      out.resize(out.size() * 2);
    } else {  // EILSEQ or EINVAL: a unit that does not decode
      out.replace(used, 3, "\xEF\xBF\xBD");
      used += 3;
      size_t skip = std::min(unit, inLeft);
      in += skip;
      inLeft -= skip;
    }
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

// ---------------------------------------------------------------------------
// yaml-cpp's events

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBreak(char c) { return c == '\n' || c == '\r'; }
bool isFlowIndicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Where yaml-cpp puts a node's mark: at its properties (anchor, tag) if it
// has any, else at its content.
struct NodeStart {
  bool tagged = false;
  size_t content = 0;  // after the properties and the space that follows
};

// Skips white space, line breaks and comments from `i`.
size_t skipSeparation(std::string_view text, size_t i) {
  while (i < text.size()) {
    if (isBlank(text[i]) || isBreak(text[i])) {
      ++i;
    } else if (text[i] == '#') {
      while (i < text.size() && !isBreak(text[i])) ++i;
    } else {
      break;
    }
  }
  return i;
}

NodeStart scanNodeStart(std::string_view text, size_t pos) {
  NodeStart start;
  size_t i = pos;
  while (i < text.size() && (text[i] == '&' || text[i] == '!')) {
    if (text[i] == '!') start.tagged = true;
    if (text[i] == '!' && i + 1 < text.size() && text[i + 1] == '<') {
      i = std::min(text.find('>', i), text.size());  // !<verbatim>
    }
    ++i;
    while (i < text.size() && !isBlank(text[i]) && !isBreak(text[i]) &&
           !isFlowIndicator(text[i])) {
      ++i;
    }
    i = skipSeparation(text, i);
  }
  start.content = std::min(i, text.size());
  return start;
}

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

// `mark` moved forward to byte `target`.
YAML::Mark advanceMark(std::string_view text, YAML::Mark mark, size_t target) {
  for (size_t i = static_cast<size_t>(mark.pos); i < target; ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      mark.column = 0;
    } else {
      ++mark.column;
    }
  }
  mark.pos = static_cast<int>(target);
  return mark;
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

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {
    settle(INT_MAX);
    complete_ = true;
    if (builder_) builder_->endDocument();
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    settle(mark.pos);
    if (!builder_) return;
    uint32_t node = builder_->scalar(mark.pos, "~", true, anchorOf(anchor));
    if (!inText(mark)) return;
    NodeStart start = scanNodeStart(text_, mark.pos);
    size_t word = nullWordLength(text_, start.content);
    if (word == 0 && !start.tagged) return;
    settle(INT_MAX);  // one still open was no missing value's key
    candidate_ = {true,          node, mark.pos, start.content + word,
                  start.content, word};
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    settle(mark.pos);
    if (builder_) builder_->alias(mark.pos, anchorOf(anchor));
  }

  void OnScalar(const YAML::Mark& mark, const std::string&,
                YAML::anchor_t anchor, const std::string& value) override {
    settle(mark.pos);
    size_t open =
        inText(mark) ? scanNodeStart(text_, mark.pos).content : text_.size();
    if (open < text_.size() && (text_[open] == '"' || text_[open] == '\'')) {
      size_t close = findClosingQuote(text_, open);
      if (close == std::string_view::npos) {
        throw YAML::ParserException(advanceMark(text_, mark, open),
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
    settle(mark.pos);
    if (builder_) {
      builder_->startContainer(mark.pos, NodeType::Sequence, anchorOf(anchor));
    }
  }
  void OnSequenceEnd() override {
    if (builder_) builder_->endContainer();
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&,
                  YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    settle(mark.pos);
    if (builder_) {
      builder_->startContainer(mark.pos, NodeType::Map, anchorOf(anchor));
    }
  }
  void OnMapEnd() override {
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
      return;  // the word is the next node's; this one was empty
    }
    builder_->makeScalar(candidate_.node,
                         text_.substr(candidate_.word, candidate_.wordLength));
  }

  std::string_view text_;
  YamlDocumentBuilder* builder_;
  bool complete_ = false;
  Candidate candidate_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Loading

std::string loadYamlText(std::istream& in) {
  std::string text = readAll(in);
  Encoding encoding = detectEncoding(text);
  if (encoding != Encoding::kUtf8) {
    text = toUtf8(text, encoding);
    if (text.size() > kMaxTextSize) throwTooLarge();
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    throw YAML::ParserException(markAtOffset(text, nul),
                                "a NUL character is not allowed in YAML");
  }
  return text;
}

std::shared_ptr<const YamlDocument::LineStarts> findLineStarts(
    std::string_view text, bool crIsBreak) {
  auto lines = std::make_shared<YamlDocument::LineStarts>();
  lines->push_back(0);
  crIsBreak = crIsBreak && text.find('\r') != std::string_view::npos;
  auto next = [&](size_t from) {
    return crIsBreak ? text.find_first_of("\n\r", from) : text.find('\n', from);
  };
  for (size_t i = next(0); i != std::string_view::npos; i = next(i + 1)) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines->push_back(static_cast<uint32_t>(i + 1));
  }
  return lines;
}

YAML::Mark markAtOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = static_cast<size_t>(
      std::count(text.begin(), text.begin() + offset, '\n'));
  size_t lastBreak = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  size_t lineStart =
      lastBreak == std::string_view::npos || offset == 0 ? 0 : lastBreak + 1;
  return makeMark(offset, line, offset - lineStart);
}

// ---------------------------------------------------------------------------
// LibyamlParser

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
    if ((*event).type == YAML_DOCUMENT_START_EVENT) nextStarted_ = true;
  }
  nextStarted_ = false;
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
  return true;
}

// Reads on to the start of the next document or the end of the input; an
// error there is the next call's.
void LibyamlParser::lookAhead() {
  try {
    Event event;
    pull(&event);
    if ((*event).type == YAML_STREAM_END_EVENT) ended_ = true;
    if ((*event).type == YAML_DOCUMENT_START_EVENT) nextStarted_ = true;
  } catch (const YAML::ParserException& e) {
    lookAheadError_ = std::make_unique<YAML::ParserException>(e);
  }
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
      if (builder) builder->scalar(pos, text, isNull, anchor);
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

// ---------------------------------------------------------------------------
// YamlCppParser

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
    return parser_.HandleNextDocument(events);
  } catch (const YAML::ParserException& e) {
    if (!holdLateError || !events.complete()) throw;
    pending_ = std::make_unique<YAML::ParserException>(e);
    return true;
  }
}

}  // namespace relay
}  // namespace oxbow
