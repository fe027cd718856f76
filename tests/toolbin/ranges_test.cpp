/*
 * Tests Range, a view that shares ownership of a byte sequence, and toMemRange, which yields a
 * pointer and size into an array. The Range cases cover wrapping, slicing, indexing and lifetime.
 * Bounds are inclusive in both, and bad ones raise AssertionDefect.
 */
#include "toolbin/ranges/typedranges.hpp"

#include <gtest/gtest.h>

namespace {

using toolbin::AssertionDefect;
using toolbin::Bytes;
using toolbin::Range;
using toolbin::toImmutableRange;

Range five() { return toImmutableRange(Bytes{10, 11, 12, 13, 14}); }

TEST(Range, EmptySequenceGivesHolderlessEmptyRange) {
  const Range r = toImmutableRange(Bytes{});
  EXPECT_EQ(r.len(), 0);
  EXPECT_EQ(r.high(), -1);
  EXPECT_EQ(r.holder(), nullptr);
  EXPECT_EQ(r.baseAddr(), nullptr);
  EXPECT_TRUE(r.toSeq().empty());
  EXPECT_THROW(r[0], AssertionDefect);
}

TEST(Range, WrappingSharesTheSequenceWithoutCopying) {
  auto seq = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  const Range r = toImmutableRange(seq);
  EXPECT_EQ(r.baseAddr(), seq->data());
  Bytes moved{4, 5, 6};
  const uint8_t* storage = moved.data();
  // Moving a vector hands over its buffer, so an equal address shows that the bytes were not
  // copied.
  EXPECT_EQ(toImmutableRange(std::move(moved)).baseAddr(), storage);
}

TEST(Range, Slices) {
  const Range r = five();
  struct Case {
    int64_t b, e;
    Bytes want;
  } cases[] = {{0, -1, {10, 11, 12, 13, 14}}, {2, -1, {12, 13, 14}}, {1, -2, {11, 12, 13}}, {3, 2, {}}};
  for (const auto& c : cases) {
    const Range s = r.slice(c.b, c.e);
    EXPECT_EQ(s.toSeq(), c.want) << c.b << ".." << c.e;
    EXPECT_EQ(s.holder(), r.holder());
  }
}

TEST(Range, SliceBoundsAreAsserted) {
  const Range r = five();
  // 5..4 would be empty, but its start is already past the last index, 4. 3..1 fails because the
  // end lies more than one below the start.
  for (auto [b, e] : {std::pair<int64_t, int64_t>{5, 4}, {-1, 2}, {0, 5}, {3, 1}})
    EXPECT_THROW(r.slice(b, e), AssertionDefect) << b << ".." << e;
  const Range empty;
  EXPECT_THROW(empty.slice(0, -1), AssertionDefect);
  EXPECT_THROW(empty.slice(0, 0), AssertionDefect);
}

TEST(Range, SliceKeepsBytesAliveAfterSourceIsGone) {
  Range inner;
  {
    const Range outer = toImmutableRange(Bytes{1, 2, 3, 4, 5, 6});
    // The second slice counts from the first: 1..4 gives 2, 3, 4, 5, and 1..2 of that gives 3, 4.
    inner = outer.slice(1, 4).slice(1, 2);
  }
  EXPECT_EQ(inner.toSeq(), (Bytes{3, 4}));
}

TEST(Range, IndexingChecksBothEnds) {
  const Range r = five();
  EXPECT_EQ(r[4], 14);
  EXPECT_EQ(r[0], 10);
  EXPECT_THROW(r[5], AssertionDefect);
  EXPECT_THROW(r[-1], AssertionDefect);
  const Range s = r.slice(1, 2);
  EXPECT_THROW(s[2], AssertionDefect);  // inside the holder, outside the slice
}

TEST(Range, InPlaceChangesOfTheSourceAreSeen) {
  auto seq = std::make_shared<Bytes>(Bytes{1, 2, 3});
  const Range r = toImmutableRange(std::shared_ptr<const Bytes>(seq));
  (*seq)[1] = 9;
  EXPECT_EQ(r[1], 9);
}

TEST(MemRange, Bounds) {
  const toolbin::ByteArray<16> a{};
  EXPECT_EQ(toolbin::toMemRange(a, 0, 15).size, 16u);
  EXPECT_EQ(toolbin::toMemRange(a, 7, 7).size, 1u);
  EXPECT_EQ(toolbin::toMemRange(a, 7, 7).start, a.data() + 7);
  // Unlike Range::slice, toMemRange refuses an end one below the start.
  EXPECT_THROW(toolbin::toMemRange(a, 8, 7), AssertionDefect);
  EXPECT_THROW(toolbin::toMemRange(a, 0, 16), AssertionDefect);
  EXPECT_THROW(toolbin::toMemRange(a, -1, 3), AssertionDefect);
}

}  // namespace
