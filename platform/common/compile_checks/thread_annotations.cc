// Compiled, never linked, by the locking_checked_by_compiler test with
// clang's -Wthread-safety -Werror: once as it stands, which must build
// cleanly, and once with BREAK_LOCKING, where each function below gets its
// locking wrong and must fail to build.  So the annotations of Mutex,
// MutexLock and CondVar really reach the analysis.

#include <chrono>

#include "platform/common/mutex.h"

namespace oxbow {

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    addLocked();
  }
  bool tryAdd() EXCLUDES(mutex_) {
    if (!mutex_.tryLock()) return false;
    addLocked();
    mutex_.unlock();
    return true;
  }
  // The count once positive; 0 after a second.
  int awaitPositive() EXCLUDES(mutex_) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(1);
    MutexLock lock(&mutex_);
    while (count_ <= 0) {
      if (!changed_.waitUntil(&mutex_, deadline)) return 0;
    }
    return count_;
  }

#ifdef BREAK_LOCKING
  int readUnlocked() { return count_; }
  void writeUnlocked() { count_ = 1; }
  void callUnlocked() { addLocked(); }
  void lockTwice() {
    MutexLock first(&mutex_);
    MutexLock second(&mutex_);
  }
  void returnLocked() { mutex_.lock(); }
  void waitUnlocked() { changed_.wait(&mutex_); }
#endif

 private:
  void addLocked() REQUIRES(mutex_) {
    ++count_;
    changed_.notifyAll();
  }

  Mutex mutex_;
  CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace oxbow
