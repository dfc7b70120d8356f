// Backoff: jittered exponential delays between attempts to reach the store.
// Internal to the etcd source library.
//
// The n-th delay since the last reset is drawn evenly from [d/2, d], where
// d = min(initial * 2^n, max): a node retries soon after a blip, at most
// about once every max/2..max while the store stays away, and nodes that
// lost the store together do not come back in step.  Thread-safety: one
// thread.

#ifndef FLEET_BACKOFF_H_
#define FLEET_BACKOFF_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace oxbow {
namespace relay {
namespace internal {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max,
          uint64_t seed)
      : initial_(std::max<int64_t>(1, initial.count())),
        max_(std::max<int64_t>(initial_, max.count())),
        random_(seed) {}

  std::chrono::milliseconds next() {
    const int64_t ceiling = current_ == 0 ? initial_ : current_;
    current_ = std::min(max_, ceiling * 2);
    std::uniform_int_distribution<int64_t> draw(ceiling / 2, ceiling);
    return std::chrono::milliseconds(draw(random_));
  }
  void reset() { current_ = 0; }

 private:
  const int64_t initial_;
  const int64_t max_;
  int64_t current_ = 0;  // the next ceiling; 0: initial_
  std::mt19937_64 random_;
};

}  // namespace internal
}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_BACKOFF_H_
