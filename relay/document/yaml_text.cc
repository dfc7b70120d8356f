// The reader's input text: loading it, its lines, and the bits of YAML
// syntax that both parsers' readings look at.

#include "relay/document/yaml_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace oxbow {
namespace relay {

YAML::Mark makeMark(size_t pos, size_t line, size_t column) {
  YAML::Mark mark;
  mark.pos = static_cast<int>(pos);
  mark.line = static_cast<int>(line);
  mark.column = static_cast<int>(column);
  return mark;
}

namespace {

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

}  // namespace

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
  size_t line = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    const bool lf = text[i] == '\n';
    const bool loneCr =
        text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
    if (lf || loneCr) {
      ++line;
      lineStart = i + 1;
    }
  }
  return makeMark(offset, line, offset - lineStart);
}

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

// Where the comment of `line` starts (a '#' at its start or after a blank,
// outside quotes as far as the line shows them), or npos.
size_t commentStart(std::string_view line) {
  char quote = '\0';
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || isBlank(line[i - 1]))) {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t emptyNodePlace(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  if (pos < text.size() && (text[pos] == '&' || text[pos] == '!')) return pos;
  size_t end = pos;  // of what is left to look at
  // A comment runs to the end of its line, so none stands before a token on
  // the token's own line: the indicator is found without reading that line
  // again (many empty nodes on one long line stay linear).
  const bool atToken = pos < text.size() && !isBlank(text[pos]) &&
                       !isBreak(text[pos]) && text[pos] != '#';
  bool crossedBreak = false;
  while (true) {
    while (end > 0 && (isBlank(text[end - 1]) || isBreak(text[end - 1]))) {
      crossedBreak = crossedBreak || isBreak(text[end - 1]);
      --end;
    }
    if (end == 0) return pos;
    if (atToken && !crossedBreak) return end - 1;
    const size_t lastBreak = text.find_last_of("\r\n", end - 1);
    const size_t lineStart =
        lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
    const size_t comment =
        commentStart(text.substr(lineStart, end - lineStart));
    if (comment == std::string_view::npos) return end - 1;
    end = lineStart + comment;
  }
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

}  // namespace relay
}  // namespace oxbow
