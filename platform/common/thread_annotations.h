// Thread-safety annotations: macros that tell clang which mutex guards which
// data and which functions take, need or must not hold a mutex, so that
// `-Wthread-safety` checks the locking at compile time.  Under clang they
// expand to clang's thread-safety attributes; under other compilers to
// nothing.  Used with oxbow::Mutex and oxbow::MutexLock
// (platform/common/mutex.h): std::mutex is not annotated in libstdc++, so
// data guarded by one is not checked.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void addLocked() REQUIRES(mutex_);
//   void add() EXCLUDES(mutex_);

#ifndef PLATFORM_COMMON_THREAD_ANNOTATIONS_H_
#define PLATFORM_COMMON_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define OXBOW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OXBOW_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex): `name` is shown in the warnings.
#define CAPABILITY(name) OXBOW_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY OXBOW_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only while `mutex` is held.
#define GUARDED_BY(mutex) OXBOW_THREAD_ANNOTATION(guarded_by(mutex))
// The data a pointer points to is read or written only while `mutex` is
// held (the pointer itself is not guarded).
#define PT_GUARDED_BY(mutex) OXBOW_THREAD_ANNOTATION(pt_guarded_by(mutex))
// Of two mutexes, the one that is taken first.
#define ACQUIRED_BEFORE(...) \
  OXBOW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OXBOW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the mutexes when it calls and still holds them after.
#define REQUIRES(...) OXBOW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the mutexes (the function takes them).
#define EXCLUDES(...) OXBOW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the mutexes (this object when none are named) and
// returns holding them.
#define ACQUIRE(...) OXBOW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the mutexes (this object when none are named).
#define RELEASE(...) OXBOW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function tries to take the mutexes; it returns `result` when it did.
#define TRY_ACQUIRE(...) \
  OXBOW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the mutex is held; after it the
// analysis takes it as held.
#define ASSERT_CAPABILITY(mutex) \
  OXBOW_THREAD_ANNOTATION(assert_capability(mutex))
// The function returns a reference to the mutex named.
#define RETURN_CAPABILITY(mutex) OXBOW_THREAD_ANNOTATION(lock_returned(mutex))
// Turns the analysis off for one function: for locking it cannot follow
// (say a lock handed across a callback).  Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS \
  OXBOW_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PLATFORM_COMMON_THREAD_ANNOTATIONS_H_
