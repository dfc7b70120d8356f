// The last known good configuration of a node fed from etcd: the text of
// the last value it applied, kept in a file so that a start while the store
// is unreachable has something to run.  Internal to the etcd source library.
//
// The file is the applied text after one comment line that names the key,
// the revision and when it was applied:
//   # relay-config etcd cache {"key":"/relay/config","revision":42,...}
// so an operator can read it, check it and, at a pinch, serve it by hand.
// It is replaced atomically: written whole to PATH.tmp, flushed to disk,
// renamed over PATH, and the directory flushed; a crash at any point leaves
// the old file or the new one, whole.  One writer per file.

#ifndef FLEET_LAST_GOOD_CACHE_H_
#define FLEET_LAST_GOOD_CACHE_H_

#include <cstdint>
#include <string>

namespace oxbow {
namespace relay {
namespace internal {

struct CachedValue {
  std::string key;
  int64_t revision = 0;
  std::string appliedTime;
  std::string text;
};

// The largest cache file read.
constexpr size_t kMaxCacheBytes = 64u << 20;

// Replaces the file at `path`; false with *error (and the old file as it
// was) when a step fails.
bool writeCache(const std::string& path, const CachedValue& value,
                std::string* error);
// Reads the file at `path`: false with *error when it is missing (*missing
// true), unreadable, larger than kMaxCacheBytes or not a cache file.
bool readCache(const std::string& path, CachedValue* value, bool* missing,
               std::string* error);

}  // namespace internal
}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_LAST_GOOD_CACHE_H_
