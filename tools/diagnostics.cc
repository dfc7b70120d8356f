#include "tools/diagnostics.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"

namespace oxbow::relay::tool {

// How the tool names `path` in its lines.
std::string nameOf(const std::string& path) {
  return path == "-" ? "standard input"
                     : "'" + oxbow::printableText(path) + "'";
}

// How check names the file in front of a place: the path, or "<stdin>".
std::string placeName(const std::string& path) {
  return path == "-" ? "<stdin>" : path;
}

// "FILE:LINE:COLUMN: ", or "FILE: " without a place.
std::string placePrefix(const std::string& file, const TextPosition& at) {
  const std::string shown = oxbow::printableText(file);
  if (at.line <= 0) return shown + ": ";
  return shown + ":" + std::to_string(at.line) + ":" +
         std::to_string(at.column) + ": ";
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

size_t warningCount(const ReadReport& report) {
  return report.overriddenKeys.size() + report.moreOverriddenKeys;
}

// The line that stands for the overridden keys not listed.
std::string moreOverriddenKeys(const ReadReport& report) {
  return "and " + std::to_string(report.moreOverriddenKeys) +
         " more overridden " +
         (report.moreOverriddenKeys == 1 ? "key" : "keys");
}

// A log line's text as shown after a place: without the "yaml-cpp: error
// at line L, column C: " that the place says already.
std::string withoutParserPlace(const std::string& text) {
  static const char kPrefix[] = "yaml-cpp: error at line ";
  const size_t at = text.find(kPrefix);
  if (at == std::string::npos) return text;
  int line = 0;
  int column = 0;
  int length = 0;
  if (std::sscanf(text.c_str() + at + sizeof(kPrefix) - 1, "%d, column %d: %n",
                  &line, &column, &length) < 2 ||
      length == 0) {
    return text;
  }
  return text.substr(0, at) + text.substr(at + sizeof(kPrefix) - 1 + length);
}

namespace {

// A log line as shown after a place, safe for a terminal.
std::string shownLine(const oxbow::LogRecord& record, bool placed) {
  oxbow::LogRecord shown = record;
  shown.text = oxbow::printableText(
      placed ? withoutParserPlace(record.text) : record.text, true);
  return oxbow::formatLogRecord(shown);
}

// One fault: its lines at its place, the source line and caret, then where
// an alias's node is defined, a note and a hint.
std::string faultText(const std::string& file, SourceLines& lines,
                      const ReadReport::Problem& problem) {
  const std::string prefix = placePrefix(file, problem.position);
  std::string out;
  for (const oxbow::LogRecord& line : problem.lines) {
    out += prefix + shownLine(line, true) + "\n";
  }
  if (problem.lines.empty()) out += prefix + "rejected here\n";
  out += excerptFor(lines, problem.position);
  if (problem.definedAt.line > 0) {
    out += "      = note: defined at " +
           std::to_string(problem.definedAt.line) + ":" +
           std::to_string(problem.definedAt.column) + "\n";
  }
  if (!problem.note.empty()) {
    out += "      = note: " + oxbow::printableText(problem.note) + "\n";
  }
  if (!problem.hint.empty()) {
    out += "      = hint: " + oxbow::printableText(problem.hint) + "\n";
  }
  return out;
}

}  // namespace

std::string moreFaults(const ReadReport& report) {
  return "and " + std::to_string(report.moreProblems) + " more " +
         (report.moreProblems == 1 ? "fault" : "faults");
}

// What a read logged, for standard error: the warnings, each at its place
// with its source line; then each fault at its place, with its lines, the
// source line, a caret, a note and a hint (an accepted read's lines as
// they are).
std::string problemsText(const ReadResult& result) {
  const ReadReport& report = result.report;
  SourceLines lines(result.text);
  std::string out;
  for (const ReadReport::OverriddenKey& key : report.overriddenKeys) {
    out += placePrefix(result.file, key.overridden) + "warning: " +
           oxbow::printableText(oxbow::relay::describeOverride(key)) + "\n" +
           excerptFor(lines, key.overridden);
  }
  if (report.moreOverriddenKeys > 0) {
    out += placePrefix(result.file, {}) +
           "warning: " + moreOverriddenKeys(report) + "\n";
  }
  if (result.config) {
    for (const oxbow::LogRecord& record : result.records) {
      out += shownLine(record, false) + "\n";
    }
    return out;
  }
  if (report.problems.empty()) {
    // A rejection outside the file (a reload that could not run).
    const std::string prefix = placePrefix(result.file, report.position);
    for (const oxbow::LogRecord& record : result.records) {
      out += prefix + shownLine(record, false) + "\n";
    }
    return out;
  }
  for (const ReadReport::Problem& problem : report.problems) {
    out += faultText(result.file, lines, problem);
  }
  if (report.moreProblems > 0) {
    out += placePrefix(result.file, {}) + moreFaults(report) + "\n";
  }
  return out;
}

namespace {

void printCounts(const std::string& path,
                 const RelayConfiguration::Counts& counts) {
  std::cout << (path == "-" ? "standard input" : oxbow::printableText(path))
            << ": accepted; it would set up:\n"
            << "  relay ports:           " << counts.relayPorts << "\n"
            << "  tcp targets:           " << counts.tcpTargets << "\n"
            << "  udp targets:           " << counts.udpTargets << "\n"
            << "  thru targets:          " << counts.thruTargets << "\n"
            << "  tcp forwards:          " << counts.tcpForwards << "\n"
            << "  udp forwards:          " << counts.udpForwards << "\n"
            << "  management interfaces: " << counts.managementInterfaces
            << std::endl;
}

}  // namespace

void checkText(ReadResult* result, bool strict) {
  result->config = readCollectingLog(&result->records, [result] {
    return oxbow::relay::checkRelayConfiguration(
        ConnectionManager::createDryRun(), result->text, &result->report);
  });
  if (!result->config) {
    result->status = kRejected;
  } else if (strict && warningCount(result->report) > 0) {
    result->status = kRejected;
  }
}

std::string strictFailure(const std::string& name, size_t warnings) {
  return name + " has " + std::to_string(warnings) +
         (warnings == 1 ? " warning" : " warnings") + "; --strict fails it";
}

// The text form: warnings, then the rejection's lines at its place with
// the source line, a caret and a hint, on standard error; with `summary`,
// what an accepted file would set up on standard output.
void printText(const std::string& path, const ReadResult& result,
               bool summary) {
  const ReadReport& report = result.report;
  std::string out = problemsText(result);
  if (!result.config) {
    out += "relay-config: " + nameOf(path) + " was rejected\n";
  }
  if (result.config && result.status != kAccepted) {
    out +=
        "relay-config: " + strictFailure(nameOf(path), warningCount(report)) +
        "\n";
  }
  std::cerr << out << std::flush;
  if (summary && result.config) {
    printCounts(path, result.config->getCounts());
  }
}

namespace {

// One problem of the JSON form.
nlohmann::ordered_json problem(const char* severity, const std::string& channel,
                               const std::string& message,
                               const std::string& file, const TextPosition& at,
                               const std::string& hint) {
  nlohmann::ordered_json out;
  out["severity"] = severity;
  out["channel"] = channel;
  out["message"] = message;
  out["file"] = file;
  out["line"] = at.line > 0 ? nlohmann::ordered_json(at.line) : nullptr;
  out["column"] = at.line > 0 ? nlohmann::ordered_json(at.column) : nullptr;
  out["hint"] =
      hint.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(hint);
  out["note"] = nullptr;
  out["defined_at"] = nullptr;
  return out;
}

}  // namespace

// The JSON form on standard output (README.md gives the schema).
void printJson(const ReadResult& result) {
  const ReadReport& report = result.report;
  nlohmann::ordered_json out;
  out["file"] = result.file;
  out["verdict"] = result.config ? "accepted" : "rejected";
  out["exit_status"] = result.status;
  out["fault"] =
      report.fault == ReadReport::Fault::kNone
          ? nlohmann::ordered_json()
          : nlohmann::ordered_json(oxbow::relay::faultName(report.fault));
  if (result.config) {
    const RelayConfiguration::Counts counts = result.config->getCounts();
    out["counts"] = {{"relay_ports", counts.relayPorts},
                     {"tcp_targets", counts.tcpTargets},
                     {"udp_targets", counts.udpTargets},
                     {"thru_targets", counts.thruTargets},
                     {"tcp_forwards", counts.tcpForwards},
                     {"udp_forwards", counts.udpForwards},
                     {"management_interfaces", counts.managementInterfaces}};
  } else {
    out["counts"] = nullptr;
  }
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const ReadReport::OverriddenKey& key : report.overriddenKeys) {
    problems.push_back(problem("warning", "relay_yaml",
                               oxbow::relay::describeOverride(key), result.file,
                               key.overridden, ""));
  }
  if (report.moreOverriddenKeys > 0) {
    problems.push_back(problem("warning", "relay_yaml",
                               moreOverriddenKeys(report), result.file, {},
                               ""));
  }
  if (result.config || report.problems.empty()) {
    for (const oxbow::LogRecord& record : result.records) {
      problems.push_back(problem(
          result.config ? "info" : "error", record.channel, record.text,
          result.file, result.config ? TextPosition() : report.position, ""));
    }
  }
  for (const ReadReport::Problem& fault : report.problems) {
    const size_t count = std::max<size_t>(fault.lines.size(), 1);
    for (size_t i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      nlohmann::ordered_json line = problem(
          "error",
          i < fault.lines.size() ? fault.lines[i].channel : "relay_yaml",
          i < fault.lines.size() ? withoutParserPlace(fault.lines[i].text) : "",
          result.file, fault.position, last ? fault.hint : "");
      if (last && !fault.note.empty()) line["note"] = fault.note;
      if (last && fault.definedAt.line > 0) {
        line["defined_at"] = {{"line", fault.definedAt.line},
                              {"column", fault.definedAt.column}};
      }
      problems.push_back(std::move(line));
    }
  }
  out["problems"] = std::move(problems);
  out["more_faults"] = report.moreProblems;
  // Texts from the file may hold bytes that are not UTF-8: replaced.
  std::cout << out.dump(2, ' ', false,
                        nlohmann::ordered_json::error_handler_t::replace)
            << std::endl;
}

}  // namespace oxbow::relay::tool
