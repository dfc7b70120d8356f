// Mutex, MutexLock and CondVar: std::mutex, std::lock_guard and
// std::condition_variable with clang's thread-safety annotations, so that
// the data a mutex guards (GUARDED_BY) is checked by `-Wthread-safety`
// (platform/common/thread_annotations.h says how to annotate).  They add
// nothing at run time.
//
//   Mutex mutex_;
//   std::vector<int> items_ GUARDED_BY(mutex_);
//   CondVar changed_;
//   ...
//   MutexLock lock(&mutex_);
//   while (items_.empty()) changed_.wait(&mutex_);
//
// A condition is waited for in a loop written in the caller, which the
// analysis can follow (a predicate lambda is checked as a function of its
// own, which does not hold the mutex).
// Thread-safety: as the std types they wrap.

#ifndef PLATFORM_COMMON_MUTEX_H_
#define PLATFORM_COMMON_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/common/thread_annotations.h"

namespace oxbow {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_->lock();
  }
  ~MutexLock() RELEASE() { mutex_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

// A condition variable waited on with a held Mutex; as with
// std::condition_variable, a wait may return spuriously.
class CondVar {
 public:
  // Releases `mutex` until notified, then takes it again.
  void wait(Mutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // As wait(), until `deadline` at the latest; false when it passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex* mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    const bool notified =
        changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() { changed_.notify_one(); }
  void notifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace oxbow

#endif  // PLATFORM_COMMON_MUTEX_H_
