// Division checked against bit-by-bit long division on random and edge operands.
#include <gtest/gtest.h>

#include <random>

#include "bigword/bigword.hpp"

namespace {

using bigword::UInt256;

// Needs k in 0..255, since 2^256 does not fit the type.
UInt256 pow2(int k) { return bigword::one<256>() << k; }
const UInt256 kOne = bigword::one<256>();
const UInt256 kAll = bigword::high<256>();

// Restoring division, one bit at a time: the independent oracle.
std::pair<UInt256, UInt256> longDivision(const UInt256& x, const UInt256& y) {
  // Both must start at zero. The divisor must not be zero, as this loop has no check for it.
  UInt256 q, r;
  for (int i = 255; i >= 0; --i) {
    // The shift drops bit 255. If it was set, the true remainder is at least 2^256 and so exceeds
    // y, even when the truncated r compares smaller; the wrapping subtraction then gives the right
    // remainder.
    const bool carry = !bigword::isZero(r >> 255);
    r = r << 1;
    if (!bigword::isZero((x >> i) & kOne)) r = r | kOne;
    if (carry || y <= r) {
      r = r - y;
      q = q | pow2(i);
    }
  }
  return {q, r};
}

// A failed ASSERT leaves only this helper, so a calling loop goes on to its next pair.
void expectDivision(const UInt256& x, const UInt256& y) {
  const auto [q, r] = bigword::divmod(x, y);
  const auto [wq, wr] = longDivision(x, y);
  ASSERT_EQ(bigword::toHex(q), bigword::toHex(wq)) << "x=" << bigword::toHex(x) << " y=" << bigword::toHex(y);
  ASSERT_EQ(bigword::toHex(r), bigword::toHex(wr)) << "x=" << bigword::toHex(x) << " y=" << bigword::toHex(y);
  ASSERT_EQ(x / y, q);
  ASSERT_EQ(x % y, r);
}

// Gives a value below 2^bits; bits = 0 masks everything to zero. The full width skips the mask
// because pow2(256) cannot be formed.
UInt256 randomValue(std::mt19937_64& rng, int bits) {
  UInt256 v;
  v.data.lo.lo = rng();
  v.data.lo.hi = rng();
  v.data.hi.lo = rng();
  v.data.hi.hi = rng();
  return bits >= 256 ? v : v & (pow2(bits) - kOne);
}

TEST(Division, ByZeroRaisesANonRecoverableError) {
  for (const UInt256& x : {bigword::zero<256>(), kAll}) {
    try {
      (void)bigword::divmod(x, bigword::zero<256>());
      // Reached only if the division returned without throwing.
      FAIL();
    } catch (const bigword::DivByZeroError& e) {
      EXPECT_STREQ(e.what(), "You attempted to divide by zero");
    }
  }
  // Keeps handlers of CatchableError from swallowing a division by zero.
  static_assert(!std::is_base_of_v<toolbin::CatchableError, bigword::DivByZeroError>);
}

TEST(Division, Shortcuts) {
  for (const UInt256& x : {bigword::zero<256>(), kAll, bigword::u256(77)}) {
    EXPECT_EQ(bigword::divmod(x, kOne), std::make_pair(x, bigword::zero<256>()));
    if (!bigword::isZero(x)) {
      EXPECT_EQ(bigword::divmod(x, x), std::make_pair(kOne, bigword::zero<256>()));
      EXPECT_EQ(bigword::divmod(x - kOne, x), std::make_pair(bigword::zero<256>(), x - kOne));
    }
  }
  for (const UInt256& y : {kOne, bigword::u256(3), pow2(200) + kOne, kAll})
    EXPECT_EQ(bigword::divmod(bigword::zero<256>(), y), std::make_pair(bigword::zero<256>(), bigword::zero<256>()));
  const auto [q10, r10] = bigword::divmod(kAll, bigword::u256(10));
  // In hex, 15 / 10 is 1 remainder 5, and each later digit gives (5 * 16 + 15) / 10 = 9 remainder
  // 5, hence a 1, 63 nines and a final remainder of 5.
  EXPECT_EQ(bigword::toHex(q10), "1" + std::string(63, '9'));
  EXPECT_EQ(r10, bigword::u256(5));
  EXPECT_EQ(bigword::divmod(kAll, bigword::u256(16)), std::make_pair(pow2(252) - kOne, bigword::u256(15)));
  const UInt256 x = kAll - pow2(77);
  EXPECT_EQ(bigword::divmod(x, bigword::u256(2)), std::make_pair(x >> 1, x & kOne));
  EXPECT_EQ(bigword::divmod(pow2(100), pow2(200)), std::make_pair(bigword::zero<256>(), pow2(100)));
}

// The expected values follow from 2^135 = 128 * 2^128: taking 127 * (2^128 + 1) away leaves 2^128
// - 127. The second case works alike with 256 and 255.
TEST(Division, ShiftSubtractAndRecursivePathsAtTheirBoundary) {
  // Seven bits longer: 8 rounds of shift and subtract.
  EXPECT_EQ(bigword::divmod(pow2(135), pow2(128) + kOne), std::make_pair(bigword::u256(127), pow2(128) - bigword::u256(127)));
  // Eight bits longer: the recursive division.
  EXPECT_EQ(bigword::divmod(pow2(136), pow2(128) + kOne), std::make_pair(bigword::u256(255), pow2(128) - bigword::u256(255)));
  // The one-half path holds while x.hi < y.lo; dividends on both sides of it.
  const UInt256 y = pow2(127) + bigword::u256(12345);
  // With y's low half as its high half this is y * 2^128; subtracting one borrows, so the high
  // half ends at y.lo - 1. The quotient is then 2^128 - 1, the largest that fits one half, while
  // atBound gives exactly 2^128.
  UInt256 justBelow;
  justBelow.data.hi = y.data.lo;
  justBelow = justBelow - kOne;
  UInt256 atBound;
  atBound.data.hi = y.data.lo;
  expectDivision(justBelow, y);
  expectDivision(atBound, y);
  expectDivision(atBound + pow2(3), y);
  expectDivision(kAll, bigword::u256(10));
  expectDivision(pow2(128) * bigword::u256(10) - kOne, bigword::u256(10));
  expectDivision(pow2(128) * bigword::u256(10), bigword::u256(10));
}

TEST(Division, BaseStepAtItsLargest) {
  uint64_t q = 0, r = 0;
  // A high word one below the divisor is the largest that keeps the quotient in one word. With B =
  // 2^64, (B - 1) * (B - 1) + (B - 2) equals the dividend.
  bigword::detail::div2n1n(q, r, ~0ULL - 1, ~0ULL, ~0ULL);
  EXPECT_EQ(q, ~0ULL);
  EXPECT_EQ(r, ~0ULL - 1);
}

TEST(Division, ThreeByTwoWithEqualTopHalves) {
  // Divisor top half equal to the dividend's top half-word forces the all-ones estimate.
  const UInt256 y = pow2(255) + pow2(128) * bigword::u256(5) + bigword::u256(99);
  expectDivision(kAll, y);
  expectDivision(kAll - bigword::u256(12345), pow2(255) + kOne);
  UInt256 b = kAll;
  b.data.lo.lo = 0;
  expectDivision(kAll, b);
  expectDivision(kAll - pow2(64), (kAll >> 1) + kOne);
}

TEST(Division, RandomOperandsOfEveryLengthMatchLongDivision) {
  // The fixed seed repeats the same operands on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 6000; ++i) {
    const int xb = static_cast<int>(rng() % 257), yb = 1 + static_cast<int>(rng() % 256);
    const UInt256 x = randomValue(rng, xb);
    UInt256 y = randomValue(rng, yb);
    // Short lengths often draw zero; with yb = 1 it is every second value on average.
    if (bigword::isZero(y)) y = kOne;
    expectDivision(x, y);
  }
}

TEST(Division, EdgeOperands) {
  std::vector<UInt256> edges{kOne, bigword::u256(2), bigword::u256(3), bigword::u256(10), kAll, kAll - kOne};
  // Powers of two and their neighbours sit on both sides of the 64-bit word boundaries, where
  // carries and borrows cross words. No entry is zero, so each can also serve as divisor.
  for (int k : {63, 64, 65, 127, 128, 129, 191, 192, 255}) {
    edges.push_back(pow2(k));
    edges.push_back(pow2(k) - kOne);
    edges.push_back(pow2(k) + kOne);
  }
  for (const UInt256& x : edges)
    for (const UInt256& y : edges) expectDivision(x, y);
}

}  // namespace
