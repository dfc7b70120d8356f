// LogCapture: collects every log record while it lives (for tests and tools).
//
// Installs a sink on construction and restores the previous sink on
// destruction.  Also lowers the default threshold to 0 so that every message
// is seen, and restores thresholds (resetLogThresholds) when it goes.  Only
// one LogCapture should live at a time.  records() may be read from the
// creating thread once the logging threads are done.

#ifndef PLATFORM_COMMON_LOG_CAPTURE_H_
#define PLATFORM_COMMON_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "platform/common/logging.h"
#include "platform/common/mutex.h"

namespace oxbow {

class LogCapture {
 public:
  LogCapture() {
    setDefaultLogThreshold(0);
    previous_ = setLogSink([this](const LogRecord& record) {
      MutexLock lock(&mutex_);
      records_.push_back(record);
    });
  }
  ~LogCapture() {
    setLogSink(previous_);
    resetLogThresholds();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    MutexLock lock(&mutex_);
    return records_;
  }
  // The texts of the records on `channel` (all channels when empty).
  std::vector<std::string> texts(const std::string& channel = "") const {
    std::vector<std::string> out;
    for (const LogRecord& r : records()) {
      if (channel.empty() || r.channel == channel) out.push_back(r.text);
    }
    return out;
  }
  void clear() {
    MutexLock lock(&mutex_);
    records_.clear();
  }

 private:
  mutable Mutex mutex_;
  std::vector<LogRecord> records_ GUARDED_BY(mutex_);
  LogSink previous_;
};

}  // namespace oxbow

#endif  // PLATFORM_COMMON_LOG_CAPTURE_H_
