// Assertions that report instead of aborting.
//
// OXBOW_ASSERT(cond) calls handleAssertion() with "Assertion failed: cond"
// when cond is false; if the handler returns true the caller raises SIGTRAP
// and, should execution resume, carries on after the check.  The default
// handler logs the text with its place (channel "assert", level 3) and
// returns false.  The handler is process-wide; setting it is thread-safe.

#ifndef PLATFORM_COMMON_ASSERTION_H_
#define PLATFORM_COMMON_ASSERTION_H_

#include <csignal>
#include <functional>

#include "platform/common/export.h"

namespace oxbow {

// Returns true when the caller should trap.
using AssertionHandler = std::function<bool(
    const char* file, int line, const char* function, const char* text)>;

// Hands the failed check to the installed handler (the default one if none).
OXBOW_EXPORT bool handleAssertion(const char* file, int line,
                                  const char* function, const char* text);

// Installs `handler` (an empty one restores the default); returns the
// handler that was installed before.
OXBOW_EXPORT AssertionHandler setAssertionHandler(AssertionHandler handler);

}  // namespace oxbow

#define OXBOW_ASSERT(condition)                                           \
  do {                                                                    \
    if (!(condition) &&                                                   \
        ::oxbow::handleAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                 "Assertion failed: " #condition)) {      \
      std::raise(SIGTRAP);                                                \
    }                                                                     \
  } while (0)

#endif  // PLATFORM_COMMON_ASSERTION_H_
