// The protocol registry, its typed declaration layer and the per-connection
// id assignment.
#include <gtest/gtest.h>

#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/session_protocols.hpp"
#include "support/peer_pair.hpp"

namespace p2ptest {
namespace {

using namespace eth::p2p;

class RegistryTest : public ::testing::Test {
protected:
  // This runs before each test in the same process, while the first test expects exactly two
  // protocols, so calling registerTestProtocols again must add nothing.
  void SetUp() override { registerTestProtocols(); }
};

TEST_F(RegistryTest, HoldsTheSubProtocolsInRegistrationOrderAndTheBaseProtocolApart) {
  ASSERT_EQ(gProtocols().size(), 2u);
  EXPECT_EQ(gProtocols()[0], DemoProtocol);
  EXPECT_EQ(gProtocols()[1], ZedProtocol);
  EXPECT_EQ(DemoProtocol->index, 0);
  EXPECT_EQ(ZedProtocol->index, 1);

  // The base protocol is not in gProtocols and has its own index 0, the same number as
  // DemoProtocol's, so an index identifies a protocol only within the sub-protocol list.
  ProtocolInfo base = gDevp2pInfo();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base, devP2PProtocol());
  EXPECT_EQ(base->name, "p2p");
  EXPECT_EQ(base->version, 5);
  EXPECT_EQ(base->index, 0);
  ASSERT_EQ(base->messages.size(), 4u);
  const char* names[] = {"hello", "sendDisconnectMsg", "ping", "pong"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(base->messages[i].id, i);
    EXPECT_EQ(base->messages[i].name, names[i]);
    EXPECT_NE(base->messages[i].thunk, nullptr);
    EXPECT_EQ(base->messages[i].printer(nullptr), "");
  }
  EXPECT_EQ(base->peerStateInitializer, nullptr);
  EXPECT_EQ(base->handshake, nullptr);
}

TEST_F(RegistryTest, MessageTableGrowsToTheHighestIdWithEmptyEntries) {
  // The table is indexed by message id, so a highest id of 127 needs 128 entries, and the unused
  // ids 3 to 126 hold default entries.
  ASSERT_EQ(DemoProtocol->messages.size(), 128u);
  for (size_t i = 3; i < 127; ++i) {
    // A gap carries id 0 just as message 0 does, so the id cannot tell them apart; the null thunk
    // and the empty name can.
    EXPECT_EQ(DemoProtocol->messages[i].id, 0);
    EXPECT_EQ(DemoProtocol->messages[i].name, "");
    EXPECT_EQ(DemoProtocol->messages[i].thunk, nullptr);
  }
  EXPECT_EQ(DemoProtocol->messages[127].name, "last");
  EXPECT_EQ(DemoProtocol->messages[127].id, 127);
  EXPECT_NE(DemoProtocol->peerStateInitializer, nullptr);
  EXPECT_NE(DemoProtocol->handshake, nullptr);
  EXPECT_EQ(ZedProtocol->peerStateInitializer, nullptr);
  EXPECT_EQ(asCapability(*ZedProtocol), (Capability{"zed", 2}));
}

TEST_F(RegistryTest, CmpOrdersByTheFirstThreeBytes) {
  struct Case {
    const char* lhs;
    const char* rhs;
    int sign;
  } cases[] = {
      {"p2p", "shh", -1}, {"shh", "p2p", 1}, {"ruvo", "ruvx", 0}, {"shh", "shhh", 0},
      {"abc", "abd", -1}, {"\xff" "aa", "aaa", 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    ProtocolInfoObj l, r;
    l.name = c.lhs;
    r.name = c.rhs;
    const int v = cmp(l, r);
    // Only the sign of cmp counts: any positive result becomes 1 and any negative one -1, so a 7
    // would give 1 - 0 = 1.
    EXPECT_EQ((v > 0) - (v < 0), c.sign) << c.lhs << " vs " << c.rhs;
  }
}

TEST_F(RegistryTest, DispatcherSizesAndOffsetsFollowTheNodesOrder) {
  auto node = makeTestNode({ZedProtocol, DemoProtocol});
  ASSERT_EQ(node->protocols.size(), 2u);
  EXPECT_EQ(node->protocols[0], DemoProtocol);  // "dem" < "zed", whatever the order added
  EXPECT_EQ(node->capabilities[0], (Capability{"demo", 1}));

  // The table has 16 ids for the base protocol and then 128 for each shared one: 16 + 128 = 144
  // with one, 16 + 256 = 272 with both. An offset is the first id of a protocol's range, or -1
  // when it is not shared. Name, including case, and version must both match, and a capability
  // announced twice still takes one range.
  struct Case {
    std::vector<Capability> theirs;
    size_t size;
    int64_t demoOffset, zedOffset;
    std::string described;
  } cases[] = {
      {{}, 16, -1, -1, ""},
      {{{"zed", 2}}, 144, -1, 16, "zed"},
      {{{"zed", 2}, {"demo", 1}}, 272, 16, 144, "demo,zed"},  // the announced order never matters
      {{{"demo", 2}, {"zed", 1}, {"Demo", 1}}, 16, -1, -1, ""},
      {{{"demo", 1}, {"demo", 1}, {"other", 1}}, 144, 16, -1, "demo"},
  };
  for (const auto& c : cases) {
    auto d = getDispatcher(*node, c.theirs);
    EXPECT_EQ(d->messages.size(), c.size);
    EXPECT_EQ(d->protocolOffsets[DemoProtocol->index], c.demoOffset);
    EXPECT_EQ(d->protocolOffsets[ZedProtocol->index], c.zedOffset);
    EXPECT_EQ(describeProtocols(*d), c.described);
    EXPECT_EQ(d->messages[0], &devP2PProtocol()->messages[0]);
    EXPECT_EQ(d->messages[3], &devP2PProtocol()->messages[3]);
    // The base protocol fills 4 of its 16 reserved ids, and the others stay null.
    for (size_t i = 4; i < 16; ++i) EXPECT_EQ(d->messages[i], nullptr);
    // An offset of -1 must not be used as an index. With Zed alone, its last message sits at 16 +
    // 127 = 143, the final slot of the 144.
    if (c.zedOffset > 0) {
      EXPECT_EQ(d->messages[c.zedOffset + 127], &ZedProtocol->messages[127]);
    }
  }
}

TEST_F(RegistryTest, PeerStateIsTypedAndAbsentForInactiveProtocols) {
  auto node = makeTestNode({DemoProtocol, ZedProtocol});
  ASSERT_NE(getNetworkState<DemoNetwork>(*node), nullptr);
  Peer peer;
  peer.network = node;
  // The node has Zed in version 2 only, so nothing is shared and the set-up throws, but not before
  // it has stored the dispatcher.
  EXPECT_THROW(initPeerState(peer, {{"zed", 9}}), UselessPeerError);
  ASSERT_TRUE(peer.dispatcher);  // it stays set

  Peer zedOnly;
  zedOnly.network = node;
  initPeerState(zedOnly, {{"zed", 2}});
  EXPECT_EQ(getState<DemoPeer>(zedOnly), nullptr);
  // awaitedMessages gets a slot for each of the 144 ids during set-up, while outstandingRequests
  // is sized by the first requestQueue call. The highest valid id is 143, so 144 is refused.
  EXPECT_EQ(zedOnly.awaitedMessages.size(), 144u);
  EXPECT_TRUE(zedOnly.outstandingRequests.empty());  // until a request is made
  EXPECT_TRUE(requestQueue(zedOnly, 143).empty());
  EXPECT_EQ(zedOnly.outstandingRequests.size(), 144u);
  EXPECT_THROW(requestQueue(zedOnly, 144), toolbin::AssertionDefect);

  Peer both;
  both.network = node;
  initPeerState(both, {{"demo", 1}, {"zed", 2}});
  DemoPeer* s = getState<DemoPeer>(both);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->initialised);
  // An id on the connection is the protocol's offset plus the message's own id: 16 + 1 = 17 for
  // Demo and 144 + 0 for Zed. Base protocol ids stay as they are.
  EXPECT_EQ(perPeerMsgId(both, *DemoProtocol, 1), 17);
  EXPECT_EQ(perPeerMsgId(both, *ZedProtocol, 0), 144);
  EXPECT_EQ(perPeerMsgId(both, *devP2PProtocol(), 2), 2);
  EXPECT_EQ(getMsgName(both, 17), "note");
  EXPECT_EQ(getMsgName(both, 20), "");  // unregistered id inside a range
  EXPECT_EQ(getMsgName(both, 1), "sendDisconnectMsg");
  Peer none;
  // This peer has no dispatcher, so no message table is consulted: id 1 gets a fixed name that
  // differs from the table's "sendDisconnectMsg", and ids without a name print as numbers.
  EXPECT_EQ(getMsgName(none, 1), "disconnect");
  EXPECT_EQ(getMsgName(none, -1), "-1");
  EXPECT_EQ(getMsgName(none, 300), "300");
}

TEST_F(RegistryTest, RegistrationAfterTheFirstNodeIsRefused) {
  (void)makeTestNode({});
  // Even a node without protocols freezes the registry, and the freeze outlasts this test. After
  // it a new name and the already registered ZedProtocol are refused alike.
  EXPECT_TRUE(protocolRegistryFrozen());
  EXPECT_THROW(initProtocol("late", 1, nullptr, nullptr), toolbin::AssertionDefect);
  EXPECT_THROW(registerProtocol(ZedProtocol), toolbin::AssertionDefect);
}

// A second table on a descriptor would leave the first table's references
// naming rows it no longer has.
TEST_F(RegistryTest, AProtocolTakesOneMessageTable) {
  if (protocolRegistryFrozen()) GTEST_SKIP() << "a node of an earlier test froze the registry";
  try {
    ZedMessages::registerAll();
    ADD_FAILURE() << "a second table was taken";
  } catch (const toolbin::AssertionDefect& e) {
    // A frozen registry throws the same exception type, so only the text proves that the second
    // table was the reason.
    EXPECT_NE(std::string(e.what()).find("registered once, as one table"), std::string::npos) << e.what();
  }
  // The refused call must leave the rows of the first table in place.
  EXPECT_EQ(ZedProtocol->messages[127].name, "zlast");
}

TEST_F(RegistryTest, EveryDisconnectionReasonPrints) {
  // Values without an enumerator, such as 12 and 15 between MessageTimeout and SubprotocolReason,
  // print as the number with a suffix instead of failing.
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "DisconnectRequested"}, {4, "TooManyPeers"}, {11, "MessageTimeout"},
               {12, "12 (invalid data!)"},  {15, "15 (invalid data!)"}, {16, "SubprotocolReason"},
               {17, "17 (invalid data!)"},  {255, "255 (invalid data!)"}};
  for (const auto& c : cases) EXPECT_EQ(toString(static_cast<DisconnectionReason>(c.value)), c.text);
  std::string s;
  formatLogValue(s, static_cast<ConnectionState>(9));
  EXPECT_EQ(s, "9 (invalid data!)");
}

}  // namespace
}  // namespace p2ptest
