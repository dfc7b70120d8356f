// How relay-config shows what a read found: the place of a rejection in the
// file with its source line, a caret and a hint, the warnings, the summary of
// an accepted file, and the JSON form of the same.  Used by the tool's
// commands on the tool's one thread.
#ifndef RELAY_TOOLS_DIAGNOSTICS_H_
#define RELAY_TOOLS_DIAGNOSTICS_H_

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/logging.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace oxbow::relay::tool {

constexpr int kAccepted = 0;
constexpr int kRejected = 1;
constexpr int kUsageError = 2;

// How the tool names `path` in its lines, escaped for a terminal.
std::string nameOf(const std::string& path);

// How check names the file in front of a place: the path, or "<stdin>"
// (placePrefix escapes it for a terminal; JSON carries it as it is).
std::string placeName(const std::string& path);

// "FILE:LINE:COLUMN: ", or "FILE: " without a place.
std::string placePrefix(const std::string& file, const TextPosition& at);

// The lines of a file's text as check shows them: lines end at LF, CRLF or
// a CR alone, and a UTF-8 byte order mark at the start is not counted, as
// the reader counts them.
class SourceLines {
 public:
  explicit SourceLines(const std::string& text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }

  // Line `line` (from 1); false when the text has no such line or is not
  // shown as it was read (UTF-16 or UTF-32, which the reader converts).
  bool line(int line, std::string_view* out) {
    if (!indexed_) index();
    if (line <= 0 || static_cast<size_t>(line) > starts_.size()) return false;
    const size_t start = starts_[line - 1];
    const size_t end =
        std::min(text_.find_first_of("\r\n", start), text_.size());
    *out = text_.substr(start, end - start);
    return true;
  }

 private:
  // Notes where every line starts; none when the text holds a NUL (UTF-16
  // or UTF-32: its lines are not the reader's).
  void index() {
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

  std::string_view text_;
  std::vector<size_t> starts_;
  bool indexed_ = false;
};

// The two lines under a message: the source line of `at` and a caret under
// its column (in bytes, from 1); tabs expand to multiples of 8, other
// control characters show as '?', and a line wider than 100 columns is cut
// around the column, "..." where it was cut.
std::string excerpt(std::string_view line, const TextPosition& at);

// The source line and caret for `at`, or "" when the place is unknown or
// its line is not shown.
std::string excerptFor(SourceLines& lines, const TextPosition& at);

// What a read found: the verdict, the reader's report, and the log records
// of the read (those of a rejection are its lines).
struct ReadResult {
  std::string file;  // as named in front of a place
  std::string text;
  RelayConfigurationConstPtr config;
  ReadReport report;
  std::vector<oxbow::LogRecord> records;
  int status = kAccepted;
};

// Runs `read` with the lines that this thread logs collected in *records
// instead of printed; lines of other threads (a running node's management
// servers) are printed as usual.
template <typename Read>
auto readCollectingLog(std::vector<oxbow::LogRecord>* records, Read read) {
  oxbow::ThreadLogCollector collector(oxbow::ThreadLogCollector::Mode::kDivert);
  auto result = read();
  *records = collector.records();
  return result;
}

// Reads result->text on a dry-run manager (nothing bound, nothing
// registered): the verdict in result->status, kRejected also for a
// warning when `strict`.
void checkText(ReadResult* result, bool strict);

// "NAME has N warnings; --strict fails it", NAME as the tool's lines name
// the text ("'relay.yaml'").
std::string strictFailure(const std::string& name, size_t warnings);

// The warnings of a report: the overridden keys, listed or not.
size_t warningCount(const ReadReport& report);
// "and N more overridden keys", for those a report does not list.
std::string moreOverriddenKeys(const ReadReport& report);

// A log line's text without the "yaml-cpp: error at line L, column C: "
// that a place in front of it says already.
std::string withoutParserPlace(const std::string& text);
// "and N more faults", for those a report does not list.
std::string moreFaults(const ReadReport& report);

// What a read logged, for standard error: the warnings, each at its place
// with its source line; then the lines of a rejection at its place, with
// the source line, a caret and a hint (an accepted read's lines as they
// are).
std::string problemsText(const ReadResult& result);

// The text form of check: warnings, then the rejection's lines at its place
// with the source line, a caret and a hint (each fault of a check), on
// standard error; with
// `summary`, what an accepted file would set up on standard output.
void printText(const std::string& path, const ReadResult& result, bool summary);

// The JSON form of check on standard output (README.md gives the schema).
void printJson(const ReadResult& result);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_DIAGNOSTICS_H_
