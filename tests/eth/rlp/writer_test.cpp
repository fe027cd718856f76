/*
 * Pins the exact bytes RlpWriter produces by comparing the hex of finish() with literal encodings,
 * and reads some integers back through Rlp. A list is announced with its item count; later appends
 * go to the innermost open list, which closes by itself when its count is reached and then counts
 * as one item of the list around it. finish() therefore gives bytes only when no announced list is
 * short of items. The tests cover integers and blobs, then list nesting, then finishing too early.
 */
#include "eth/rlp/object_serialization.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "toolbin/byteutils.hpp"

namespace {

using eth::rlp::RlpWriter;
using toolbin::Bytes;
using toolbin::hexToSeqByte;
using toolbin::toHex;

// Uses a fresh writer per value. T selects how append treats the value, so callers cast to choose
// the width under test.
template <class T>
std::string hexOf(const T& v) {
  RlpWriter w;
  w.append(v);
  return toHex(w.finish());
}

TEST(RlpWriter, Integers) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "80"},           {1, "01"},         {127, "7f"},
               {128, "8180"},       {256, "820100"},   {1000, "8203e8"},
               {0xFFFFFFFF, "84ffffffff"}, {std::numeric_limits<uint64_t>::max(), "88ffffffffffffffff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(c.v), c.hex) << c.v;
    // The narrower types must give the same bytes wherever the value fits: the encoding of a
    // non-negative integer does not depend on its width.
    if (c.v <= 0xFFFFFFFF) {
      EXPECT_EQ(hexOf(static_cast<uint32_t>(c.v)), c.hex) << c.v;
    }
    if (c.v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      EXPECT_EQ(hexOf(static_cast<int64_t>(c.v)), c.hex) << c.v;
    }
  }
  EXPECT_EQ(hexOf(false), "80");
  EXPECT_EQ(hexOf(true), "01");
  EXPECT_EQ(hexOf(static_cast<uint16_t>(30303)), "82765f");
}

TEST(RlpWriter, NegativeIntegersRoundTripAsTwosComplementOfTheirWidth) {
  // A peer can send a full-width payload with the top bit set (read as a
  // negative value); echoing it back must neither fail nor change it.
  EXPECT_EQ(hexOf(int64_t{-1}), "88ffffffffffffffff");
  // For negative values the width does matter: -1 takes four bytes as int32_t and eight as
  // int64_t.
  EXPECT_EQ(hexOf(int32_t{-1}), "84ffffffff");
  EXPECT_EQ(hexOf(std::numeric_limits<int32_t>::min()), "8480000000");
  for (int64_t v : {int64_t{-1}, std::numeric_limits<int64_t>::min(), int64_t{-300}}) {
    RlpWriter w;
    w.append(v);
    eth::rlp::Rlp r(toolbin::toImmutableRange(w.finish()));
    EXPECT_EQ(r.toInt<int64_t>(), v);
  }
  RlpWriter w;
  w.append(int32_t{-7});
  EXPECT_EQ(eth::rlp::Rlp(toolbin::toImmutableRange(w.finish())).toInt<int32_t>(), -7);
}

TEST(RlpWriter, Blobs) {
  EXPECT_EQ(hexOf(Bytes{}), "80");
  // The byte 00 is below 0x80 and stands for itself, unlike the integer 0, which is the empty
  // string 80.
  EXPECT_EQ(hexOf(Bytes{0x00}), "00");
  EXPECT_EQ(hexOf(Bytes{0x7F}), "7f");
  EXPECT_EQ(hexOf(Bytes{0x80}), "8180");
  EXPECT_EQ(hexOf(std::string("dog")), "83646f67");
  // A literal is written without its terminating null.
  EXPECT_EQ(hexOf("dog"), "83646f67");
  EXPECT_EQ(hexOf(std::string_view("")), "80");
  for (auto [len, prefix] : {std::pair<std::size_t, const char*>{55, "b7"}, {56, "b838"}, {256, "b90100"}}) {
    const Bytes blob(len, 0xAA);
    EXPECT_EQ(hexOf(blob), prefix + toHex(blob)) << len;
  }
  RlpWriter w;
  const toolbin::ByteArray<4> a{1, 2, 3, 4};
  // Both bounds are inclusive: indexes 1 to 2 select 02 03.
  w.appendImpl(toolbin::toMemRange(a, 1, 2));
  EXPECT_EQ(toHex(w.finish()), "820203");
}

TEST(RlpWriter, Lists) {
  RlpWriter w;
  w.startList(0);
  EXPECT_EQ(toHex(w.finish()), "c0");

  RlpWriter pair = eth::rlp::initRlpList(2);
  pair.append(1).append(2);
  EXPECT_EQ(toHex(pair.finish()), "c20102");

  RlpWriter nested = eth::rlp::initRlpList(2);
  nested.startList(1);
  // This fills the inner list and closes it, so the 6 that follows lands in the outer one.
  nested.append(5);
  nested.append(6);
  EXPECT_EQ(toHex(nested.finish()), "c3c10506");

  RlpWriter longList = eth::rlp::initRlpList(1);
  longList.append(Bytes(54, 0x11));  // 0xb6 + 54 bytes: a 55-byte payload
  EXPECT_EQ(toHex(longList.finish()).substr(0, 2), "f7");
  RlpWriter longer = eth::rlp::initRlpList(1);
  longer.append(Bytes(55, 0x11));  // 0xb7 + 55 bytes: a 56-byte payload
  EXPECT_EQ(toHex(longer.finish()).substr(0, 4), "f838");
}

TEST(RlpWriter, CompletingAnInnerListClosesEnclosingLists) {
  RlpWriter w = eth::rlp::initRlpList(1);
  w.startList(2);
  w.append(1);
  EXPECT_EQ(w.pendingLists().size(), 2u);
  // The second item completes the inner list, which is the outer list's only item, so both close
  // in one call.
  w.append(2);
  EXPECT_TRUE(w.pendingLists().empty());
  EXPECT_EQ(toHex(w.finish()), "c3c20102");

  RlpWriter empty = eth::rlp::initRlpList(1);
  // An empty list is complete as soon as it starts and fills its parent's single slot.
  empty.startList(0);
  EXPECT_EQ(toHex(empty.finish()), "c1c0");
}

TEST(RlpWriter, TopLevelItemsFollowEachOther) {
  RlpWriter w;
  w.append(0);
  w.startList(0);
  EXPECT_EQ(toHex(w.finish()), "80c0");

  RlpWriter after = eth::rlp::initRlpList(1);
  after.append(1);
  // The one-item list is already closed, so the 2 follows it at top level.
  after.append(2);
  EXPECT_EQ(toHex(after.finish()), "c10102");
}

TEST(RlpWriter, FinishWhileAListIsPendingFailsAndLeavesTheWriterUsable) {
  RlpWriter w = eth::rlp::initRlpList(3);
  w.append(1).append(2);
  try {
    (void)w.finish();
    FAIL();
  } catch (const eth::rlp::PrematureFinalizationError& e) {
    EXPECT_STREQ(e.what(), "Insufficient number of elements written to a started list");
  }
  static_assert(!std::is_base_of_v<toolbin::CatchableError, eth::rlp::PrematureFinalizationError>);
  // The two items written before the failed finish are still there; only the third was lacking.
  w.append(3);
  EXPECT_EQ(toHex(w.finish()), "c3010203");
  EXPECT_EQ(toHex(w.finish()), "c3010203");  // finish changes nothing
}

TEST(RlpWriter, LongListLengthsUseSeveralBytes) {
  // A 300-byte payload needs a two-byte length: f9 01 2c.
  RlpWriter w = eth::rlp::initRlpList(1);
  w.append(Bytes(297, 0x22));  // b9 01 29 + 297 bytes = 300
  const Bytes out = w.finish();
  // The outer prefix f9 01 2c is followed by the blob's b9 01 29 (297). The total is 3 + 300 = 303
  // bytes.
  EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 6)), "f9012cb90129");
  EXPECT_EQ(out.size(), 303u);
}

}  // namespace
