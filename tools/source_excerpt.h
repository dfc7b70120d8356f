// How relay-config shows a place in a file: the source line of a place
// with a caret under its column, as a terminal shows it (tabs expanded,
// wide characters counted twice, what a terminal would obey escaped, a
// long line cut around the place).  Pure functions of their arguments;
// a SourceLines is used by one thread at a time.
#ifndef RELAY_TOOLS_SOURCE_EXCERPT_H_
#define RELAY_TOOLS_SOURCE_EXCERPT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/yaml_config.h"

namespace oxbow::relay::tool {

// The lines of a file's text as check shows them: lines end at LF, CRLF or
// a CR alone, and a UTF-8 byte order mark at the start is not counted, as
// the reader counts them.
class SourceLines {
 public:
  // `text` must outlive this object.
  explicit SourceLines(std::string_view text);

  // Line `line` (from 1); false when the text has no such line or is not
  // shown as it was read (UTF-16 or UTF-32, which the reader converts).
  bool line(int line, std::string_view* out);

 private:
  // Notes where every line starts; none when the text holds a NUL (UTF-16
  // or UTF-32: its lines are not the reader's).
  void index();

  std::string_view text_;
  std::vector<size_t> starts_;
  bool indexed_ = false;
};

// The two lines under a message: the source line of `at` and a caret under
// its column (in bytes, from 1), after a gutter with the line's number;
// tabs expand to multiples of 8, a control character, a byte that is no
// UTF-8 and a character a terminal would not print show escaped ("\x1b"),
// a wide character takes two columns, and a line wider than 100 columns is
// cut around the column, "..." where it was cut.
std::string excerpt(std::string_view line, const TextPosition& at);

// The source line and caret for `at`, or "" when the place is unknown or
// its line is not shown.
std::string excerptFor(SourceLines& lines, const TextPosition& at);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SOURCE_EXCERPT_H_
