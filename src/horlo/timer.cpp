/*
 * Implements the checked nanosecond arithmetic, the text form of a Duration and the monotonic and
 * wall clocks, which are read through sys() unless a replacement wall-clock source is set.
 */
#include "horlo/timer.hpp"

#include <time.h>

#include "horlo/syscalls.hpp"
#include "toolbin/errors.hpp"

namespace horlo {

void raiseOverflow() { throw toolbin::OverflowError("over- or underflow"); }

// For example, seconds(9223372036) still fits in 64 bits, while seconds(9223372037) raises.
int64_t checkedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) raiseOverflow();
  return r;
}
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) raiseOverflow();
  return r;
}
int64_t checkedSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) raiseOverflow();
  return r;
}

std::string toString(Duration d) {
  // The largest unit that divides the value exactly is used: 1500000000 gives 1500ms and 1500
  // gives 1500ns. Zero is divisible by all of them, so it is excluded and prints 0ns.
  int64_t v = d.value;
  if (v != 0 && v % 1000000000 == 0) return std::to_string(v / 1000000000) + "s";
  if (v != 0 && v % 1000000 == 0) return std::to_string(v / 1000000) + "ms";
  if (v != 0 && v % 1000 == 0) return std::to_string(v / 1000) + "us";
  return std::to_string(v) + "ns";
}

Moment now() {
  struct timespec ts {};
  sys().clock_gettime(CLOCK_MONOTONIC, &ts);
  return {int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec};
}

// InfiniteDuration overflows here once the clock reads above zero, so callers must handle it
// beforehand.
Moment fromNow(Duration d) { return now() + d; }

namespace {
double systemEpochTime() {
  struct timespec ts {};
  sys().clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
EpochTimeSource gEpochSource = nullptr;
}  // namespace

double epochTime() { return gEpochSource ? gEpochSource() : systemEpochTime(); }
void setEpochTimeSource(EpochTimeSource source) { gEpochSource = source; }

}  // namespace horlo
