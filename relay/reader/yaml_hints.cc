#include "relay/reader/yaml_hints.h"

#include <cctype>
#include <vector>

#include "relay/document/yaml_text.h"

namespace oxbow {
namespace relay {
namespace {

constexpr size_t kNone = std::string_view::npos;

// A line of the text: [start, end), without its line break.
struct Line {
  size_t start = 0;
  size_t end = 0;
  std::string_view text(std::string_view all) const {
    return all.substr(start, end - start);
  }
};

// The line that holds byte `offset` (lines end at LF, CRLF or a lone CR).
Line lineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Line line;
  const size_t lastBreak =
      offset == 0 ? kNone : text.find_last_of("\r\n", offset - 1);
  line.start = lastBreak == kNone ? 0 : lastBreak + 1;
  line.end = std::min(text.find_first_of("\r\n", line.start), text.size());
  return line;
}

// What a line says: without indentation, comment and trailing blanks.
std::string_view contentOf(std::string_view line) {
  size_t first = 0;
  while (first < line.size() && isBlank(line[first])) ++first;
  line.remove_prefix(first);
  line = line.substr(0, commentStart(line));
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

size_t indentOf(std::string_view line) {
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  return spaces;
}

// The nearest line before `line` that says something, if any.
bool previousContentLine(std::string_view text, const Line& line,
                         Line* previous) {
  Line at = line;
  while (at.start > 0) {
    at = lineAt(text, at.start - 1);
    if (!contentOf(at.text(text)).empty()) {
      *previous = at;
      return true;
    }
  }
  return false;
}

bool nextContentLine(std::string_view text, const Line& line, Line* next) {
  Line at = line;
  while (at.end < text.size()) {
    size_t start = at.end + 1;
    if (text[at.end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
    if (start >= text.size()) return false;
    at = lineAt(text, start);
    if (!contentOf(at.text(text)).empty()) {
      *next = at;
      return true;
    }
  }
  return false;
}

// "key: value" or "key:" (a line of a block map).
bool isKeyLine(std::string_view content) {
  if (content.empty() || content[0] == '-') return false;
  return content.back() == ':' || content.find(": ") != kNone;
}

// A line of a block map that lacks the ':' after its key, or the space
// after that ':'.
bool lacksColon(std::string_view content) {
  if (content.empty() || isKeyLine(content)) return false;
  if (std::string_view("-?:[{\"'|>&!*%#,]}").find(content[0]) != kNone) {
    return false;
  }
  return content != "---" && content != "...";
}

// The start of an unquoted "[v6]:port" in `line`, and its text, or npos.
size_t findUnquotedIpv6(std::string_view line, std::string* address) {
  char quote = '\0';
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == '#' && (i == 0 || isBlank(line[i - 1]))) return kNone;
    if (c != '[') continue;
    size_t j = i + 1;
    size_t colons = 0;
    while (j < line.size() &&
           (std::isxdigit(static_cast<unsigned char>(line[j])) ||
            line[j] == ':' || line[j] == '.')) {
      colons += line[j] == ':';
      ++j;
    }
    if (colons < 2 || line.compare(j, 2, "]:") != 0 || j + 2 >= line.size() ||
        !std::isdigit(static_cast<unsigned char>(line[j + 2]))) {
      continue;
    }
    size_t end = j + 2;
    while (end < line.size() &&
           std::isdigit(static_cast<unsigned char>(line[end]))) {
      ++end;
    }
    *address = std::string(line.substr(i, end - i));
    return i;
  }
  return kNone;
}

std::string quoteIpv6(const std::string& address) {
  return "quote an IPv6 address, or YAML reads its brackets: \"" + address +
         "\"";
}

// Whether a '[', '{' or quote at `i` of `line` starts a node (in block
// context): at the start, or after an indicator, a blank or a property.
bool startsNode(std::string_view line, size_t i) {
  while (i > 0 && isBlank(line[i - 1])) --i;
  return i == 0 || std::string_view(":-?,[{").find(line[i - 1]) != kNone;
}

// The opening bracket ('[' or '{', as `wanted` says) that is still open at
// byte `end`, the innermost one; npos when none is found.
size_t findUnclosed(std::string_view text, size_t end, char wanted) {
  std::vector<size_t> open;  // offsets of the open brackets
  end = std::min(end, text.size());
  size_t lineStart = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (isBreak(c)) {
      lineStart = i + 1;
    } else if (c == '#' && (i == lineStart || isBlank(text[i - 1]))) {
      // The comment, up to its line break.
      while (i + 1 < end && !isBreak(text[i + 1])) ++i;
    } else if ((c == '"' || c == '\'') &&
               (!open.empty() ||
                startsNode(text.substr(lineStart), i - lineStart))) {
      for (++i; i < end && text[i] != c; ++i) {
        if (c == '"' && text[i] == '\\') ++i;
        if (isBreak(text[i])) lineStart = i + 1;
      }
    } else if ((c == '[' || c == '{') &&
               (!open.empty() ||
                startsNode(text.substr(lineStart), i - lineStart))) {
      open.push_back(i);
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  for (size_t k = open.size(); k-- > 0;) {
    if (text[open[k]] == wanted) return open[k];
  }
  return kNone;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != kNone;
}

// The first tab of the indentation of `line`, or npos.
size_t indentingTab(std::string_view line) {
  for (size_t i = 0; i < line.size() && isBlank(line[i]); ++i) {
    if (line[i] == '\t') return i;
  }
  return kNone;
}

}  // namespace

SyntaxAdvice adviseOnSyntaxError(std::string_view text, size_t errorOffset,
                                 std::string_view message) {
  SyntaxAdvice advice;
  if (text.empty() || errorOffset > text.size()) return advice;
  // The error's line, and the one before it that says something.
  std::vector<Line> lines{lineAt(text, errorOffset)};
  Line previous;
  if (previousContentLine(text, lines[0], &previous)) lines.push_back(previous);
  // An IPv6 address whose brackets YAML read.
  std::string address;
  for (const Line& line : lines) {
    const size_t at = findUnquotedIpv6(line.text(text), &address);
    if (at != kNone) {
      advice.offset = line.start + at;
      advice.hint = quoteIpv6(address);
      return advice;
    }
  }
  if (contains(message, "end of quoted scalar not found")) {
    advice.hint = "this quote is not closed";
    return advice;
  }
  const bool mapFlow = contains(message, "end of map flow not found");
  if (mapFlow || contains(message, "end of sequence flow not found")) {
    const char bracket = mapFlow ? '{' : '[';
    advice.offset = findUnclosed(text, errorOffset, bracket);
    if (advice.offset != kNone) {
      advice.hint = std::string("this '") + bracket + "' is not closed";
    }
    return advice;
  }
  // A tab that indents the line, or the one before.
  for (const Line& line : lines) {
    const size_t tab = indentingTab(line.text(text));
    if (tab != kNone) {
      advice.offset = line.start + tab;
      advice.hint = "YAML indents with spaces only: replace this tab";
      return advice;
    }
  }
  // A line of a block map without its ':' (yaml-cpp finds out a line
  // later).
  for (const Line& line : lines) {
    const std::string_view content = contentOf(line.text(text));
    if (!lacksColon(content)) continue;
    // A neighbour at its indentation is a key of the same map.
    Line neighbour;
    const size_t indent = indentOf(line.text(text));
    const bool keyBefore = previousContentLine(text, line, &neighbour) &&
                           indentOf(neighbour.text(text)) == indent &&
                           isKeyLine(contentOf(neighbour.text(text)));
    const bool keyAfter = nextContentLine(text, line, &neighbour) &&
                          indentOf(neighbour.text(text)) == indent &&
                          isKeyLine(contentOf(neighbour.text(text)));
    if (!keyBefore && !keyAfter) continue;
    advice.offset = line.start + indent;
    advice.hint = missingColonHint(std::string(content));
    if (advice.hint.empty())
      advice.hint = "a key of a map needs a ':' after it";
    return advice;
  }
  return advice;
}

std::string unquotedIpv6Hint(const YamlNode& node) {
  if (node.type() == NodeType::Sequence && node.size() == 1) {
    return unquotedIpv6Hint(node.element(0));  // "[[v6]:port]"
  }
  if (node.type() != NodeType::Map || node.size() != 1) return "";
  const YamlNode key = node.key(0);
  std::string host;
  std::string port;
  if (key.type() != NodeType::Sequence || key.size() != 1 ||
      !key.element(0).getScalar(&host) || !node.value(0).getScalar(&port) ||
      host.find(':') == std::string::npos || port.empty()) {
    return "";
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return quoteIpv6("[" + host + "]:" + port);
}

std::string missingColonHint(const std::string& key) {
  const size_t space = key.find(' ');
  const size_t colon = key.find(':');
  size_t split;
  size_t valueStart;
  if (colon != std::string::npos && colon > 0 &&
      (space == std::string::npos || colon < space)) {
    split = colon;  // "name:value": no space after the ':'
    valueStart = colon + 1;
  } else if (space != std::string::npos && space > 0) {
    split = space;  // "name value": no ':'
    valueStart = key.find_first_not_of(' ', space);
  } else {
    return "";
  }
  if (valueStart == std::string::npos || valueStart >= key.size()) return "";
  return "a key ends in ': ' (a colon, then a space): write '" +
         key.substr(0, split) + ": " + key.substr(valueStart) + "'";
}

}  // namespace relay
}  // namespace oxbow
