#include "eth/p2p/kademlia.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kademlia_test_access.hpp"
#include "support/loop_fixture.hpp"

namespace {

using namespace eth::p2p;
using bigword::UInt256;

// A node with a chosen id; the table never looks at the key beyond identity.
Node fakeNode(const UInt256& id, uint32_t tag, uint16_t port = 30303, const char* ip = "127.0.0.1") {
  NodeData d;
  d.id = id;
  for (int i = 0; i < 4; ++i) d.node.pubkey.data[i] = static_cast<uint8_t>(tag >> (8 * i));
  d.node.pubkey.data[63] = 1;
  d.node.address.ip = horlo::parseIpAddress(ip);
  d.node.address.udpPort = port;
  d.node.address.tcpPort = port;
  return Node(std::make_shared<const NodeData>(d));
}

UInt256 top(uint64_t v) { return bigword::u256(v) << 192; }  // v in the most significant word

TEST(RoutingTable, StartsWithOneBucketAndRefusesItself) {
  Node self = fakeNode(top(1), 0);
  RoutingTable t;
  t.init(self);
  ASSERT_EQ(t.buckets().size(), 1u);
  EXPECT_EQ(t.buckets()[0]->istart, bigword::zero<256>());
  EXPECT_EQ(t.buckets()[0]->iend, bigword::high<256>());
  EXPECT_EQ(t.len(), 0u);
  EXPECT_TRUE(t.neighbours(top(5), 16).empty());
  EXPECT_EQ(t.notFullBuckets().size(), 1u);
  EXPECT_FALSE(t.addNode(fakeNode(top(9), 0)));  // same key as self
  EXPECT_EQ(t.len(), 0u);
}

TEST(RoutingTable, ReAddMovesToTailWithTheNewAddress) {
  RoutingTable t;
  t.init(fakeNode(top(1), 0));
  t.addNode(fakeNode(top(2), 1));
  t.addNode(fakeNode(top(3), 2));
  t.addNode(fakeNode(top(2), 1, 40000));
  const auto& nodes = t.buckets()[0]->nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1], fakeNode(top(2), 1));
  EXPECT_EQ(nodes[1]->node.address.udpPort, 40000);
}

TEST(RoutingTable, SeventeenthNodeSplitsTheBucketHoldingOwnId) {
  RoutingTable t;
  t.init(fakeNode(bigword::zero<256>(), 0));
  // 8 nodes in each half, then one more in the upper half.
  for (uint32_t i = 0; i < 8; ++i) t.addNode(fakeNode(top(i + 1), 100 + i));
  for (uint32_t i = 0; i < 8; ++i) t.addNode(fakeNode(top(0x8000000000000000ull + i), 200 + i));
  EXPECT_EQ(t.buckets().size(), 1u);
  Node extra = fakeNode(top(0x9000000000000000ull), 300);
  EXPECT_FALSE(t.addNode(extra));
  ASSERT_EQ(t.buckets().size(), 2u);
  EXPECT_EQ(t.buckets()[0]->iend, bigword::high<256>() >> 1);  // 2^255 - 1
  EXPECT_EQ(t.buckets()[0]->len(), 8u);
  EXPECT_EQ(t.buckets()[1]->len(), 9u);
  EXPECT_TRUE(t.contains(extra));
  EXPECT_EQ(t.len(), 17u);
}

TEST(RoutingTable, FullFarBucketSplitsOnlyOffTheHopBoundary) {
  // Own id in the lower half; fill the upper half with ids sharing `shared` bits.
  for (int shared : {8, 9}) {
    RoutingTable t;
    t.init(fakeNode(bigword::zero<256>(), 0));
    t.addNode(fakeNode(top(1), 1));
    // Force the first split: 16 upper-half nodes plus one.
    std::vector<Node> far;
    for (uint32_t i = 0; i < 16; ++i) {
      // bit 255 set, then bits below `shared` vary: a common prefix of exactly `shared` bits
      UInt256 id = (bigword::one<256>() << 255) | (bigword::u256(i % 2 == 0 ? 0 : 1) << (255 - shared)) |
                   bigword::u256(i);
      far.push_back(fakeNode(id, 10 + i));
    }
    for (const Node& n : far) t.addNode(n);
    std::size_t bucketsBefore = t.buckets().size();
    UInt256 newcomerId = (bigword::one<256>() << 255) | bigword::u256(1000);
    Node candidate = t.addNode(fakeNode(newcomerId, 99));
    if (shared == 8) {
      EXPECT_TRUE(candidate) << "a bucket on the hop boundary is not split";
      EXPECT_EQ(candidate, t.bucketForNode(far[0])->head());
      EXPECT_EQ(t.buckets().size(), bucketsBefore);
    } else {
      EXPECT_FALSE(candidate);
      EXPECT_GT(t.buckets().size(), bucketsBefore);
    }
  }
}

TEST(RoutingTable, ReplacementCacheIsBoundedAndDistinct) {
  auto bucket = newKBucket(bigword::zero<256>(), bigword::high<256>());
  for (uint32_t i = 0; i < 16; ++i) bucket->add(fakeNode(top(i + 1), i));
  for (uint32_t i = 0; i < 40; ++i) EXPECT_TRUE(bucket->add(fakeNode(top(100 + i), 100 + i)));
  EXPECT_EQ(bucket->replacementCache.size(), ReplacementCacheCapacity);
  EXPECT_EQ(bucket->replacementCache.front(), fakeNode(top(124), 124));  // oldest dropped
  bucket->add(fakeNode(top(130), 130));                                 // re-offer moves to the end
  EXPECT_EQ(bucket->replacementCache.size(), ReplacementCacheCapacity);
  EXPECT_EQ(bucket->replacementCache.back(), fakeNode(top(130), 130));
  bucket->removeNode(fakeNode(top(1), 0));
  EXPECT_EQ(bucket->len(), 15u);
  EXPECT_EQ(bucket->replacementCache.size(), ReplacementCacheCapacity);
}

TEST(RoutingTable, SharedPrefixAndSorting) {
  EXPECT_EQ(computeSharedPrefixBits({}), 256);
  EXPECT_EQ(computeSharedPrefixBits({fakeNode(top(1), 1)}), 256);
  EXPECT_EQ(computeSharedPrefixBits({fakeNode(top(0), 1), fakeNode(bigword::one<256>() << 255, 2)}), 0);
  EXPECT_EQ(computeSharedPrefixBits({fakeNode(top(0xF0), 1), fakeNode(top(0xF1), 2)}), 63);

  std::vector<Node> nodes;
  for (uint32_t i = 0; i < 5; ++i) nodes.push_back(fakeNode(bigword::u256(10 * (5 - i)), i));
  auto all = nodes;
  sortByDistance(all, bigword::u256(0), 0);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front()->id, bigword::u256(10));
  sortByDistance(nodes, bigword::u256(0), 3);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[2]->id, bigword::u256(30));
}

TEST(RoutingTable, NeighboursAreClosestAndNeverTheTarget) {
  RoutingTable t;
  t.init(fakeNode(bigword::high<256>(), 0));
  for (uint32_t i = 1; i <= 40; ++i) t.addNode(fakeNode(bigword::u256(i) << 200, i));
  UInt256 target = bigword::u256(7) << 200;
  auto n = t.neighbours(target, 16);
  ASSERT_EQ(n.size(), 16u);
  for (const Node& x : n) EXPECT_NE(x->id, target);
  for (std::size_t i = 1; i < n.size(); ++i) EXPECT_LE(n[i - 1]->id ^ target, n[i]->id ^ target);
}

// ---- address diversity ----

horlo::IpAddress ipv4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  horlo::IpAddress ip;
  ip.family = horlo::IpAddress::Family::IPv6;
  ip.bytes[10] = ip.bytes[11] = 0xFF;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

TEST(Subnets, LocalRangesAreExemptAndOthersCountByTheirBlock) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},    {"127.255.1.1", true},   {"10.1.2.3", true},     {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.15.0.1", false}, {"172.32.0.1", false},  {"192.168.7.1", true},
      {"192.169.0.1", false}, {"169.254.3.4", true},   {"169.253.0.1", false}, {"192.0.2.1", false},
      {"::1", true},          {"::2", false},          {"fc00::1", true},      {"fdff::1", true},
      {"fe80::1", true},      {"febf::1", true},       {"fec0::1", false},     {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    const horlo::IpAddress ip = horlo::parseIpAddress(c.ip);
    EXPECT_EQ(isLocalAddress(ip), c.local) << c.ip;
    EXPECT_EQ(subnetOf(ip).has_value(), !c.local) << c.ip;
    EXPECT_TRUE(subnetOf(ip, false).has_value()) << c.ip;
  }
  // An IPv4-mapped IPv6 address is the IPv4 address it carries.
  EXPECT_TRUE(isLocalAddress(ipv4Mapped(127, 0, 0, 1)));
  EXPECT_TRUE(isLocalAddress(ipv4Mapped(192, 168, 0, 1)));
  EXPECT_FALSE(isLocalAddress(ipv4Mapped(192, 0, 2, 7)));
  EXPECT_EQ(subnetOf(ipv4Mapped(192, 0, 2, 7)), subnetOf(horlo::parseIpAddress("192.0.2.200")));

  auto same = [](const char* a, const char* b) {
    return subnetOf(horlo::parseIpAddress(a), false) == subnetOf(horlo::parseIpAddress(b), false);
  };
  EXPECT_TRUE(same("192.0.2.1", "192.0.2.254"));
  EXPECT_FALSE(same("192.0.2.1", "192.0.3.1"));
  EXPECT_FALSE(same("192.0.2.1", "198.51.100.1"));
  EXPECT_TRUE(same("127.0.0.1", "127.0.0.9"));
  EXPECT_FALSE(same("127.0.0.1", "127.0.1.1"));
  EXPECT_TRUE(same("2001:db8:1::1", "2001:db8:1:ffff::2"));
  EXPECT_FALSE(same("2001:db8:1::1", "2001:db8:2::1"));
  // An IPv6 block never equals an IPv4 one.
  EXPECT_FALSE(same("::", "0.0.0.0"));
}

// An id in bucket i of a table whose own id is 0 and whose first bucket was
// split five times: bucket i (0 the farthest) covers [2^(255-i), 2^(256-i)).
UInt256 inBucket(int i, uint64_t j) { return (bigword::one<256>() << (255 - i)) | bigword::u256(j); }

RoutingTable splitTable(SubnetLimits limits = {}) {
  RoutingTable t;
  t.init(fakeNode(bigword::zero<256>(), 0), limits);
  for (int i = 0; i < 5; ++i) t.splitBucket(0);
  return t;
}

TEST(RoutingTable, ASubnetTakesTwoPlacesPerBucket) {
  RoutingTable t;
  t.init(fakeNode(bigword::zero<256>(), 0));
  Node a = fakeNode(top(1), 1, 1, "192.0.2.1"), b = fakeNode(top(2), 2, 1, "192.0.2.2");
  Node c = fakeNode(top(3), 3, 1, "192.0.2.3");
  t.addNode(a);
  t.addNode(b);
  EXPECT_FALSE(t.addNode(c));
  EXPECT_FALSE(t.contains(c));
  EXPECT_TRUE(t.buckets()[0]->replacementCache.empty());
  // Other subnets and refreshes of the two are not held back.
  EXPECT_FALSE(t.addNode(fakeNode(top(4), 4, 1, "192.0.3.1")));
  EXPECT_FALSE(t.addNode(fakeNode(top(1), 1, 2, "192.0.2.1")));
  EXPECT_EQ(t.len(), 3u);
  // A node that leaves frees its place.
  t.removeNode(a);
  t.addNode(c);
  EXPECT_TRUE(t.contains(c));
  EXPECT_FALSE(t.addNode(a));
  EXPECT_FALSE(t.contains(a));
}

TEST(RoutingTable, ASubnetTakesTenPlacesInTheTable) {
  RoutingTable t = splitTable();
  ASSERT_EQ(t.buckets().size(), 6u);
  std::vector<Node> held;
  for (int i = 0; i < 5; ++i)
    for (uint64_t j = 0; j < 2; ++j) {
      held.push_back(fakeNode(inBucket(i, j), uint32_t(10 * i + j + 1), 1, "198.51.100.7"));
      t.addNode(held.back());
    }
  EXPECT_EQ(t.len(), 10u);
  Node eleventh = fakeNode(inBucket(5, 0), 99, 1, "198.51.100.8");
  t.addNode(eleventh);
  EXPECT_FALSE(t.contains(eleventh));
  // IPv6 counts by its /48 the same way.
  for (uint64_t j = 0; j < 2; ++j) t.addNode(fakeNode(inBucket(5, 10 + j), uint32_t(200 + j), 1, "2001:db8:5::1"));
  EXPECT_EQ(t.len(), 12u);
  t.removeNode(held[3]);
  t.addNode(eleventh);
  EXPECT_TRUE(t.contains(eleventh));
  // A refresh that moves an entry into the full subnet leaves it as it was.
  Node moved = fakeNode(inBucket(5, 10), 200, 1, "198.51.100.9");
  t.addNode(moved);
  EXPECT_EQ(t.find(moved)->node.address.ip, horlo::parseIpAddress("2001:db8:5::1"));
  // Out of it, the entry takes the new address and its place is free.
  t.addNode(fakeNode(inBucket(0, 0), 1, 1, "203.0.113.1"));
  EXPECT_EQ(t.find(held[0])->node.address.ip, horlo::parseIpAddress("203.0.113.1"));
  t.addNode(moved);
  EXPECT_EQ(t.find(moved)->node.address.ip, horlo::parseIpAddress("198.51.100.9"));
}

TEST(RoutingTable, LocalAddressesAreNeverRefusedUnlessTheExemptionIsOff) {
  for (const char* ip : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "fc00::1", "fe80::1", "::1"}) {
    for (bool exempt : {true, false}) {
      SCOPED_TRACE(std::string(ip) + (exempt ? " exempt" : " counted"));
      RoutingTable t = splitTable({.exemptLocal = exempt});
      for (int i = 0; i < 6; ++i)
        for (uint64_t j = 0; j < 12; ++j) t.addNode(fakeNode(inBucket(i, j), uint32_t(100 * i + j + 1), 1, ip));
      EXPECT_EQ(t.len(), exempt ? 72u : 10u);
    }
  }
}

TEST(RoutingTable, AFullBucketNeitherCachesNorChallengesForARefusedNode) {
  RoutingTable t;
  t.init(fakeNode(bigword::zero<256>(), 0));
  t.addNode(fakeNode(top(1), 1));
  // 16 upper-half nodes sharing 8 bits: a far bucket that does not split.
  for (uint32_t i = 0; i < 16; ++i) {
    UInt256 id = (bigword::one<256>() << 255) | (bigword::u256(i % 2) << 247) | bigword::u256(i);
    t.addNode(fakeNode(id, 10 + i, 1, i < 2 ? "192.0.2.1" : "127.0.0.1"));
  }
  KBucketRef far = t.bucketForNode(fakeNode(bigword::one<256>() << 255, 9));
  ASSERT_TRUE(far->isFull());
  EXPECT_FALSE(t.addNode(fakeNode((bigword::one<256>() << 255) | bigword::u256(1000), 98, 1, "192.0.2.2")));
  EXPECT_TRUE(far->replacementCache.empty());
  Node other = fakeNode((bigword::one<256>() << 255) | bigword::u256(1001), 99, 1, "203.0.113.1");
  EXPECT_EQ(t.addNode(other), far->head());
  EXPECT_EQ(far->replacementCache, std::vector<Node>{other});
}

// ---- protocol, against a fake wire ----

struct FakeWire : DiscoveryWire {
  std::vector<std::string> log;
  std::vector<std::vector<Node>> neighboursSent;
  uint8_t counter = 0;
  toolbin::Bytes sendPing(const Node& n) override {
    log.push_back("ping " + toString(n));
    return toolbin::Bytes(32, ++counter);
  }
  void sendPong(const Node& n, const ciphra::MDigest&) override { log.push_back("pong " + toString(n)); }
  void sendFindNode(const Node& n, const NodeId&) override { log.push_back("find_node " + toString(n)); }
  void sendNeighbours(const Node& n, const std::vector<Node>& nodes) override {
    log.push_back("neighbours " + toString(n));
    neighboursSent.push_back(nodes);
  }
};

class Kademlia : public horlo::testing::LoopFixture {
protected:
  FakeWire wire;
  Node self = fakeNode(bigword::zero<256>(), 0, 1);
  KademliaRef k = newKademliaProtocol(self, wire, shortSettings());
  RoutingTable& routing = KademliaTestAccess::routing(*k);
  void TearDown() override {
    // Let every expiry run out so no wait outlives the test, nor an exchange
    // in flight that holds the table: the loop's end would leave it held.
    runUntil([&] { return !k->waiting() && k->rcCount() == 1; }, 400);
    LoopFixture::TearDown();
  }
  void prove(const Node& n) { KademliaTestAccess::recordEndpointProof(*k, n); }
  toolbin::Bytes lastToken() const { return toolbin::Bytes(32, wire.counter); }
};

// The discovery settings' limits hold for nodes that bond: one that is
// refused has bonded all the same but stays out of the table.
TEST_F(Kademlia, ABondedNodeBeyondItsSubnetsLimitStaysOutOfTheTable) {
  DiscoverySettings s = shortSettings();
  s.subnetLimits.perBucket = 1;
  KademliaRef limited = newKademliaProtocol(self, wire, s);
  Node first = fakeNode(top(5), 5, 1, "192.0.2.1"), second = fakeNode(top(6), 6, 1, "192.0.2.2");
  for (const Node& n : {first, second}) {
    auto f = bond(limited, n);
    limited->recvPong(n, lastToken());
    runTurns(2);
    limited->recvPing(n, ciphra::MDigest{});
    ASSERT_TRUE(runUntil([&] { return f.finished(); }));
    EXPECT_TRUE(f.read());
  }
  EXPECT_TRUE(limited->knows(first));
  EXPECT_FALSE(limited->knows(second));
  runUntil([&] { return !limited->waiting() && limited->rcCount() == 1; }, 400);
}

TEST_F(Kademlia, BondWithKnownNodeSendsNothing) {
  Node n = fakeNode(top(5), 5);
  routing.addNode(n);
  auto f = bond(k, n);
  ASSERT_TRUE(f.finished());
  EXPECT_TRUE(f.read());
  EXPECT_TRUE(wire.log.empty());
  EXPECT_FALSE(bond(k, self).read());
}

TEST_F(Kademlia, BondCompletesOnPongThenPing) {
  Node n = fakeNode(top(5), 5);
  auto f = bond(k, n);
  EXPECT_EQ(wire.log, std::vector<std::string>{"ping Node[127.0.0.1:30303]"});
  auto again = bond(k, n);  // shares the bond in flight: no second ping
  EXPECT_EQ(wire.log.size(), 1u);
  k->recvPong(n, lastToken());
  runTurns(2);
  EXPECT_FALSE(f.finished());  // now waiting for the node's ping
  k->recvPing(n, ciphra::MDigest{});
  ASSERT_TRUE(runUntil([&] { return f.finished() && again.finished(); }));
  EXPECT_TRUE(f.read());
  EXPECT_TRUE(again.read());
  EXPECT_TRUE(routing.contains(n));
  EXPECT_TRUE(k->hasEndpointProof(n));
}

TEST_F(Kademlia, PongFromAnotherKeyDoesNotCount) {
  Node n = fakeNode(top(5), 5);
  auto f = bond(k, n);
  k->recvPong(fakeNode(top(5), 6), lastToken());
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 400));
  EXPECT_FALSE(f.read());
}

TEST_F(Kademlia, FailedBondRemovesNodeAndLeavesTheCache) {
  Node n = fakeNode(top(5), 5);
  routing.addNode(n);
  routing.removeNode(n);
  routing.bucketForNode(n)->addReplacement(n);
  auto f = bond(k, n);
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 400));
  EXPECT_FALSE(f.read());
  EXPECT_FALSE(routing.contains(n));
  EXPECT_TRUE(routing.bucketForNode(n)->replacementCache.empty());
}

TEST_F(Kademlia, PingFromUnprovenNodeIsAnsweredAndPingedBack) {
  Node n = fakeNode(top(5), 5);
  k->recvPing(n, ciphra::MDigest{});
  EXPECT_FALSE(routing.contains(n));  // not before its endpoint is proven
  EXPECT_EQ(wire.log, (std::vector<std::string>{"pong Node[127.0.0.1:30303]", "ping Node[127.0.0.1:30303]"}));
  // Without the pong, its find_node gets no answer.
  k->recvFindNode(n, top(1));
  EXPECT_TRUE(wire.neighboursSent.empty());
  k->recvPong(n, lastToken());
  EXPECT_TRUE(k->hasEndpointProof(n));
  // In the table at once: a find_node right behind the pong is answered.
  EXPECT_TRUE(routing.contains(n));
  k->recvFindNode(n, top(1));
  EXPECT_EQ(wire.neighboursSent.size(), 1u);
  k->recvPing(n, ciphra::MDigest{});  // proven now: only a pong
  EXPECT_EQ(wire.log.back(), "pong Node[127.0.0.1:30303]");
  EXPECT_EQ(wire.log.size(), 4u);
}

// A pong proves the key only at the address its ping went to, so a find_node
// signed with that key but sent from elsewhere (a forged source, to reflect our
// answer at a victim) is not answered.
TEST_F(Kademlia, EndpointProofHoldsOnlyForThePingedAddress) {
  Node atA = fakeNode(top(5), 5, 30303);
  Node atB = fakeNode(top(5), 5, 40000);  // same key, another source
  auto f = bond(k, atA);
  k->recvPong(atB, lastToken());  // still matches the wait: the key signed it
  EXPECT_TRUE(k->hasEndpointProof(atA));
  EXPECT_FALSE(k->hasEndpointProof(atB));
  k->recvPing(atA, ciphra::MDigest{});
  ASSERT_TRUE(runUntil([&] { return f.finished(); }));
  ASSERT_TRUE(f.read());
  ASSERT_TRUE(routing.contains(atB));  // the table knows the key

  k->recvFindNode(atB, top(1));
  EXPECT_TRUE(wire.neighboursSent.empty());
  k->recvFindNode(atA, top(1));
  EXPECT_EQ(wire.neighboursSent.size(), 1u);
  EXPECT_EQ(wire.log.back(), "neighbours Node[127.0.0.1:30303]");
}

TEST_F(Kademlia, FindNodeAnswerIsSortedById) {
  Node remote = fakeNode(top(2), 2);
  routing.addNode(remote);
  prove(remote);
  for (uint32_t i = 10; i < 30; ++i) routing.addNode(fakeNode(bigword::u256(i) << 100, i));
  k->recvFindNode(remote, bigword::zero<256>());
  ASSERT_EQ(wire.neighboursSent.size(), 1u);
  const auto& sent = wire.neighboursSent[0];
  EXPECT_EQ(sent.size(), 16u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1]->id, sent[i]->id);
  // Unknown remote: ignored.
  k->recvFindNode(fakeNode(top(3), 3), bigword::zero<256>());
  EXPECT_EQ(wire.neighboursSent.size(), 1u);
}

TEST_F(Kademlia, NeighboursWaitCollectsSixteenSkippingSelf) {
  Node remote = fakeNode(top(2), 2);
  auto f = KademliaTestAccess::waitNeighbours(*k, remote);
  std::vector<Node> first{self};
  for (uint32_t i = 0; i < 12; ++i) first.push_back(fakeNode(top(100 + i), 100 + i));
  k->recvNeighbours(remote, first);
  EXPECT_FALSE(f.finished());
  std::vector<Node> second;
  for (uint32_t i = 0; i < 6; ++i) second.push_back(fakeNode(top(200 + i), 200 + i));
  k->recvNeighbours(remote, second);
  ASSERT_TRUE(runUntil([&] { return f.finished(); }));
  EXPECT_EQ(f.read().size(), 16u);
  EXPECT_FALSE(KademliaTestAccess::waitsForNeighbours(*k, remote));
}

TEST_F(Kademlia, LookupOnEmptyTableEndsAtOnce) {
  auto f = lookup(k, top(7));
  ASSERT_TRUE(f.finished());
  EXPECT_TRUE(f.read().empty());
  EXPECT_TRUE(wire.log.empty());
}

TEST_F(Kademlia, BootstrapTable) {
  auto f = bootstrap(k, {}, 0);
  EXPECT_TRUE(f.finished());

  // Three rounds with sleeps of 4 and 8 ms between them, then it gives up.
  Node boot = fakeNode(top(5), 5);
  auto g = bootstrap(k, {boot}, 3);
  ASSERT_TRUE(runUntil([&] { return g.finished(); }, 2000));
  EXPECT_EQ(std::count(wire.log.begin(), wire.log.end(), "ping Node[127.0.0.1:30303]"), 3);
}

TEST_F(Kademlia, RandomNodesAreDistinct) {
  EXPECT_TRUE(k->randomNodes(5).empty());
  for (uint32_t i = 1; i <= 3; ++i) routing.addNode(fakeNode(top(i), i));
  auto r = k->randomNodes(5);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(NodeSet(r.begin(), r.end()).size(), 3u);
  EXPECT_TRUE(k->randomNodes(0).empty());
}

}  // namespace

namespace {

// Ids in one far bucket (bit 255 set, 8 leading bits shared), which stays
// full instead of splitting once 16 are in.
UInt256 farId(uint32_t i) { return (bigword::one<256>() << 255) | bigword::u256(i); }

double fakeClock = 0;

}  // namespace

// A proven newcomer to a full bucket makes us ping the bucket's least recently
// seen entry; the entry stays when it answers and gives way when it does not.
TEST_F(Kademlia, FullBucketPingsItsOldestEntryBeforeEvicting) {
  for (bool answers : {true, false}) {
    KademliaRef kk = newKademliaProtocol(self, wire, shortSettings());
    RoutingTable& table = KademliaTestAccess::routing(*kk);
    table.addNode(fakeNode(top(1), 1));
    std::vector<Node> far;
    for (uint32_t i = 0; i < 16; ++i) far.push_back(fakeNode(farId(i) | (bigword::u256(i % 2) << 247), 10 + i,
                                                             static_cast<uint16_t>(1000 + i)));
    for (const Node& n : far) table.addNode(n);
    ASSERT_TRUE(table.bucketForNode(far[0])->isFull());
    wire.log.clear();

    Node newcomer = fakeNode(farId(1000), 99, 2000);
    KademliaTestAccess::recordEndpointProof(*kk, newcomer);
    kk->recvPing(newcomer, ciphra::MDigest{});
    EXPECT_EQ(wire.log, (std::vector<std::string>{"ping Node[127.0.0.1:1000]", "pong Node[127.0.0.1:2000]"}));
    EXPECT_FALSE(table.contains(newcomer));
    if (answers) kk->recvPong(far[0], lastToken());
    ASSERT_TRUE(runUntil([&] { return !kk->waiting(); }, 400));
    runTurns(2);
    EXPECT_EQ(table.contains(far[0]), answers) << answers;
    EXPECT_EQ(table.contains(newcomer), !answers) << answers;
    if (answers) {
      EXPECT_EQ(table.bucketForNode(far[0])->nodes.back(), far[0]);  // seen now: the tail
    }
  }
}

// Pings from keys that never answer ours leave the table empty; each such key
// draws one ping of ours, however often it pings within the proof ping interval.
TEST_F(Kademlia, UnprovenPingsStayOutOfTheTableAndDrawOnePingEach) {
  fakeClock = 10'000;
  horlo::setEpochTimeSource([] { return fakeClock; });
  std::vector<Node> forged;
  for (uint32_t i = 0; i < 40; ++i) forged.push_back(fakeNode(top(100 + i), 100 + i));
  for (int round = 0; round < 3; ++round) {
    for (const Node& n : forged) k->recvPing(n, ciphra::MDigest{});
    runUntil([&] { return !k->waiting(); }, 400);  // our pings go unanswered
    runTurns(2);                                    // and the pings in flight end
  }
  EXPECT_EQ(routing.len(), 0u);
  EXPECT_EQ(std::count_if(wire.log.begin(), wire.log.end(), [](const std::string& l) { return l[1] == 'o'; }),
            3 * 40);  // every ping is answered with a pong
  EXPECT_EQ(std::count_if(wire.log.begin(), wire.log.end(), [](const std::string& l) { return l[1] == 'i'; }), 40);

  // After the proof ping interval the key may be pinged once more, also when
  // it asks for nodes instead (its own ping or our pong may have been lost).
  fakeClock += shortSettings().proofPingInterval;
  wire.log.clear();
  k->recvPing(forged[0], ciphra::MDigest{});
  k->recvPing(forged[0], ciphra::MDigest{});
  k->recvFindNode(forged[1], top(1));
  k->recvFindNode(forged[1], top(1));
  EXPECT_EQ(wire.log, (std::vector<std::string>{"pong Node[127.0.0.1:30303]", "ping Node[127.0.0.1:30303]",
                                                "pong Node[127.0.0.1:30303]", "ping Node[127.0.0.1:30303]"}));
  EXPECT_TRUE(wire.neighboursSent.empty());
  horlo::setEpochTimeSource(nullptr);
}

// The exact ping of a proven node, sent again from another address, leaves
// its entry where it was; only a pong from the new address moves it.
TEST_F(Kademlia, ReplayedPingFromAnotherAddressMovesNothing) {
  Node atA = fakeNode(top(5), 5, 30303);
  Node atB = fakeNode(top(5), 5, 40000);
  Node atC = fakeNode(top(5), 5, 40001);
  prove(atA);
  k->recvPing(atA, ciphra::MDigest{});
  ASSERT_EQ(routing.find(atA)->node.address.udpPort, 30303);
  wire.log.clear();

  k->recvPing(atB, ciphra::MDigest{});
  toolbin::Bytes tokenForB = lastToken();
  k->recvPing(atC, ciphra::MDigest{});  // no second ping while one is in flight
  EXPECT_EQ(wire.log, (std::vector<std::string>{"pong Node[127.0.0.1:40000]", "ping Node[127.0.0.1:40000]",
                                                "pong Node[127.0.0.1:40001]"}));
  EXPECT_EQ(routing.find(atA)->node.address.udpPort, 30303);
  EXPECT_FALSE(k->hasEndpointProof(atB));

  k->recvPong(atB, tokenForB);
  ASSERT_TRUE(runUntil([&] { return routing.find(atA)->node.address.udpPort == 40000; }));
  EXPECT_TRUE(k->hasEndpointProof(atB));
  EXPECT_FALSE(k->hasEndpointProof(atA));
}

// A proven node asking for its own id, with nobody else known, gets an empty answer.
TEST_F(Kademlia, FindNodeWithNothingToNameIsAnsweredEmpty) {
  Node remote = fakeNode(top(2), 2);
  routing.addNode(remote);
  prove(remote);
  k->recvFindNode(remote, remote->id);
  ASSERT_EQ(wire.neighboursSent.size(), 1u);
  EXPECT_TRUE(wire.neighboursSent[0].empty());
}
