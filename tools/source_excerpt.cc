#include "tools/source_excerpt.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdio>

#include "platform/common/strings.h"

namespace oxbow::relay::tool {

SourceLines::SourceLines(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
}

bool SourceLines::line(int line, std::string_view* out) {
  if (!indexed_) index();
  if (line <= 0 || static_cast<size_t>(line) > starts_.size()) return false;
  const size_t start = starts_[line - 1];
  const size_t end = std::min(text_.find_first_of("\r\n", start), text_.size());
  *out = text_.substr(start, end - start);
  return true;
}

// Notes where every line starts; none when the text holds a NUL (UTF-16
// or UTF-32: its lines are not the reader's).
void SourceLines::index() {
  indexed_ = true;
  if (text_.find('\0') != std::string_view::npos) return;
  starts_.push_back(0);
  for (size_t i = text_.find_first_of("\r\n"); i != std::string_view::npos;
       i = text_.find_first_of("\r\n", i + 1)) {
    if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') {
      continue;  // CRLF: the LF ends the line
    }
    if (i + 1 < text_.size()) starts_.push_back(i + 1);
  }
}

namespace {

// The widest source line shown; a longer one is cut around the column.
constexpr size_t kMaxExcerptWidth = 100;
// Of a cut line, how many columns are shown before the caret.
constexpr size_t kExcerptLead = 40;
constexpr size_t kTabWidth = 8;
// Of a line longer than this many bytes, only as many around the column
// are looked at (then cut as above), so a huge line costs little.
constexpr size_t kMaxExcerptBytes = 1024;

// How many columns a terminal gives `c` (wcwidth in a UTF-8 locale, which
// this thread takes only for the call): 2 for a wide character (CJK), 0
// for a combining one, -1 for one that it does not print.
int columnsOf(char32_t c) {
  static const locale_t utf8 =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t previous = uselocale(utf8);
  const int columns = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return columns;
}

// Appends one cell per character of `text` (ASCII only).
void appendCells(std::string_view text, std::vector<std::string>* cells) {
  for (char c : text) cells->emplace_back(1, c);
}

// The display columns of `line`, one cell each: tabs become spaces to the
// next multiple of 8; a control character, a byte that is no UTF-8 and a
// character the terminal would not print show escaped (\x1b, \0, \xe9);
// a wide character takes two cells (the second empty), a combining one
// joins the cell before.  Sets *caret to the cell of byte `byteColumn` (the
// end when past it).
std::vector<std::string> displayCells(std::string_view line, size_t byteColumn,
                                      size_t* caret) {
  std::vector<std::string> cells;
  *caret = std::string::npos;
  for (size_t i = 0; i < line.size();) {
    if (i >= byteColumn && *caret == std::string::npos) *caret = cells.size();
    char32_t code = 0;
    const size_t length = oxbow::decodeUtf8(line.substr(i), &code);
    const int columns = length == 0 || code < 0x20 ? -1 : columnsOf(code);
    if (length == 1 && code == '\t') {
      do {
        cells.emplace_back(" ");
      } while (cells.size() % kTabWidth != 0);
    } else if (columns < 0) {
      appendCells(
          oxbow::printableText(line.substr(i, std::max<size_t>(length, 1))),
          &cells);
    } else if (columns == 0 && !cells.empty()) {
      cells.back().append(line.substr(i, length));
    } else {
      cells.emplace_back(line.substr(i, length));
      if (columns == 2) cells.emplace_back();
    }
    i += std::max<size_t>(length, 1);
  }
  if (*caret == std::string::npos) *caret = cells.size();
  return cells;
}

}  // namespace

// The two lines under a message: the source line of `at` and a caret under
// its column (in bytes, from 1), as displayCells shows them; a line wider
// than kMaxExcerptWidth is cut around the column, "..." where it was cut.
std::string excerpt(std::string_view line, const TextPosition& at) {
  size_t byteColumn = static_cast<size_t>(at.column - 1);
  bool cutBefore = false;
  bool cutAfter = false;
  if (line.size() > kMaxExcerptBytes) {
    size_t start =
        byteColumn > kMaxExcerptBytes / 2
            ? std::min(byteColumn, line.size()) - kMaxExcerptBytes / 2
            : 0;
    while (start < line.size() && (line[start] & 0xC0) == 0x80) ++start;
    cutBefore = start > 0;
    cutAfter = line.size() - start > kMaxExcerptBytes;
    line = line.substr(start, kMaxExcerptBytes);
    byteColumn -= std::min(byteColumn, start);
  }
  size_t caret;
  const std::vector<std::string> cells = displayCells(line, byteColumn, &caret);
  size_t first = 0;
  size_t last = cells.size();
  if (cells.size() > kMaxExcerptWidth) {
    first = caret > kExcerptLead ? caret - kExcerptLead : 0;
    last = std::min(cells.size(), first + kMaxExcerptWidth);
    if (last - first < kMaxExcerptWidth) first = last - kMaxExcerptWidth;
    // Not half a wide character at the start.
    if (first > 0 && cells[first].empty()) ++first;
  }
  cutBefore = cutBefore || first > 0;
  cutAfter = cutAfter || last < cells.size();
  std::string shown = cutBefore ? "..." : "";
  for (size_t i = first; i < last; ++i) shown += cells[i];
  if (cutAfter) shown += "...";
  const size_t caretColumn = caret - first + (cutBefore ? 3 : 0);
  char gutter[32];
  std::snprintf(gutter, sizeof(gutter), "%5d | ", at.line);
  return gutter + shown + "\n      | " + std::string(caretColumn, ' ') + "^\n";
}

// The source line and caret for `at`, or "" when the place is unknown or
// its line is not shown.
std::string excerptFor(SourceLines& lines, const TextPosition& at) {
  std::string_view line;
  if (at.line <= 0 || at.column <= 0 || !lines.line(at.line, &line)) return "";
  return excerpt(line, at);
}

}  // namespace oxbow::relay::tool
