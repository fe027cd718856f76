/*
 * Checks that burnMem zeroes a fixed array and a sequence in place, keeping the sequence's length.
 */
#include "toolbin/bytes.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, BurnMemZeroesEveryForm) {
  toolbin::ByteArray<32> key;
  key.fill(0xAB);
  toolbin::burnMem(key);
  EXPECT_EQ(key, toolbin::ByteArray<32>{});

  toolbin::Bytes secret(100, 0x5A);
  toolbin::burnMem(secret);
  EXPECT_EQ(secret, toolbin::Bytes(100, 0));
}

}  // namespace
