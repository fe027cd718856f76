/*
 * Tests the integer base-2 logarithm at and around each power of two, then byte swapping and big-
 * and little-endian conversion in both directions.
 */
#include <gtest/gtest.h>

#include "toolbin/bitops2.hpp"
#include "toolbin/endians2.hpp"

namespace {

TEST(Words, Log2trunc) {
  EXPECT_EQ(toolbin::log2trunc(1), 0);
  EXPECT_EQ(toolbin::log2trunc(256), 8);
  EXPECT_EQ(toolbin::log2trunc(1ULL << 63), 63);
  EXPECT_EQ(toolbin::log2trunc(~0ULL), 63);
  for (int k = 0; k < 64; ++k) {
    const uint64_t p = 1ULL << k;
    EXPECT_EQ(toolbin::log2trunc(p), k);
    // Sets every bit up to k, the largest value whose logarithm is still k.
    EXPECT_EQ(toolbin::log2trunc(p | (p - 1)), k);
    // For k = 0, p + 1 is 2, whose logarithm is 1; for k = 1 it is 3, already checked above.
    if (k > 1) {
      EXPECT_EQ(toolbin::log2trunc(p + 1), k);
    }
  }
  const auto& t = toolbin::detail::kLog2Table;
  EXPECT_EQ((std::array<uint8_t, 8>{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]}),
            (std::array<uint8_t, 8>{0, 58, 1, 59, 47, 53, 2, 60}));
  EXPECT_EQ(t[63], 63);
}

TEST(Words, ByteOrder) {
  EXPECT_EQ(toolbin::swapBytes(uint64_t{0x0102030405060708}), 0x0807060504030201ULL);
  EXPECT_EQ(toolbin::swapBytes(uint32_t{0x01020304}), 0x04030201U);
  EXPECT_EQ(toolbin::toBytesBE(0x0102030405060708ULL), (toolbin::ByteArray<8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(toolbin::fromBytesBE({1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708ULL);
  EXPECT_EQ(toolbin::toBytesLE(0x01020304U), (toolbin::ByteArray<4>{4, 3, 2, 1}));
  EXPECT_EQ(toolbin::fromBytesLE({4, 3, 2, 1}), 0x01020304U);
}

}  // namespace
