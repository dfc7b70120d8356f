// Linked into the test programs that run cpp-httplib servers.
//
// Debian's cpp-httplib is a compiled library without ThreadSanitizer
// instrumentation.  Its request parser reads function-local static tables
// (the set of method names) that the first request initialises; the
// initialisation guard's fast path is invisible to the sanitizer, which then
// reports the later reads by other server threads.  Only interceptor calls
// (memcpy, memcmp, ...) made from that library itself are ignored: the
// handlers it calls, ours, stay fully checked.
//
// std::ctype<char>::narrow fills a per-locale cache on first use without a
// lock, every thread writing the same bytes (a known, benign libstdc++
// race).  std::regex calls it, in the server when it compiles a pattern and
// in cpp-httplib's client when it parses a response, so the two meet in
// tests.  Without ThreadSanitizer this file is empty.

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

#ifdef UNDER_THREAD_SANITIZER
extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so.0.11\n"
         "race:std::ctype<char>::narrow\n";
}
#endif
