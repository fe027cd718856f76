// Ruvo and Whisper between node objects on loopback: sessions set up by
// dialling and accepting, the status handshakes run by the set-up, posts
// relayed along a line, and the bridge in both directions.
#include <gtest/gtest.h>

#include "eth/p2p.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_bridge.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "horlo/transports/common.hpp"
#include "support/loop_fixture.hpp"

namespace eth::p2p {
namespace {

using horlo::milliseconds;

constexpr Topic topic{9, 9, 9, 9};

class NodeLine : public horlo::testing::LoopFixture {
protected:
  static void SetUpTestSuite() {
    initRlpx();
    initRuvo();
    initWhisper();
  }
  // Sessions are closed while the loop still runs, and the nodes are released only once no pool
  // has a connected or connecting peer.
  void TearDown() override {
    for (auto& n : nodes) {
      // The peers are copied first because a disconnect may change connectedNodes, which would
      // invalidate the iteration.
      std::vector<PeerRef> peers;
      for (auto& [node, peer] : n->peerPool->connectedNodes) peers.push_back(peer);
      for (auto& p : peers) (void)disconnect(p, DisconnectionReason::ClientQuitting);
    }
    runUntil(
        [&] {
          for (auto& n : nodes)
            if (!n->peerPool->connectedNodes.empty() || !n->peerPool->connectingNodes.empty()) return false;
          return true;
        },
        2000);
    // A few more turns let callbacks that are already scheduled finish before the nodes they may
    // use are released.
    runTurns(5);
    nodes.clear();
    LoopFixture::TearDown();
  }

  // Port 0 lets the system pick a free port, so tests do not collide; dial asks for the real one
  // through listeningAddress. Capabilities are added before listening starts, so that no peer is
  // accepted without them.
  EthereumNodeRef node(std::vector<ProtocolInfo> protocols, bool listen = false) {
    P2pSettings s;
    s.statusTimeout = milliseconds(500);
    s.closeDelay = milliseconds(50);
    EthereumNodeRef n = newEthereumNode(
        {.keys = keys::newKeyPair(), .clientId = "protocol-test", .address = Address{horlo::parseIpAddress("127.0.0.1"), 0, 0},
         .settings = s});
    for (ProtocolInfo p : protocols) addCapability(*n, p);
    // The state is null when the node was not given that protocol, so each block applies only
    // where it fits. A requirement of 0 admits messages whatever their proof of work.
    if (RuvoNetwork* r = getNetworkState<RuvoNetwork>(*n)) {
      r->settings.relayInterval = milliseconds(10);
      r->config.powRequirement = 0;
    }
    if (WhisperNetwork* w = getNetworkState<WhisperNetwork>(*n)) {
      w->settings.relayInterval = milliseconds(10);
      w->config.powRequirement = 0;
    }
    if (listen) startListening(n);
    nodes.push_back(n);
    return n;
  }
  // True needs a future that completed in time and a peer in the pool. The pool check proves this
  // very dial only for a node's first connection, which is how the tests use it.
  bool dial(const EthereumNodeRef& from, const EthereumNodeRef& to) {
    horlo::Future<void> f = connectToNode(from->peerPool, newNode(listeningAddress(*to)));
    return runUntil([&] { return f.finished(); }, 2000) && f.completed() && !from->peerPool->connectedNodes.empty();
  }
  static bool holds(const Queue& q, Topic t) {
    return std::any_of(q.items.begin(), q.items.end(), [&](const Message& m) { return m.env.topic == t; });
  }
  // Builds a message without a key, so a default filter can open it. The expiry is the current
  // time plus the 60 second ttl, and the tag makes payloads differ.
  static Message plain(Topic t, uint8_t tag) {
    whisper_types::Payload p;
    p.payload = {tag};
    Envelope e;
    e.ttl = 60;
    e.expiry = static_cast<uint32_t>(whisper_types::epochTime()) + e.ttl;
    e.topic = t;
    e.data = *whisper_types::encode(p);
    return whisper_types::initMessage(e, true);
  }

  // Holds a reference to each node until TearDown, even after the test's own variables are gone.
  std::vector<EthereumNodeRef> nodes;
};

TEST_F(NodeLine, PostCrossesALineOfThree) {
  auto b = node({RuvoProtocol, WhisperProtocol}, true);
  auto a = node({RuvoProtocol, WhisperProtocol});
  auto c = node({RuvoProtocol});
  ASSERT_TRUE(dial(a, b));
  ASSERT_TRUE(dial(c, b));
  // The set-up ran the status handshakes of every shared protocol.
  ASSERT_EQ(ruvoPeers(*b).size(), 2u);
  // Only a shares Whisper with b, while c has Ruvo alone, hence one Whisper peer beside two Ruvo
  // peers.
  ASSERT_EQ(whisperPeers(*b).size(), 1u);
  for (const PeerRef& p : ruvoPeers(*b)) EXPECT_TRUE(getState<RuvoPeer>(*p)->initialized);

  Filter all;
  const std::string id = subscribeFilter(*c, all);
  PostOptions post;
  post.ttl = 30;
  post.topic = topic;
  post.payload = {42};
  // Mining may take up to a second, but the tiny target is meant to be reached long before that.
  post.powTime = 1;
  post.powTarget = 1e-12;
  auto posted = postMessage(a, post);
  std::vector<ReceivedMessage> got;
  ASSERT_TRUE(runUntil([&] {
    // Each call hands over only what arrived since the last one, so the results are collected
    // across turns.
    auto more = getFilterMessages(*c, id);
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }, 1000));
  // The post was never awaited, so this checks that it had finished by the time c received the
  // message; finished() comes first because read() needs a result.
  EXPECT_TRUE(posted.finished() && posted.read());
  EXPECT_EQ(got[0].decoded.payload, Bytes{42});
  // Without the bridge the middle node's Whisper queue never saw it.
  EXPECT_FALSE(holds(*getNetworkState<WhisperNetwork>(*b)->queue, topic));
}

TEST_F(NodeLine, BridgeRelaysBetweenWhisperAndRuvoPeers) {
  auto bridge = node({RuvoProtocol, WhisperProtocol}, true);
  // The queue is shared before any peer connects, so both sessions relay from the same one from
  // the start.
  shareMessageQueue(*bridge);
  auto shh = node({WhisperProtocol});
  auto ruvo = node({RuvoProtocol});
  ASSERT_TRUE(dial(shh, bridge));
  ASSERT_TRUE(dial(ruvo, bridge));
  Filter all;
  const std::string local = subscribeFilter(*bridge, all);

  // Whisper to Ruvo: the bridge's Ruvo filters are not offered it.
  const Topic fromShh{1, 1, 1, 1};
  // The message enters the Whisper node's own queue and reaches the Ruvo node only through the
  // bridge, as the two have no direct connection.
  ASSERT_TRUE(whisper_types::add(*getNetworkState<WhisperNetwork>(*shh)->queue, plain(fromShh, 1)));
  ASSERT_TRUE(runUntil([&] { return holds(*getNetworkState<RuvoNetwork>(*ruvo)->queue, fromShh); }, 1000));
  EXPECT_TRUE(getFilterMessages(*bridge, local).empty());

  // Ruvo to Whisper: offered to the bridge's filters, as a Ruvo arrival.
  const Topic fromRuvo{2, 2, 2, 2};
  ASSERT_TRUE(queueMessage(*ruvo, plain(fromRuvo, 2)));
  ASSERT_TRUE(runUntil([&] { return holds(*getNetworkState<WhisperNetwork>(*shh)->queue, fromRuvo); }, 1000));
  // The count of one covers both directions: the Ruvo message was offered to the filter, and the
  // earlier Whisper one has not turned up late.
  EXPECT_EQ(getFilterMessages(*bridge, local).size(), 1u);
}

TEST_F(NodeLine, BridgeNeedsBothCapabilities) {
  auto only = node({RuvoProtocol});
  // A node with Ruvo alone has no Whisper network to share a queue with, so the call is refused
  // with an exception.
  EXPECT_THROW(shareMessageQueue(*only), toolbin::ValueError);
}

}  // namespace
}  // namespace eth::p2p
