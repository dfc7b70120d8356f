// The process-wide assertion handler and its default.

#include "platform/common/assertion.h"

#include <mutex>
#include <string>

#include "platform/common/logging.h"

namespace oxbow {
namespace {

std::mutex& handlerMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Guarded by handlerMutex().  Empty means the default handler.
AssertionHandler& installedHandler() {
  static AssertionHandler* handler = new AssertionHandler;
  return *handler;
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
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler = installedHandler();
  }
  if (!handler) return defaultHandler(file, line, function, text);
  return handler(file, line, function, text);
}

AssertionHandler setAssertionHandler(AssertionHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  AssertionHandler previous = std::move(installedHandler());
  installedHandler() = std::move(handler);
  return previous;
}

}  // namespace oxbow
