// The reader's input text (internal to the reader): the whole input as
// UTF-8, where its lines start, and the bits of YAML syntax that both
// parsers' readings look at.  Marks count bytes of that text; lines and
// columns from 0.  Functions only; thread-safe.

#ifndef RELAY_YAML_TEXT_H_
#define RELAY_YAML_TEXT_H_

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "relay/document/yaml_document.h"

namespace oxbow {
namespace relay {

// Reads all of `in` as UTF-8 text: a UTF-16 or UTF-32 input (told by its
// first bytes as YAML and yaml-cpp do) is converted, undecodable units
// becoming U+FFFD; a leading byte order mark is dropped.  Throws
// YAML::ParserException at a NUL character, and for an input that marks
// cannot address (2 GiB or more).
std::string loadYamlText(std::istream& in);

// The offsets at which the lines of `text` start: after each LF, and with
// `crIsBreak` after each CR that no LF follows.
std::shared_ptr<const YamlDocument::LineStarts> findLineStarts(
    std::string_view text, bool crIsBreak);

// The mark of byte `offset` of `text`, lines ending at LF, CRLF or a CR
// alone.
YAML::Mark markAtOffset(std::string_view text, size_t offset);

YAML::Mark makeMark(size_t pos, size_t line, size_t column);

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isBreak(char c) { return c == '\n' || c == '\r'; }
inline bool isFlowIndicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The offset after the white space, line breaks and comments from `i`.
size_t skipSeparation(std::string_view text, size_t i);

// Where the comment of `line` starts (a '#' at its start or after a blank,
// outside quotes as far as the line shows them), or npos.
size_t commentStart(std::string_view line);

// Where an empty node stands that its parser placed at byte `pos` (right
// after the indicator that announces it, or at the next token): the last
// character before `pos` that is no white space, line break or comment,
// which is that indicator (the ':' of its key, its '-', '?' or ','); `pos`
// itself when properties (an anchor or tag) start there, or nothing comes
// before.
size_t emptyNodePlace(std::string_view text, size_t pos);

// Where a node's content starts when its properties (anchor, tag) start at
// `pos` (the mark of a node with properties), and whether it has a tag.
struct NodeStart {
  bool tagged = false;
  size_t content = 0;  // after the properties and the space that follows
};
NodeStart scanNodeStart(std::string_view text, size_t pos);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_TEXT_H_
