/*
 * Exercises a bounded queue that keeps messages in ascending pow beside an index of their digests.
 * The tests fill it through wt::add under a fixed clock, then compare the ids in storage order
 * with an expected list. expectConsistent checks that index and items still agree after additions,
 * evictions and pruning.
 */
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolbin/errors.hpp"

namespace wt = eth::p2p::whisper_types;

namespace {

// Earlier than every expiry used here, the lowest being 1500, so a message offered at this time is
// refused for its pow or as a duplicate, not for its age.
constexpr double kNow = 1000.0;

// A message told apart by `id` (its digest), with the given pow and expiry.
wt::Message msg(uint8_t id, double pow, uint32_t expiry = 2000) {
  wt::Message m;
  m.env.expiry = expiry;
  m.env.ttl = 10;
  // The payload carries the id because ids() reads it back from there, and it keeps messages apart
  // even when a test clears the digest.
  m.env.data = {id};
  m.hash.data[0] = id;
  m.hash.data[31] = id;
  m.pow = pow;
  return m;
}

wt::EpochClock at(double t) {
  return [t] { return t; };
}

std::vector<uint8_t> ids(const wt::Queue& q) {
  std::vector<uint8_t> out;
  for (const auto& m : q.items) out.push_back(m.env.data[0]);
  return out;
}

// Two items with one digest must give two index entries, so comparing the sizes catches a missing
// or leftover entry that the lookups alone would pass.
void expectConsistent(const wt::Queue& q) {
  ASSERT_EQ(q.itemHashes.size(), q.items.size());
  for (const auto& m : q.items) EXPECT_TRUE(q.itemHashes.contains(m.hash));
  for (std::size_t i = 1; i < q.items.size(); ++i) EXPECT_LE(q.items[i - 1].pow, q.items[i].pow);
}

}  // namespace

TEST(Queue, InitAndCmpPow) {
  const wt::Queue q = wt::initQueue(256);
  EXPECT_EQ(q.capacity, 256);
  EXPECT_TRUE(q.items.empty());
  EXPECT_THROW(wt::initQueue(0), toolbin::AssertionDefect);

  // NaN is neither greater nor equal, so the result is -1 on whichever side it stands, and
  // swapping the arguments does not flip the sign.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wt::cmpPow(msg(1, 2.0), msg(2, 1.0)), 1);
  EXPECT_EQ(wt::cmpPow(msg(1, 1.0), msg(2, 1.0)), 0);
  EXPECT_EQ(wt::cmpPow(msg(1, 1.0), msg(2, 2.0)), -1);
  EXPECT_EQ(wt::cmpPow(msg(1, nan), msg(2, 1.0)), -1);
  EXPECT_EQ(wt::cmpPow(msg(1, 1.0), msg(2, nan)), -1);
}

TEST(Queue, KeepsAscendingPowNewestFirstAmongEquals) {
  wt::Queue q = wt::initQueue(10);
  for (auto [id, pow] : std::vector<std::pair<uint8_t, double>>{{1, 2.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}, {5, 2.0}}) {
    EXPECT_TRUE(wt::add(q, msg(id, pow), at(kNow)));
  }
  // Each message goes in front of its equals: 2,1 becomes 2,3,1, then 2,3,1,4, and the last pow of
  // 2.0 gives 2,5,3,1,4.
  EXPECT_EQ(ids(q), (std::vector<uint8_t>{2, 5, 3, 1, 4}));
  expectConsistent(q);
}

TEST(Queue, EvictionAtCapacity) {
  struct Case {
    const char* what;
    wt::Message offered;
    bool stored;
    std::vector<uint8_t> after;
  } cases[] = {
      {"lower pow is refused", msg(9, 0.5), false, {1, 2, 3}},
      {"higher pow evicts the lowest", msg(9, 2.5), true, {2, 9, 3}},
      {"equal pow, later expiry evicts", msg(9, 1.0, 2001), true, {9, 2, 3}},
      {"equal pow, same expiry evicts", msg(9, 1.0, 2000), true, {9, 2, 3}},
      {"equal pow, earlier expiry is refused", msg(9, 1.0, 1999), false, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // A new queue per case keeps id 1, with pow 1.0 and expiry 2000, as the item to beat. Pow
    // decides first and expiry only on a tie, where 2000 still wins and 1999 loses.
    wt::Queue q = wt::initQueue(3);
    ASSERT_TRUE(wt::add(q, msg(1, 1.0), at(kNow)));
    ASSERT_TRUE(wt::add(q, msg(2, 2.0), at(kNow)));
    ASSERT_TRUE(wt::add(q, msg(3, 3.0), at(kNow)));
    EXPECT_EQ(wt::add(q, c.offered, at(kNow)), c.stored) << c.what;
    EXPECT_EQ(ids(q), c.after) << c.what;
    expectConsistent(q);
  }
}

TEST(Queue, DuplicateIsRefusedWithoutEvicting) {
  wt::Queue q = wt::initQueue(3);
  ASSERT_TRUE(wt::add(q, msg(1, 1.0), at(kNow)));
  EXPECT_FALSE(wt::add(q, msg(1, 1.0), at(kNow)));
  ASSERT_TRUE(wt::add(q, msg(2, 2.0), at(kNow)));
  ASSERT_TRUE(wt::add(q, msg(3, 3.0), at(kNow)));
  // The same message relayed again by another peer, at a full queue.
  EXPECT_FALSE(wt::add(q, msg(3, 3.0), at(kNow)));
  // Pow 2.0 beats the lowest item's 1.0, so evicting before looking for duplicates would lose id 1
  // for nothing.
  EXPECT_FALSE(wt::add(q, msg(2, 2.0), at(kNow)));
  EXPECT_EQ(ids(q), (std::vector<uint8_t>{1, 2, 3}));
  // Differing in one field only (direct delivery) is a different message.
  auto direct = msg(3, 3.0);
  direct.isP2P = true;
  // The queue is full, so storing this evicts id 1, and the index then holds the digest of id 3
  // twice.
  EXPECT_TRUE(wt::add(q, direct, at(kNow)));
  expectConsistent(q);
}

TEST(Queue, MessagesSharingADigestStayApart) {
  // Unmined messages all have the zero digest; they differ in their data.
  auto unmined = [](uint8_t id, uint32_t expiry) {
    wt::Message m = msg(id, 0.0, expiry);
    m.hash = {};
    return m;
  };
  wt::Queue q = wt::initQueue(4);
  ASSERT_TRUE(wt::add(q, unmined(1, 1500), at(kNow)));
  ASSERT_TRUE(wt::add(q, unmined(2, 1600), at(kNow)));
  EXPECT_FALSE(wt::add(q, unmined(1, 1500), at(kNow)));
  EXPECT_FALSE(wt::add(q, unmined(2, 1600), at(kNow)));
  EXPECT_EQ(q.itemHashes.count(wt::MDigest{}), 2u);
  // Dropping one leaves the other's entry: it is still known as queued.
  wt::prune(q, at(1550.0));
  EXPECT_EQ(ids(q), (std::vector<uint8_t>{2}));
  EXPECT_EQ(q.itemHashes.count(wt::MDigest{}), 1u);
  EXPECT_FALSE(wt::add(q, unmined(2, 1600), at(1550.0)));
  EXPECT_TRUE(wt::contains(q, unmined(2, 1600)));
  EXPECT_FALSE(wt::contains(q, unmined(1, 1500)));
  expectConsistent(q);
}

TEST(Queue, FullQueueMakesRoomFromExpiredMessagesFirst) {
  wt::Queue q = wt::initQueue(3);
  ASSERT_TRUE(wt::add(q, msg(1, 5.0, 1500), at(kNow)));
  ASSERT_TRUE(wt::add(q, msg(2, 6.0, 2000), at(kNow)));
  ASSERT_TRUE(wt::add(q, msg(3, 7.0, 1500), at(kNow)));
  // At 1600 the two messages expiring at 1500 are gone: nothing is evicted.
  EXPECT_TRUE(wt::add(q, msg(4, 0.1, 3000), at(1600.0)));
  // With both expired messages gone only id 2 remains, so pow 0.1 gets in although the lowest pow
  // had been 5.0.
  EXPECT_EQ(ids(q), (std::vector<uint8_t>{4, 2}));
  expectConsistent(q);
}

TEST(Queue, PruneDropsExpiredKeepingOrder) {
  struct Case {
    double now;
    std::vector<uint8_t> kept;
  } cases[] = {
      {1499.0, {1, 2, 3, 4}},
      {1500.0, {2, 4}},    // expiring in the current second is dropped
      {1500.99, {2, 4}},
      {2000.0, {}},
      {-1.0, {1, 2, 3, 4}},
      {std::numeric_limits<double>::quiet_NaN(), {1, 2, 3, 4}},
      {1e30, {}},
  };
  // A negative time or NaN expires nothing, while 1e30, past the range of a 32-bit expiry, expires
  // everything.
  for (const auto& c : cases) {
    wt::Queue q = wt::initQueue(10);
    ASSERT_TRUE(wt::add(q, msg(1, 1.0, 1500), at(kNow)));
    ASSERT_TRUE(wt::add(q, msg(2, 2.0, 1600), at(kNow)));
    ASSERT_TRUE(wt::add(q, msg(3, 3.0, 1500), at(kNow)));
    ASSERT_TRUE(wt::add(q, msg(4, 4.0, 1700), at(kNow)));
    wt::prune(q, at(c.now));
    EXPECT_EQ(ids(q), c.kept) << c.now;
    expectConsistent(q);
  }
}
