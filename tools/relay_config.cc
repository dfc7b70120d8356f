// relay-config: check a relay node's configuration file, print its status,
// or serve its management pages.
//
//   relay-config check FILE    parse against a dry-run connection manager
//                              (nothing is bound) and summarise; a
//                              rejection is shown at its place in FILE,
//                              with a hint where one helps, and keys that
//                              a map repeats are warned about
//     --strict                 warnings make the exit status 1
//     --format json            one JSON object on standard output instead
//   relay-config status FILE   bring it up, print the status document
//   relay-config serve FILE    bring it up and serve until SIGINT/SIGTERM;
//                              SIGHUP reads FILE again and reloads it
//
// FILE "-" reads standard input.  Exit status: 0 accepted, 1 rejected, 2 for
// a usage error or an unreadable file.  Log lines go to standard error, one
// per message, each naming its channel; those of a rejection are shown at
// its place, FILE:LINE:COLUMN, with the source line and a hint.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

#ifndef RELAY_CONFIG_VERSION
#define RELAY_CONFIG_VERSION "unknown"
#endif

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::ConnectionManagerPtr;
using oxbow::relay::ReadReport;
using oxbow::relay::RelayConfiguration;
using oxbow::relay::RelayConfigurationConstPtr;
using oxbow::relay::ReloadSummary;
using oxbow::relay::TextPosition;

constexpr int kAccepted = 0;
constexpr int kRejected = 1;
constexpr int kUsageError = 2;

// How the tool names `path` in its lines.
std::string nameOf(const std::string& path) {
  return path == "-" ? "standard input" : "'" + path + "'";
}

// Reads all of `path` ("-": standard input) into *text; false with a reason
// in *error.
bool readInput(const std::string& path, std::string* text, std::string* error) {
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text->append(buffer, n);
  }
  bool failed = std::ferror(file) != 0;
  int readErrno = errno;
  if (file != stdin) std::fclose(file);
  if (failed) *error = std::strerror(readErrno);
  return !failed;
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

// The widest source line shown; a longer one is cut around the column.
constexpr size_t kMaxExcerptWidth = 100;
// Of a cut line, how many columns are shown before the caret.
constexpr size_t kExcerptLead = 40;
constexpr size_t kTabWidth = 8;
// Of a line longer than this many bytes, only as many around the column
// are looked at (then cut as above), so a huge line costs little.
constexpr size_t kMaxExcerptBytes = 1024;

// The lines of a file's text as check shows them: lines end at LF (a CR
// before it is dropped), and a UTF-8 byte order mark at the start is not
// counted, as the reader counts them.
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
    size_t end = std::min(text_.find('\n', start), text_.size());
    if (end > start && text_[end - 1] == '\r') --end;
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
    for (size_t i = text_.find('\n'); i != std::string_view::npos;
         i = text_.find('\n', i + 1)) {
      if (i + 1 < text_.size()) starts_.push_back(i + 1);
    }
  }

  std::string_view text_;
  std::vector<size_t> starts_;
  bool indexed_ = false;
};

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
  const std::thread::id reader = std::this_thread::get_id();
  oxbow::LogSink previous =
      oxbow::setLogSink([records, reader](const oxbow::LogRecord& record) {
        if (std::this_thread::get_id() == reader) {
          records->push_back(record);
        } else {
          std::cerr << oxbow::formatLogRecord(record) << std::endl;
        }
      });
  auto result = read();
  oxbow::setLogSink(previous);
  return result;
}

// Reads the text on a dry-run manager.
void checkText(ReadResult* result, bool strict) {
  result->config = readCollectingLog(&result->records, [result] {
    return oxbow::relay::parseRelayConfiguration(
        ConnectionManager::createDryRun(), result->text, &result->report);
  });
  if (!result->config) {
    result->status = kRejected;
  } else if (strict && !result->report.overriddenKeys.empty()) {
    result->status = kRejected;
  }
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

// Reads `path` for a read; false after the tool's line when it cannot.
bool readFile(const std::string& path, ReadResult* result) {
  result->file = placeName(path);
  std::string error;
  if (readInput(path, &result->text, &error)) return true;
  std::cerr << "relay-config: cannot read " << nameOf(path) << ": " << error
            << std::endl;
  return false;
}

int runCheck(const std::string& path, bool strict, bool json) {
  ReadResult result;
  if (!readFile(path, &result)) return kUsageError;
  checkText(&result, strict);
  if (json) {
    printJson(result);
  } else {
    printText(path, result);
  }
  return result.status;
}

// Brings `path` up on `manager`; empty when the file is unreadable
// (message given, *status = 2) or the document was rejected (*status = 1,
// shown at its place as check shows it).
RelayConfigurationConstPtr load(const std::string& path,
                                const ConnectionManagerPtr& manager,
                                int* status) {
  ReadResult result;
  if (!readFile(path, &result)) {
    *status = kUsageError;
    return nullptr;
  }
  result.config = readCollectingLog(&result.records, [&result, &manager] {
    return oxbow::relay::parseRelayConfiguration(manager, result.text,
                                                 &result.report);
  });
  std::cerr << problemsText(result);
  if (!result.config) {
    std::cerr << "relay-config: " << nameOf(path) << " was rejected"
              << std::endl;
    *status = kRejected;
  }
  return result.config;
}

int runStatus(const std::string& path) {
  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::create(), &status);
  if (!config) return status;
  std::string document;
  bool ok = config->yamlStatus(&document);
  std::cout << document << std::endl;
  if (!ok) {
    std::cerr << "relay-config: the status document is incomplete" << std::endl;
    return kRejected;
  }
  return kAccepted;
}

// Reads `path` again and reloads *config from it, saying how it went.  A
// rejected or unreadable file keeps the running configuration.
void reload(const std::string& path, RelayConfigurationConstPtr* config) {
  const auto start = std::chrono::steady_clock::now();
  ReadResult result;
  result.file = placeName(path);
  std::string error;
  if (path == "-") {
    error = "standard input cannot be read again";
  } else if (!readInput(path, &result.text, &error)) {
    error = "cannot read " + nameOf(path) + ": " + error;
  }
  ReloadSummary summary;
  if (error.empty()) {
    result.config = readCollectingLog(&result.records, [&] {
      return oxbow::relay::reloadRelayConfiguration(*config, result.text,
                                                    &summary, &result.report);
    });
    std::cerr << problemsText(result);
    if (!result.config) error = nameOf(path) + " was rejected";
  }
  const RelayConfigurationConstPtr& next = result.config;
  if (!next) {
    std::cerr << "relay-config: " << error
              << "; the running configuration is kept" << std::endl;
    return;
  }
  *config = next;  // the retired one goes, releasing nothing it shared
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof(milliseconds), "%.1f", took.count());
  std::cout << "relay-config: reloaded " << nameOf(path) << " in "
            << milliseconds << " ms: " << summary.added << " added, "
            << summary.changed << " changed, " << summary.removed
            << " removed, " << summary.unchanged << " unchanged\n";
  for (const oxbow::SocketAddress& address : summary.newManagementInterfaces) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
}

// Each management server keeps up to 1,024 connections, which the usual soft
// limit of 1,024 descriptors cannot hold: like most servers, serve raises
// its soft limit to the hard one (the servers poll with epoll, which has no
// limit of its own).
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Serves until SIGINT or SIGTERM, reloading on SIGHUP.  The signals are
// blocked before any thread starts, so every thread inherits the mask and
// only sigwait sees them.
int runServe(const std::string& path) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raiseOpenFileLimit();

  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::create(), &status);
  if (!config) return status;
  std::vector<oxbow::SocketAddress> addresses =
      config->getManagementInterfaceAddresses();
  for (const oxbow::SocketAddress& address : addresses) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
  if (addresses.empty()) {
    std::cerr << "relay-config: the configuration has no management "
                 "interface; running until SIGINT or SIGTERM"
              << std::endl;
  }
  int received = SIGHUP;
  while (received == SIGHUP) {
    if (sigwait(&signals, &received) != 0) break;
    if (received == SIGHUP) reload(path, &config);
  }
  config.reset();  // tears down before exit
  return kAccepted;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Check, inspect or serve a relay node's configuration file.",
               "relay-config"};
  app.set_version_flag("--version",
                       std::string("relay-config ") + RELAY_CONFIG_VERSION);
  app.require_subcommand(1);
  std::string path;
  const char* fileHelp = "configuration file (\"-\" reads standard input)";
  CLI::App* check = app.add_subcommand(
      "check", "Parse FILE without binding anything; exit 0 if accepted");
  check->add_option("FILE", path, fileHelp)->required();
  bool strict = false;
  check->add_flag("--strict", strict,
                  "Exit 1 on warnings too (a key repeated in one map)");
  std::string format = "text";
  check
      ->add_option("--format", format,
                   "text (default): compiler-style lines on standard error; "
                   "json: one object on standard output")
      ->check(CLI::IsMember({"text", "json"}));
  CLI::App* status = app.add_subcommand(
      "status", "Bring FILE up, print its status document and tear it down");
  status->add_option("FILE", path, fileHelp)->required();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Bring FILE up and serve its management interfaces until "
      "SIGINT or SIGTERM; SIGHUP reloads FILE");
  serve->add_option("FILE", path, fileHelp)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);  // prints help, version or the error
    return code == 0 ? 0 : kUsageError;
  }
  if (check->parsed()) return runCheck(path, strict, format == "json");
  if (status->parsed()) return runStatus(path);
  return runServe(path);
}
