// Logging: levels, channels, a replaceable sink.
//
// Levels: 0 debug (D), 1 info (I), 2 warning (W), 3 error (E), 4 fatal (F).
// A message is enabled when its level is at least its channel's threshold
// (the default threshold unless the channel has its own; default 1).  An
// enabled message goes to the sink as one LogRecord, newlines inside it
// included.  The default sink writes one line per message on stderr:
//   W relay_yaml yaml_config.cc:123] Key 'x' unknown in top-level.
// A terminating level (none by default) makes loggerMustBreak() true for
// messages at or above it; call sites then raise an assertion.
//
// Every call site follows one pattern, which the macros below spell out:
// isLoggerEnabled(); then logToLogger() followed by the loggerMustBreak()
// check (printf form), or a LoggingStream (stream form, no check).
//
// A ThreadLogCollector gathers what one thread logs meanwhile, for a caller
// that wants the lines of one call.
//
// Thread-safety: all functions may be called from any thread; the sink is
// called under the logger's lock, so a sink never runs twice at once and
// must not log itself.

#ifndef PLATFORM_COMMON_LOGGING_H_
#define PLATFORM_COMMON_LOGGING_H_

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/assertion.h"
#include "platform/common/export.h"

namespace oxbow {

// Reserved for per-caller filtering; every caller here passes nullptr.
class LoggingFilter;

struct LogRecord {
  int level;
  std::string channel;
  std::string file;      // the source path as the call site gave it
  std::string function;  // the caller's full signature text
  int line;
  std::string text;
};

using LogSink = std::function<void(const LogRecord&)>;

// The letter of a level: 'D', 'I', 'W', 'E', 'F', or '?' out of range.
OXBOW_EXPORT char levelLetter(int level);
// "W relay_yaml file.cc:12] text" (the file's base name only), no newline.
OXBOW_EXPORT std::string formatLogRecord(const LogRecord& record);

// Installs `sink` (an empty one restores the default); returns the previous.
OXBOW_EXPORT LogSink setLogSink(LogSink sink);

// Collects the records logged on the thread that made it, for as long as it
// lives, whatever the thresholds say: the lines of one call, without a
// process-wide sink.  They still reach the sink as the thresholds allow,
// unless the collector diverts them.  Collectors on one thread nest: each
// gets every record, and one that diverts keeps it from the sink.
// Thread-safety: made, read and destroyed on one thread; other threads'
// records pass it by.
class OXBOW_EXPORT ThreadLogCollector {
 public:
  enum class Mode { kPassOn, kDivert };
  explicit ThreadLogCollector(Mode mode = Mode::kPassOn);
  ~ThreadLogCollector();
  ThreadLogCollector(const ThreadLogCollector&) = delete;
  ThreadLogCollector& operator=(const ThreadLogCollector&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }

  // Hands a record to the thread's collectors; true when one diverts it.
  // For the logger only.
  static bool collect(const LogRecord& record);
  // Whether the calling thread has a collector.
  static bool active();

 private:
  ThreadLogCollector* const outer_;
  const bool divert_;
  std::vector<LogRecord> records_;
};
OXBOW_EXPORT void setDefaultLogThreshold(int level);
OXBOW_EXPORT void setLogThreshold(const std::string& channel, int level);
// Forgets every per-channel threshold and the terminating level; the default
// threshold goes back to 1.
OXBOW_EXPORT void resetLogThresholds();
// Messages at or above `level` terminate; nullopt: none do (the default).
OXBOW_EXPORT void setTerminatingLogLevel(std::optional<int> level);

OXBOW_EXPORT bool isLoggerEnabled(int level, const char* channel);
OXBOW_EXPORT bool loggerMustBreak(int level, const char* channel);

// Formats and emits one message.  `site` is the call site's own static int,
// initialised to -1; the logger may keep per-site state in it.
OXBOW_EXPORT void logToLogger(const LoggingFilter* filter, int level,
                              const char* channel, const char* file,
                              const char* function, int line, int* site,
                              const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// Collects the text of one message; the destructor emits it.
class OXBOW_EXPORT LoggingStream {
 public:
  LoggingStream(const LoggingFilter* filter, int level, const char* channel,
                const char* file, const char* function, int line, int* site);
  ~LoggingStream();
  LoggingStream(const LoggingStream&) = delete;
  LoggingStream& operator=(const LoggingStream&) = delete;

  std::ostream& stream() { return text_; }

 private:
  int level_;
  const char* channel_;
  const char* file_;
  const char* function_;
  int line_;
  std::ostringstream text_;
};

}  // namespace oxbow

// printf form: OXBOW_LOG(2, "relay_yaml", "Key '%s' unknown.", key.c_str());
#define OXBOW_LOG(level, channel, ...)                                     \
  do {                                                                     \
    if (::oxbow::isLoggerEnabled((level), (channel))) {                    \
      static int oxbow_log_site = -1;                                      \
      ::oxbow::logToLogger(nullptr, (level), (channel), __FILE__,          \
                           __PRETTY_FUNCTION__, __LINE__, &oxbow_log_site, \
                           __VA_ARGS__);                                   \
      if (::oxbow::loggerMustBreak((level), (channel)) &&                  \
          ::oxbow::handleAssertion(                                        \
              __FILE__, __LINE__, __PRETTY_FUNCTION__,                     \
              "Assertion failed: Reached terminating log level. "          \
              "Terminating\n")) {                                          \
        std::raise(SIGTRAP);                                               \
      }                                                                    \
    }                                                                      \
  } while (0)

// stream form: OXBOW_LOG_STREAM(2, "relay_yaml") << "Empty configuration!";
#define OXBOW_LOG_STREAM(level, channel)                          \
  if (!::oxbow::isLoggerEnabled((level), (channel))) {            \
  } else                                                          \
    ::oxbow::LoggingStream(nullptr, (level), (channel), __FILE__, \
                           __PRETTY_FUNCTION__, __LINE__,         \
                           [] {                                   \
                             static int oxbow_log_site = -1;      \
                             return &oxbow_log_site;              \
                           }())                                   \
        .stream()

#endif  // PLATFORM_COMMON_LOGGING_H_
