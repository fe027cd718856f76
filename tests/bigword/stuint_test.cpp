/*
 * Checks the bigword integers against independent answers: the compiler's 128-bit type for random
 * operands, and identities on powers of two where no native type is wide enough. Values cross
 * between the two forms through fromNative and toNative, and Gen draws operands from a fixed seed,
 * so a failing case can be repeated. The wider tests build their inputs from smaller words, then
 * compare low halves with native results or whole values with closed forms. Byte order and text
 * output come last.
 */
#include "bigword/bigword.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using bigword::StUint;
using bigword::UInt128;
using bigword::UInt256;
using u128 = unsigned __int128;

// The cast keeps the low 64 bits and the shift brings down the rest, so 2^64 + 5 becomes lo = 5,
// hi = 1.
UInt128 fromNative(u128 v) {
  UInt128 x;
  x.data.lo = static_cast<uint64_t>(v);
  x.data.hi = static_cast<uint64_t>(v >> 64);
  return x;
}
// hi is widened before the shift because shifting a 64-bit value by 64 is undefined.
u128 toNative(const UInt128& x) { return static_cast<u128>(x.data.hi) << 64 | x.data.lo; }

// 2^k at 256 bits.
UInt256 pow2(int k) { return bigword::one<256>() << k; }

// Random values with a random bit length, so that every shortcut is reached.
struct Gen {
  std::mt19937_64 rng{20261221};
  u128 next128() {
    const u128 v = static_cast<u128>(rng()) << 64 | rng();
    const int bits = static_cast<int>(rng() % 129);
    // bits runs from 0 to 128. At 128 the value is kept whole, since shifting 1 by 128 would be
    // undefined; bits = 3 gives the mask 7. Zero is a regular result, so callers must guard their
    // divisions.
    return bits == 128 ? v : (bits == 0 ? 0 : v & ((static_cast<u128>(1) << bits) - 1));
  }
};

TEST(StUint128, MatchesNativeArithmetic) {
  Gen g;
  for (int i = 0; i < 20000; ++i) {
    const u128 a = g.next128(), b = g.next128();
    const UInt128 x = fromNative(a), y = fromNative(b);
    // Native unsigned arithmetic wraps modulo 2^128, so these lines check the dropped carries as
    // well as ordinary results.
    ASSERT_EQ(toNative(x + y), a + b);
    ASSERT_EQ(toNative(x - y), a - b);
    ASSERT_EQ(toNative(x * y), a * b);
    ASSERT_EQ(toNative(x ^ y), a ^ b);
    ASSERT_EQ(toNative(x & y), a & b);
    ASSERT_EQ(toNative(x | y), a | b);
    ASSERT_EQ(toNative(~x), ~a);
    ASSERT_EQ(x < y, a < b);
    ASSERT_EQ(x <= y, a <= b);
    ASSERT_EQ(x == y, a == b);
    ASSERT_EQ(x <=> y, a <=> b);
    // The count stays within 0 to 127 because the native shift is undefined from 128 on.
    const int s = static_cast<int>(g.rng() % 128);
    ASSERT_EQ(toNative(x << s), a << s);
    ASSERT_EQ(toNative(x >> s), a >> s);
    if (b != 0) {
      const auto [q, r] = bigword::divmod(x, y);
      ASSERT_EQ(toNative(q), a / b) << "a=" << bigword::toString(x) << " b=" << bigword::toString(y);
      ASSERT_EQ(toNative(r), a % b);
    }
  }
}

TEST(StUint128, Extremes) {
  const u128 all = ~static_cast<u128>(0);
  EXPECT_EQ(toNative(fromNative(all) + fromNative(1)), 0);
  EXPECT_EQ(toNative(fromNative(0) - fromNative(1)), all);
  EXPECT_EQ(toNative(fromNative(1) << 64), static_cast<u128>(1) << 64);
  EXPECT_EQ(toNative(fromNative(3) << 127), static_cast<u128>(1) << 127);  // only the lowest bit survives
}

TEST(StUint256, WideValuesBelow2To128MatchNative) {
  Gen g;
  for (int i = 0; i < 5000; ++i) {
    // Dropping one bit keeps both operands below 2^127, so a + b cannot wrap and the native sum is
    // exact. The 256-bit sum must then have a zero high half.
    const u128 a = g.next128() >> 1, b = g.next128() >> 1;
    UInt256 x, y;
    x.data.lo = fromNative(a).data;
    y.data.lo = fromNative(b).data;
    ASSERT_EQ((x + y).data.lo, fromNative(a + b).data);
    // Pairs an empty half with the sum's high half, so isZero judges the high half alone.
    ASSERT_TRUE(bigword::isZero(StUint<256>{{{}, (x + y).data.hi}}));
    ASSERT_EQ(x < y, a < b);
    if (b != 0) {
      const auto [q, r] = bigword::divmod(x, y);
      ASSERT_EQ(q.data.lo, fromNative(a / b).data);
      ASSERT_EQ(r.data.lo, fromNative(a % b).data);
      ASSERT_TRUE(bigword::isZero(UInt256{{{}, q.data.hi}}));
    }
  }
}

TEST(StUint256, ShiftsAgreeWithBitPositions) {
  for (int k = 0; k < 256; ++k) {
    const UInt256 p = pow2(k);
    EXPECT_EQ(p >> k, bigword::one<256>()) << k;
    // Shifting down and up again clears the low k bits of all ones, which equals subtracting 2^k -
    // 1: for k = 3 both sides lose 7.
    EXPECT_EQ(bigword::high<256>() >> k << k, bigword::high<256>() - (pow2(k) - bigword::one<256>())) << k;
    EXPECT_EQ(bigword::shl(bigword::high<256>(), k), bigword::high<256>() << k);
  }
  // Thirty-two different bytes make a misplaced word visible, which all ones could hide.
  const UInt256 x = bigword::readUintBE<256>(std::array<uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
  EXPECT_EQ(x << 0, x);
  EXPECT_EQ(x >> 0, x);
  UInt256 lowHalfUp;
  lowHalfUp.data.hi = x.data.lo;
  EXPECT_EQ(x << 128, lowHalfUp);
  // A shift by 64 moves each word down one place and fills the top with zero.
  UInt256 wordsDown = x;
  wordsDown.data.lo.lo = x.data.lo.hi;
  wordsDown.data.lo.hi = x.data.hi.lo;
  wordsDown.data.hi.lo = x.data.hi.hi;
  wordsDown.data.hi.hi = 0;
  EXPECT_EQ(x >> 64, wordsDown);
  EXPECT_EQ(bigword::one<256>() << 255 >> 255, bigword::one<256>());
}

TEST(StUint256, ShiftsByTheFullWidthOrMoreGiveZero) {
  // Counts must not be reduced modulo the width: 256 would then return the value unchanged and 257
  // would shift by one. Negative counts give zero too.
  for (int64_t n : {256, 257, 300, 512, 1 << 20, -1, -64}) {
    EXPECT_TRUE(bigword::isZero(bigword::high<256>() << n)) << n;
    EXPECT_TRUE(bigword::isZero(bigword::high<256>() >> n)) << n;
  }
  EXPECT_EQ(toNative(fromNative(5) << 128), 0);
  EXPECT_EQ(toNative(fromNative(5) >> 128), 0);
}

TEST(StUint256, WrappingAndComparisons) {
  EXPECT_TRUE(bigword::isZero(bigword::high<256>() + bigword::one<256>()));
  EXPECT_EQ(bigword::zero<256>() - bigword::one<256>(), bigword::high<256>());
  UInt256 c = bigword::high<256>();
  bigword::inc(c);
  EXPECT_TRUE(bigword::isZero(c));
  // 2^192 - 1 has three full low words under a zero top word, while 2^192 has only the top word
  // set. A comparison that let a low word decide would fail here.
  EXPECT_TRUE(pow2(192) - bigword::one<256>() <= pow2(192));
  EXPECT_TRUE(pow2(192) - bigword::one<256>() < pow2(192));
  EXPECT_FALSE(pow2(192) <= pow2(192) - bigword::one<256>());
  EXPECT_TRUE(bigword::u256(7) <= bigword::u256(7));
  EXPECT_TRUE(bigword::u256(6) < bigword::u256(7));
  EXPECT_EQ(bigword::u256(6) <=> bigword::u256(7), std::strong_ordering::less);
  EXPECT_EQ(pow2(200) <=> pow2(199), std::strong_ordering::greater);
  EXPECT_EQ(pow2(200) <=> pow2(200), std::strong_ordering::equal);
  EXPECT_EQ(bigword::truncate(pow2(64) + bigword::u256(9)), 9u);
  EXPECT_EQ(bigword::leastSignificantWord(bigword::high<256>()), ~0ULL);
}

TEST(StUint256, ExtPrecMul) {
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the high word is 2^64 - 2 and the low word 1.
  const auto p = bigword::detail::extPrecMul(~0ULL, ~0ULL);
  EXPECT_EQ(p.hi, ~0ULL - 1);
  EXPECT_EQ(p.lo, 1u);
  const auto all128 = bigword::detail::allOnes(bigword::UintImpl<128>{});
  UInt256 wide{bigword::detail::extPrecMul(all128, all128)};
  // (2^128 - 1)^2 = 2^256 - 2^129 + 1, and 2^256 is zero at this width.
  EXPECT_EQ(wide, bigword::zero<256>() - pow2(129) + bigword::one<256>());
  Gen g;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t u = g.rng(), v = g.rng();
    const auto r = bigword::detail::extPrecMul(u, v);
    ASSERT_EQ(static_cast<u128>(r.hi) << 64 | r.lo, static_cast<u128>(u) * v);
  }
}

// 512-bit products and remainders, as a curve test needs them: the products of
// values below 2^128 agree with 256-bit arithmetic, and (2^256 - 1)^2 is
// 2^512 - 2^257 + 1.
TEST(StUint512, ProductsAndRemainders) {
  using U512 = bigword::StUint<512>;
  const auto widen = [](const UInt256& x) {
    U512 r;
    r.data.lo = x.data;
    return r;
  };
  const U512 all256 = widen(bigword::high<256>());
  EXPECT_EQ(all256 * all256, bigword::zero<512>() - (bigword::one<512>() << 257) + bigword::one<512>());
  Gen g;
  for (int i = 0; i < 500; ++i) {
    const UInt256 a = bigword::stuint<256>(g.rng()) << 64 | bigword::stuint<256>(g.rng());
    const UInt256 b = bigword::stuint<256>(g.rng()) << 64 | bigword::stuint<256>(g.rng());
    // Adding one rules out a zero modulus; the largest result, 2^128, still fits easily.
    const UInt256 m = (bigword::stuint<256>(g.rng()) << 64 | bigword::stuint<256>(g.rng())) + bigword::one<256>();
    ASSERT_EQ(widen(a) * widen(b), widen(a * b));
    ASSERT_EQ((widen(a) * widen(b)) % widen(m), widen((a * b) % m));
  }
}

TEST(StUint256, BigEndianBytes) {
  std::array<uint8_t, 32> b{};
  b[31] = 1;
  EXPECT_EQ(bigword::readUintBE<256>(b), bigword::one<256>());
  b[31] = 0;
  b[0] = 1;
  // Byte 0 is the most significant and has 31 bytes below it, hence bit 31 * 8 = 248.
  EXPECT_EQ(bigword::readUintBE<256>(b), pow2(248));
  std::array<uint8_t, 32> seq{};
  for (int i = 0; i < 32; ++i) seq[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i + 1);
  const UInt256 v = bigword::readUintBE<256>(seq);
  EXPECT_EQ(bigword::truncate(v) & 0xFF, 32u);
  EXPECT_EQ(bigword::truncate(v >> 248), 1u);
  EXPECT_EQ(bigword::toByteArrayBE(v), seq);
  // The input must be exactly 32 bytes; shorter input is not padded and longer input is not cut.
  for (std::size_t len : {0, 31, 33}) {
    const std::vector<uint8_t> wrong(len, 1);
    EXPECT_THROW(bigword::readUintBE<256>(wrong), toolbin::AssertionDefect) << len;
  }
}

TEST(StUint256, Text) {
  EXPECT_EQ(bigword::toString(bigword::zero<256>()), "0");
  EXPECT_EQ(bigword::toHex(bigword::zero<256>()), "0");
  // Hex text has no leading zeros, not even to fill a byte.
  EXPECT_EQ(bigword::toHex(bigword::u256(10)), "a");
  EXPECT_EQ(bigword::toHex(bigword::u256(255)), "ff");
  EXPECT_EQ(bigword::toHex(bigword::high<256>()), std::string(64, 'f'));
  EXPECT_EQ(bigword::toString(bigword::high<256>()),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(bigword::toString(pow2(128)), "340282366920938463463374607431768211456");
  EXPECT_EQ(bigword::toString(bigword::u256(1000000007)), "1000000007");
  // 252 = 4 * 63, so the digit 1 is followed by 63 zeros.
  EXPECT_EQ(bigword::toHex(pow2(252)), "1" + std::string(63, '0'));
}

}  // namespace
