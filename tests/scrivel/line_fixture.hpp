// A fixed clock, zone and thread id for byte-exact log lines.
#pragma once

#include "scrivel/scrivel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace scrivel_test {

// 2026-12-20 09:15:30 UTC
inline constexpr std::time_t kFixedSeconds = 1797758130;
// The nanoseconds are deliberately not zero, so that a timestamp in whole seconds has something to
// drop.
inline timespec fixedClock() { return timespec{kFixedSeconds, 123456789}; }

inline void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

class LineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // POSIX zone strings count hours west of UTC, so "CET-1" lies one hour east and 09:15:30 UTC
    // prints as 10:15:30+01:00. A test may call setZone again; the next SetUp restores this zone.
    setZone("CET-1");
    scrivel::detail::setWallClockForTesting(&fixedClock);
    scrivel::detail::setLogThreadIdForTesting(4242);
    scrivel::detail::resetFilterForTesting();
  }
  void TearDown() override {
    scrivel::detail::setWallClockForTesting(nullptr);
    scrivel::detail::setLogThreadIdForTesting(0);
    scrivel::detail::resetFilterForTesting();
  }
};

// Escape sequences of the line format, for readable expectations.
inline const std::string R = "\x1b[0m";
// Bold for the message, then V for property values and T for topics; R closes each of them.
inline const std::string B = "\x1b[1m";
inline const std::string V = "\x1b[94m";
inline const std::string T = "\x1b[93m";

template <class F>
std::string captureStdout(F&& statement) {
  ::testing::internal::CaptureStdout();
  statement();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace scrivel_test
