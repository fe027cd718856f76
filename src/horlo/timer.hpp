// Time values of the runtime: spans and monotonic moments in nanoseconds, and
// the wall clock behind a seam that tests can replace.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace horlo {

// A time span in nanoseconds. Arithmetic is overflow-checked and raises
// toolbin::OverflowError "over- or underflow".
struct Duration {
  int64_t value = 0;

  static constexpr Duration zero() { return {0}; }
  static constexpr Duration infinite() { return {std::numeric_limits<int64_t>::max()}; }
  constexpr bool isZero() const { return value == 0; }
  constexpr bool isInfinite() const { return value == std::numeric_limits<int64_t>::max(); }
  friend constexpr auto operator<=>(Duration, Duration) = default;
};

// A point of the monotonic clock in nanoseconds.
struct Moment {
  int64_t value = 0;
  friend constexpr auto operator<=>(Moment, Moment) = default;
};

inline constexpr Duration ZeroDuration{0};
inline constexpr Duration InfiniteDuration{std::numeric_limits<int64_t>::max()};

[[noreturn]] void raiseOverflow();

// Checked helpers shared by the constructors and operators below.
int64_t checkedMul(int64_t a, int64_t b);
int64_t checkedAdd(int64_t a, int64_t b);
int64_t checkedSub(int64_t a, int64_t b);

inline Duration nanoseconds(int64_t n) { return {n}; }
inline Duration microseconds(int64_t n) { return {checkedMul(n, 1000)}; }
inline Duration milliseconds(int64_t n) { return {checkedMul(n, 1000000)}; }
inline Duration seconds(int64_t n) { return {checkedMul(n, 1000000000)}; }
inline Duration minutes(int64_t n) { return {checkedMul(n, 60000000000)}; }

inline Duration operator+(Duration a, Duration b) { return {checkedAdd(a.value, b.value)}; }
inline Duration operator-(Duration a, Duration b) { return {checkedSub(a.value, b.value)}; }
inline Duration operator*(Duration a, int64_t k) { return {checkedMul(a.value, k)}; }
inline Duration operator*(int64_t k, Duration a) { return {checkedMul(a.value, k)}; }
inline Duration& operator+=(Duration& a, Duration b) { return a = a + b; }
inline Duration& operator-=(Duration& a, Duration b) { return a = a - b; }
inline Duration min(Duration a, Duration b) { return a < b ? a : b; }
inline Duration max(Duration a, Duration b) { return a < b ? b : a; }

inline Moment operator+(Moment m, Duration d) { return {checkedAdd(m.value, d.value)}; }
inline Moment operator-(Moment m, Duration d) { return {checkedSub(m.value, d.value)}; }
inline Duration operator-(Moment a, Moment b) { return {checkedSub(a.value, b.value)}; }

// Whole milliseconds / seconds, truncated towards zero.
inline int64_t toMilliseconds(Duration d) { return d.value / 1000000; }
inline int64_t toSeconds(Duration d) { return d.value / 1000000000; }

// "1s", "250ms", "15ns" style text, for messages.
std::string toString(Duration d);

// The monotonic clock (read through the system-call seam), and now() + d.
Moment now();
Moment fromNow(Duration d);

// Wall-clock seconds since the Unix epoch with a fractional part. Tests
// replace the source with setEpochTimeSource and restore it with nullptr.
using EpochTimeSource = double (*)();
double epochTime();
void setEpochTimeSource(EpochTimeSource source);

}  // namespace horlo
