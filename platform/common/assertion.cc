// The process-wide assertion handler and its default.

#include "platform/common/assertion.h"

#include <string>

#include "platform/common/logging.h"
#include "platform/common/mutex.h"

namespace oxbow {
namespace {

struct HandlerSlot {
  Mutex mutex;
  AssertionHandler handler GUARDED_BY(mutex);  // empty: the default handler
};

// Never destroyed, so that assertions in static destructors stay safe.
HandlerSlot& slot() {
  static HandlerSlot* installed = new HandlerSlot;
  return *installed;
}

// Logs "<file>:<line>: <function>: <text>" on channel "assert", level 3,
// without a trailing newline of the text.  It calls the logger directly, not
// through OXBOW_LOG: the terminating-level check there would come back here.
bool defaultHandler(const char* file, int line, const char* function,
                    const char* text) {
  static const char kChannel[] = "assert";
  if (!isLoggerEnabled(3, kChannel)) return false;
  std::string body = text ? text : "";
  if (!body.empty() && body.back() == '\n') body.pop_back();
  static int site = -1;
  logToLogger(nullptr, 3, kChannel, file, function, line, &site,
              "%s:%d: %s: %s", file, line, function, body.c_str());
  return false;
}

}  // namespace

bool handleAssertion(const char* file, int line, const char* function,
                     const char* text) {
  AssertionHandler handler;
  {
    HandlerSlot& installed = slot();
    MutexLock lock(&installed.mutex);
    handler = installed.handler;
  }
  if (!handler) return defaultHandler(file, line, function, text);
  return handler(file, line, function, text);
}

AssertionHandler setAssertionHandler(AssertionHandler handler) {
  HandlerSlot& installed = slot();
  MutexLock lock(&installed.mutex);
  AssertionHandler previous = std::move(installed.handler);
  installed.handler = std::move(handler);
  return previous;
}

}  // namespace oxbow
