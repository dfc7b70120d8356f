#include "tools/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace oxbow::relay::tool {

// How the tool names `path` in its lines.
std::string nameOf(const std::string& path) {
  return path == "-" ? "standard input" : "'" + path + "'";
}

// How check names the file in front of a place: the path, or "<stdin>".
std::string placeName(const std::string& path) {
  return path == "-" ? "<stdin>" : path;
}

// "FILE:LINE:COLUMN: ", or "FILE: " without a place.
std::string placePrefix(const std::string& file, const TextPosition& at) {
  if (at.line <= 0) return file + ": ";
  return file + ":" + std::to_string(at.line) + ":" +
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

// The display columns of `line`: tabs become spaces to the next multiple
// of 8, other control characters '?', a UTF-8 character one column.  Sets
// *caret to the column of byte `byteColumn` (the end when past it).
std::vector<std::string> displayCells(std::string_view line, size_t byteColumn,
                                      size_t* caret) {
  std::vector<std::string> cells;
  *caret = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool continuation = (c & 0xC0) == 0x80 && !cells.empty();
    if (i >= byteColumn && *caret == std::string::npos && !continuation) {
      *caret = cells.size();
    }
    if (continuation) {
      cells.back() += static_cast<char>(c);
    } else if (c == '\t') {
      do {
        cells.emplace_back(" ");
      } while (cells.size() % kTabWidth != 0);
    } else if (c < 0x20 || c == 0x7F) {
      cells.emplace_back("?");
    } else {
      cells.emplace_back(1, static_cast<char>(c));
    }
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

// What a read logged, for standard error: the warnings, each at its place
// with its source line; then the lines of a rejection at its place, with
// the source line, a caret and a hint (an accepted read's lines as they
// are).
std::string problemsText(const ReadResult& result) {
  const ReadReport& report = result.report;
  SourceLines lines(result.text);
  std::string out;
  for (const ReadReport::OverriddenKey& key : report.overriddenKeys) {
    out += placePrefix(result.file, key.overridden) +
           "warning: " + oxbow::relay::describeOverride(key) + "\n" +
           excerptFor(lines, key.overridden);
  }
  if (result.config) {
    for (const oxbow::LogRecord& record : result.records) {
      out += oxbow::formatLogRecord(record) + "\n";
    }
    return out;
  }
  const std::string prefix = placePrefix(result.file, report.position);
  for (const oxbow::LogRecord& record : result.records) {
    out += prefix + oxbow::formatLogRecord(record) + "\n";
  }
  out += excerptFor(lines, report.position);
  const std::string hint = oxbow::relay::hintFor(report);
  if (!hint.empty()) out += "      = hint: " + hint + "\n";
  return out;
}

namespace {

void printCounts(const std::string& path,
                 const RelayConfiguration::Counts& counts) {
  std::cout << (path == "-" ? "standard input" : path)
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

// The text form: warnings, then the rejection's lines at its place with
// the source line, a caret and a hint, on standard error; the summary of an
// accepted file on standard output.
void printText(const std::string& path, const ReadResult& result) {
  const ReadReport& report = result.report;
  std::string out = problemsText(result);
  if (!result.config) {
    out += "relay-config: " + nameOf(path) + " was rejected\n";
    out +=
        "relay-config: note: only the first fault is shown; fix it and "
        "check again\n";
  }
  if (result.config && result.status != kAccepted) {
    out += "relay-config: " + nameOf(path) + " has " +
           std::to_string(report.overriddenKeys.size()) +
           (report.overriddenKeys.size() == 1 ? " warning" : " warnings") +
           "; --strict fails it\n";
  }
  std::cerr << out << std::flush;
  if (result.config) printCounts(path, result.config->getCounts());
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
  const std::string hint = oxbow::relay::hintFor(report);
  for (size_t i = 0; i < result.records.size(); ++i) {
    const oxbow::LogRecord& record = result.records[i];
    const bool last = i + 1 == result.records.size();
    problems.push_back(
        result.config
            ? problem("info", record.channel, record.text, result.file, {}, "")
            : problem("error", record.channel, record.text, result.file,
                      report.position, last ? hint : ""));
  }
  out["problems"] = std::move(problems);
  // Texts from the file may hold bytes that are not UTF-8: replaced.
  std::cout << out.dump(2, ' ', false,
                        nlohmann::ordered_json::error_handler_t::replace)
            << std::endl;
}

}  // namespace oxbow::relay::tool
