// The logger: thresholds, the terminating level and the sink, all under one
// mutex.

#include "platform/common/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "platform/common/mutex.h"
#include "platform/common/strings.h"

namespace oxbow {
namespace {

// Level 1 is info, so a fresh logger lets info, warning, error and fatal through and drops debug;
// resetLogThresholds() returns the default to this value.
constexpr int kDefaultThreshold = 1;

// Every setting the logger reads; each function below takes the mutex before touching any field.
struct LoggerState {
  Mutex mutex;
  LogSink sink GUARDED_BY(mutex);  // empty: the stderr sink
  int defaultThreshold GUARDED_BY(mutex) = kDefaultThreshold;
  // The transparent std::less<> lets thresholdLocked() look a channel up by string_view without
  // building a std::string.
  std::map<std::string, int, std::less<>> thresholds GUARDED_BY(mutex);
  // Unset means loggerMustBreak() is false for every level.
  std::optional<int> terminatingLevel GUARDED_BY(mutex);
};

// Never destroyed, so that logging from static destructors stays safe.
LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

// A null channel is looked up as the empty channel, so it gets a threshold set for "" or else the
// default.
const char* orEmpty(const char* text) { return text ? text : ""; }

void writeToStderr(const LogRecord& record) {
  // The newline is appended first so the whole line goes out in a single fwrite call.
  std::string line = formatLogRecord(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int thresholdLocked(const LoggerState& s, const char* channel)
    REQUIRES(s.mutex) {
  // A channel's own entry wins over the default even after setDefaultLogThreshold() changes it
  // later.
  auto it = s.thresholds.find(std::string_view(orEmpty(channel)));
  return it == s.thresholds.end() ? s.defaultThreshold : it->second;
}

// The innermost collector of this thread, or null.
thread_local ThreadLogCollector* innermostCollector = nullptr;

// To the thread's collectors, then to the sink if none diverts it and the
// thresholds let it through (a collector lets every record be made).
void emit(LogRecord record) {
  // Collectors see the record before the lock and the threshold check, so they get records the
  // sink would drop; a diverted record stops here.
  if (ThreadLogCollector::collect(record)) return;
  LoggerState& s = state();
  // The lock stays held across the sink call, which serialises sinks and stderr writes between
  // threads.
  MutexLock lock(&s.mutex);
  // Checked again because isLoggerEnabled() answers true whenever a collector is active, so a
  // record made only for collectors must still pass its threshold here.
  if (record.level < thresholdLocked(s, record.channel.c_str())) return;
  if (s.sink) {
    s.sink(record);
  } else {
    writeToStderr(record);
  }
}

LogRecord makeRecord(int level, const char* channel, const char* file,
                     const char* function, int line, std::string text) {
  return LogRecord{level, orEmpty(channel), orEmpty(file), orEmpty(function),
                   line,  std::move(text)};
}

}  // namespace

char levelLetter(int level) {
  static const char kLetters[] = "DIWEF";
  // Out-of-range levels, such as 9 or -1, print as '?' instead of reading past the table.
  return level >= 0 && level <= 4 ? kLetters[level] : '?';
}

std::string formatLogRecord(const LogRecord& record) {
  const std::string& file = record.file;
  size_t slash = file.find_last_of('/');
  // "/src/relay/yaml_config.cc" becomes "yaml_config.cc"; "dir/" becomes the empty string.
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string out;
  // The 16 extra bytes cover the level letter, the two spaces, the colon, "] " and the line
  // number's digits.
  out.reserve(record.channel.size() + base.size() + record.text.size() + 16);
  out.push_back(levelLetter(record.level));
  out += ' ';
  out += record.channel;
  out += ' ';
  out += base;
  out += ':';
  out += std::to_string(record.line);
  out += "] ";
  out += record.text;
  return out;
}

LogSink setLogSink(LogSink sink) {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  LogSink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

void setDefaultLogThreshold(int level) {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  s.defaultThreshold = level;
}

void setLogThreshold(const std::string& channel, int level) {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  s.thresholds[channel] = level;
}

void resetLogThresholds() {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  s.thresholds.clear();
  s.defaultThreshold = kDefaultThreshold;
  s.terminatingLevel.reset();
}

void setTerminatingLogLevel(std::optional<int> level) {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  s.terminatingLevel = level;
}

ThreadLogCollector::ThreadLogCollector(Mode mode)
    : outer_(innermostCollector), divert_(mode == Mode::kDivert) {
  // Collectors form a per-thread stack through outer_; the destructor pops it, so scoped
  // collectors must end in reverse order of creation.
  innermostCollector = this;
}

ThreadLogCollector::~ThreadLogCollector() { innermostCollector = outer_; }

bool ThreadLogCollector::collect(const LogRecord& record) {
  bool diverted = false;
  // The walk goes from innermost to outermost and gives each collector its own copy; one diverting
  // collector is enough to keep the record from the sink.
  for (ThreadLogCollector* c = innermostCollector; c != nullptr;
       c = c->outer_) {
    c->records_.push_back(record);
    diverted = diverted || c->divert_;
  }
  return diverted;
}

bool ThreadLogCollector::active() { return innermostCollector != nullptr; }

bool isLoggerEnabled(int level, const char* channel) {
  // With a collector active, every message is built so the collectors can see it; emit() still
  // applies the threshold for the sink.
  if (ThreadLogCollector::active()) return true;
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  return level >= thresholdLocked(s, channel);
}

bool loggerMustBreak(int level, const char* channel) {
  LoggerState& s = state();
  MutexLock lock(&s.mutex);
  return s.terminatingLevel && level >= *s.terminatingLevel;
}

void logToLogger(const LoggingFilter* filter, int level, const char* channel,
                 const char* file, const char* function, int line, int* site,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is fully formatted before emit(), so the lock is never held during formatting.
  std::string text = stringPrintfV(format, args);
  va_end(args);
  emit(makeRecord(level, channel, file, function, line, std::move(text)));
}

LoggingStream::LoggingStream(const LoggingFilter* filter, int level,
                             const char* channel, const char* file,
                             const char* function, int line, int* site)
    : level_(level),
      channel_(channel),
      file_(file),
      function_(function),
      line_(line) {}

LoggingStream::~LoggingStream() {
  // This runs when the macro's temporary dies at the end of the full expression, after every <<
  // has been applied.
  emit(makeRecord(level_, channel_, file_, function_, line_, text_.str()));
}

}  // namespace oxbow
