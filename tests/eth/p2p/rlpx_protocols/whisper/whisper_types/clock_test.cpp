#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wt = eth::p2p::whisper_types;

namespace {

// The queue's prune and the filters' walk both compare expiries with this
// reading, so its ends decide what either keeps.
TEST(WireSeconds, TruncateInsideTheRangeAndTakeTheNearestEndOutside) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double t;
    uint32_t seconds;
  } cases[] = {
      {1500.0, 1500},
      {1500.99, 1500},
      {0.5, 0},
      {0.0, 0},
      {-1.0, 0},
      {-inf, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {4294967294.99, 4294967294u},
      {4294967295.0, UINT32_MAX},
      {4294967296.0, UINT32_MAX},
      {1e30, UINT32_MAX},
      {inf, UINT32_MAX},
  };
  for (const auto& c : cases) {
    const double t = c.t;
    EXPECT_EQ(wt::wireSeconds([t] { return t; }), c.seconds) << c.t;
  }
  // The real clock reads as a time after 2020 and within the range.
  EXPECT_GT(wt::wireSeconds(wt::systemClock()), 1577836800u);
}

}  // namespace
