// What this process uses: processor time, resident memory, open files.
//
// Header-only, for tests and their bounds: part of no library.  Linux only
// (/proc/self/statm).  Thread-safety: all functions may be called from any
// thread; a ResidentPeak samples on a thread of its own.

#ifndef PLATFORM_HTTP_TESTING_PROCESS_USAGE_H_
#define PLATFORM_HTTP_TESTING_PROCESS_USAGE_H_

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

namespace oxbow {
namespace testing {

// The processor time this process has used, user and system.
inline std::chrono::microseconds processorTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) +
           std::chrono::microseconds(time.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Raises this process's limit of open files to at least `wanted`; false
// when the hard limit does not allow it.
inline bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Resident memory of this process, in bytes.
inline size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen while it lives, sampled every 2 ms.
class ResidentPeak {
 public:
  ResidentPeak() : thread_([this] { sample(); }) {}
  ~ResidentPeak() { stop(); }
  size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!done_) {
      peak_ = std::max(peak_.load(), residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_HTTP_TESTING_PROCESS_USAGE_H_
