#include "fleet/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

using std::chrono::milliseconds;

// Each delay lies in [ceiling/2, ceiling], the ceiling doubling up to the
// bound; a reset starts over.
TEST(EtcdBackoffTest, DoublesUpToTheBoundWithJitter) {
  const int64_t ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000};
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Backoff backoff(milliseconds(100), milliseconds(1000), seed);
    for (int round = 0; round < 2; ++round) {
      for (int64_t ceiling : ceilings) {
        const int64_t delay = backoff.next().count();
        EXPECT_GE(delay, ceiling / 2) << "seed " << seed;
        EXPECT_LE(delay, ceiling) << "seed " << seed;
      }
      backoff.reset();
    }
  }
}

// Nodes that lost the store together do not come back in step.
TEST(EtcdBackoffTest, SeedsSpreadTheDelays) {
  std::set<int64_t> firsts;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Backoff backoff(milliseconds(1000), milliseconds(8000), seed);
    backoff.next();
    firsts.insert(backoff.next().count());
  }
  EXPECT_GE(firsts.size(), 10u);
}

}  // namespace
}  // namespace internal
}  // namespace relay
}  // namespace oxbow
