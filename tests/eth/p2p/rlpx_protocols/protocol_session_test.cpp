// Ruvo and Whisper over real sessions: two nodes joined by a loopback pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <memory>

#include "eth/p2p/rlpx_protocols/ruvo_bridge.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "support/peer_pair.hpp"
#include "toolbin/byteutils.hpp"

namespace eth::p2p {
namespace {

using horlo::milliseconds;
using toolbin::Bytes;
using whisper_types::initMessage;

constexpr Topic topicA{1, 2, 3, 4};
constexpr Topic topicB{5, 6, 7, 8};

template <class R>
Bytes body(int64_t id, const R& record) {
  rlp::RlpWriter w;
  w.appendInt(id);
  rlp::appendMessage(w, record);
  return w.takeOutput();
}

Envelope freshEnvelope(Topic topic, std::size_t size, uint8_t fill) {
  Envelope e;
  e.ttl = 60;
  e.expiry = static_cast<uint32_t>(whisper_types::epochTime()) + e.ttl;
  e.topic = topic;
  e.data.assign(size, fill);
  return e;
}

Message freshMessage(Topic topic, std::size_t size, uint8_t fill) {
  return initMessage(freshEnvelope(topic, size, fill), true);
}

struct Decoded {
  int64_t id = -1;
  rlp::Rlp payload;
};
Decoded decode(const Bytes& frame) {
  Decoded d;
  d.payload = rlp::Rlp{toolbin::toImmutableRange(toolbin::ByteView(frame))};
  d.id = d.payload.read<int64_t>();
  return d;
}

class ProtocolSession : public p2ptest::PeerPairFixture {
protected:
  static void SetUpTestSuite() {
    initRlpx();
    initRuvo();
    initWhisper();
  }

  static P2pSettings fast() {
    P2pSettings s;
    s.statusTimeout = milliseconds(300);
    s.closeDelay = milliseconds(50);
    return s;
  }

  // Joins the sides; every node relays every 10 ms and takes any proof of work.
  void join(std::vector<ProtocolInfo> protosA, std::vector<ProtocolInfo> protosB, bool dispatchB = true) {
    connectPeers(protosA, protosB, true, dispatchB, fast());
    for (Side* s : {&a, &b}) {
      if (RuvoNetwork* n = getNetworkState<RuvoNetwork>(*s->node)) {
        n->settings.relayInterval = milliseconds(10);
        n->config.powRequirement = 0;
      }
      if (WhisperNetwork* n = getNetworkState<WhisperNetwork>(*s->node)) {
        n->settings.relayInterval = milliseconds(10);
        n->config.powRequirement = 0;
      }
    }
  }

  static RuvoNetwork& ruvoNet(Side& s) { return *getNetworkState<RuvoNetwork>(*s.node); }
  static WhisperNetwork& whisperNet(Side& s) { return *getNetworkState<WhisperNetwork>(*s.node); }
  static RuvoPeer& ruvoPeer(Side& s) { return *getState<RuvoPeer>(*s.peer); }
  static WhisperPeer& whisperPeer(Side& s) { return *getState<WhisperPeer>(*s.peer); }

  // Runs a handshake on both sides to its end and enters both peers in their pools.
  template <class H>
  void shake(H handshake) {
    auto fa = handshake(a.peer);
    auto fb = handshake(b.peer);
    ASSERT_TRUE(runUntil([&] { return fa.finished() && fb.finished(); }, 500));
    ASSERT_TRUE(fa.completed()) << errorOf(fa);
    ASSERT_TRUE(fb.completed()) << errorOf(fb);
    enterPool(a);
    enterPool(b);
  }
  void shakeRuvo() { shake([](PeerRef p) { return ruvo::RuvoPeerConnected(p); }); }
  void shakeWhisper() { shake([](PeerRef p) { return whisper::WhisperPeerConnected(p); }); }

  // a's next frame to the raw side b, skipping nothing.
  std::optional<Bytes> nextFrame(int turns = 400) { return readBody(b, turns); }

  // Turns until pred() holds or a few seconds have passed: megabytes through
  // small stream buffers take many turns.
  static bool runWithin(const std::function<bool()>& pred, int seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      turn();
    }
    return true;
  }

  static bool queued(const Queue& q, const Envelope& env) {
    return std::any_of(q.items.begin(), q.items.end(), [&](const Message& m) { return m.env == env; });
  }
};

TEST_F(ProtocolSession, RuvoStatusVectorOnTheWire) {
  join({RuvoProtocol}, {RuvoProtocol}, false);
  ruvoNet(a).config.powRequirement = 0.2;
  ruvoNet(a).config.ruvoMode = RuvoMode::RuvoSan;
  auto shaking = ruvo::RuvoPeerConnected(a.peer);
  const Bytes vector = toolbin::hexToSeqByte("F84F80883FC999999999999AB840" + std::string(128, 'F') + "8002C0");
  auto frame = nextFrame();
  ASSERT_TRUE(frame);
  Bytes expected{0x10};
  expected.insert(expected.end(), vector.begin(), vector.end());
  EXPECT_EQ(*frame, expected);
  // The same bytes from the peer: a RuvoSan peer with requirement 0.2.
  sendBody(b, expected);
  ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 200));
  ASSERT_TRUE(shaking.completed()) << errorOf(shaking);
  EXPECT_TRUE(ruvoPeer(a).initialized);
  EXPECT_EQ(ruvoPeer(a).powRequirement, 0.2);
  EXPECT_EQ(ruvoPeer(a).ruvoMode, RuvoMode::RuvoSan);
}

TEST_F(ProtocolSession, WhisperStatusVectorBesideRuvo) {
  // Ruvo takes ids 16 to 143, Whisper 144 to 271.
  join({RuvoProtocol, WhisperProtocol}, {RuvoProtocol, WhisperProtocol}, false);
  ASSERT_EQ(a.peer->dispatcher->protocolOffsets[static_cast<size_t>(RuvoProtocol->index)], 16);
  ASSERT_EQ(a.peer->dispatcher->protocolOffsets[static_cast<size_t>(WhisperProtocol->index)], 144);
  whisperNet(a).config.powRequirement = 0.002;
  auto shaking = whisper::WhisperPeerConnected(a.peer);
  const Bytes vector = toolbin::hexToSeqByte("F84D06883F60624DD2F1A9FCB840" + std::string(128, 'F') + "80");
  auto frame = nextFrame();
  ASSERT_TRUE(frame);
  Bytes expected{0x81, 0x90};  // 144
  expected.insert(expected.end(), vector.begin(), vector.end());
  EXPECT_EQ(*frame, expected);
  sendBody(b, expected);
  ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 200));
  ASSERT_TRUE(shaking.completed()) << errorOf(shaking);
  EXPECT_EQ(whisperPeer(a).powRequirement, 0.002);
}

TEST_F(ProtocolSession, StatusRefusalsEndTheHandshake) {
  const struct {
    bool whisper;
    uint64_t version;
    std::size_t bloomLen;
    bool light;
    const char* refusal;
  } cases[] = {
      {false, 1, 64, false, "Incompatible Ruvo version"},
      {false, 0, 32, false, "Bloomfilter size mismatch"},
      {false, 0, 64, true, "Two light nodes connected"},
      {true, 5, 64, false, "Incompatible Whisper version"},
      {true, 7, 64, false, "Incompatible Whisper version"},
      {true, 6, 32, false, "Bloomfilter size mismatch"},
      {true, 6, 64, true, "Two light nodes connected"},
  };
  for (const auto& c : cases) {
    join({RuvoProtocol, WhisperProtocol}, {RuvoProtocol, WhisperProtocol}, false);
    horlo::Future<void> shaking;
    if (c.whisper) {
      whisperNet(a).config.isLightNode = true;
      shaking = whisper::WhisperPeerConnected(a.peer);
      whisper::statusObj s;
      s.protocolVersion = c.version;
      s.bloom.assign(c.bloomLen, 0xFF);
      s.isLightNode = c.light;
      sendBody(b, body(144, s));
    } else {
      ruvoNet(a).config.isLightNode = true;
      shaking = ruvo::RuvoPeerConnected(a.peer);
      ruvo::statusObj s;
      s.protocolVersion = c.version;
      s.bloom.assign(c.bloomLen, 0xFF);
      s.isLightNode = c.light;
      sendBody(b, body(16, s));
    }
    ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 200));
    EXPECT_EQ(errorOf(shaking).substr(0, std::string(c.refusal).size()), c.refusal);
    for (Side* s : {&a, &b}) horlo::close(s->peer->transport);
    runTurns(3);
  }
}

TEST_F(ProtocolSession, StatusMustArriveInTime) {
  join({RuvoProtocol}, {RuvoProtocol}, false);
  auto shaking = ruvo::RuvoPeerConnected(a.peer);
  ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 2000));
  ASSERT_TRUE(shaking.failed());
  try {
    shaking.read();
  } catch (const PeerDisconnected& e) {
    EXPECT_EQ(e.reason, DisconnectionReason::MessageTimeout);
  }
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
}

TEST_F(ProtocolSession, HandlersWaitForTheHandshake) {
  join({RuvoProtocol}, {RuvoProtocol}, false);
  const Message m = freshMessage(topicA, 10, 1);
  const struct {
    Bytes frame;
    const char* warning;
  } cases[] = {
      {body(16 + shh::messagesId, ruvo::messagesObj{EnvelopeList{{m.env}}}), "discarding messages"},
      {body(16 + shh::powRequirementId, ruvo::powRequirementObj{std::bit_cast<uint64_t>(5.0)}),
       "discarding powRequirement"},
      {body(16 + shh::bloomFilterExchangeId, ruvo::bloomFilterExchangeObj{Bytes(64, 0)}),
       "discarding bloomFilterExchange"},
      {body(16 + ruvo::topicsExchangeId, ruvo::topicsExchangeObj{TopicList{{topicA}}}), "discarding topicsExchange"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    sendBody(b, c.frame);
    runTurns(10);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("Handshake not completed yet, ") + c.warning), std::string::npos) << c.warning;
  }
  EXPECT_TRUE(ruvoNet(a).queue->items.empty());
  EXPECT_EQ(ruvoPeer(a).powRequirement, 0.0);
  EXPECT_TRUE(ruvoPeer(a).topics.empty());
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
}

TEST_F(ProtocolSession, RelayInAscendingPowWithoutEcho) {
  join({RuvoProtocol}, {RuvoProtocol});
  shakeRuvo();
  Message low = freshMessage(topicA, 10, 1), high = freshMessage(topicA, 10, 2);
  // Proof of work moves in powers of two and the expiry comes from the clock:
  // equal values would leave the queue order to arrival.
  for (uint8_t fill = 3; high.pow == low.pow; ++fill) high = freshMessage(topicA, 10, fill);
  if (high.pow < low.pow) std::swap(low, high);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(queueMessage(*a.node, high));
  ASSERT_TRUE(queueMessage(*a.node, low));
  ASSERT_TRUE(runUntil([&] { return ruvoNet(b).queue->items.size() == 2; }, 500));
  runTurns(30);  // several relay passes of both sides
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Peer sending duplicate messages"), std::string::npos);  // nothing came back
  EXPECT_TRUE(queued(*ruvoNet(b).queue, low.env));
  EXPECT_TRUE(queued(*ruvoNet(b).queue, high.env));
  // Both sides know both messages as exchanged.
  EXPECT_EQ(ruvoPeer(a).received, (DigestSet{low.hash, high.hash}));
  EXPECT_EQ(ruvoPeer(b).received, (DigestSet{low.hash, high.hash}));
}

TEST_F(ProtocolSession, OnePacketLowerPowFirst) {
  join({RuvoProtocol}, {RuvoProtocol}, false);
  auto shaking = ruvo::RuvoPeerConnected(a.peer);
  ASSERT_TRUE(nextFrame());  // a's status
  ruvo::statusObj theirs = makeStatus(RuvoConfig{});
  theirs.powConverted = 0;
  sendBody(b, body(16, theirs));
  ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 200));
  Message x = freshMessage(topicA, 10, 1), y = freshMessage(topicA, 10, 2);
  // A message whose pow equals the peer's requirement is still sent.
  ruvoPeer(a).powRequirement = std::min(x.pow, y.pow);
  ASSERT_TRUE(queueMessage(*a.node, x));
  ASSERT_TRUE(queueMessage(*a.node, y));
  auto frame = nextFrame();
  ASSERT_TRUE(frame);
  Decoded d = decode(*frame);
  EXPECT_EQ(d.id, 16 + shh::messagesId);
  const auto envs = d.payload.read<std::vector<Envelope>>();
  ASSERT_EQ(envs.size(), 2u);
  const Message first = initMessage(envs[0], true), second = initMessage(envs[1], true);
  EXPECT_LE(first.pow, second.pow);
}

TEST_F(ProtocolSession, RuvoSanSendsRuvoChanOnlyItsTopics) {
  join({RuvoProtocol}, {RuvoProtocol});
  ruvoNet(a).config.ruvoMode = RuvoMode::RuvoSan;
  ruvoNet(b).config.ruvoMode = RuvoMode::RuvoChan;
  ruvoNet(b).config.topics = {topicA};
  shakeRuvo();
  EXPECT_TRUE(ruvoPeer(a).topics.contains(topicA));
  const Message wanted = freshMessage(topicA, 10, 1), other = freshMessage(topicB, 10, 2);
  ASSERT_TRUE(queueMessage(*a.node, other));
  ASSERT_TRUE(queueMessage(*a.node, wanted));
  ASSERT_TRUE(runUntil([&] { return !ruvoNet(b).queue->items.empty(); }, 500));
  runTurns(20);
  ASSERT_EQ(ruvoNet(b).queue->items.size(), 1u);
  EXPECT_EQ(ruvoNet(b).queue->items[0].env, wanted.env);
  EXPECT_FALSE(ruvoPeer(a).received.contains(other.hash));
}

TEST_F(ProtocolSession, LightNodeRunsNoRelayLoop) {
  join({RuvoProtocol}, {RuvoProtocol});
  ruvoNet(a).config.isLightNode = true;
  shakeRuvo();
  const Message fromLight = freshMessage(topicA, 10, 1), toLight = freshMessage(topicA, 10, 2);
  ASSERT_TRUE(queueMessage(*a.node, fromLight));
  ASSERT_TRUE(queueMessage(*b.node, toLight));
  ASSERT_TRUE(runUntil([&] { return queued(*ruvoNet(a).queue, toLight.env); }, 500));
  runTurns(20);
  EXPECT_FALSE(queued(*ruvoNet(b).queue, fromLight.env));
}

TEST_F(ProtocolSession, TargetedPostReachesTrustedPeerFilterEvenFromLightNode) {
  join({RuvoProtocol}, {RuvoProtocol});
  ruvoNet(a).config.isLightNode = true;
  shakeRuvo();
  EXPECT_FALSE(setPeerTrusted(*b.node, bigword::u256(7)));
  ASSERT_TRUE(setPeerTrusted(*b.node, b.peer->remote->id));
  Filter f;
  f.symKey = SymKey{};
  f.symKey->data.fill(9);
  f.allowP2P = true;
  const std::string id = subscribeFilter(*b.node, f);

  PostOptions post;
  post.symKey = f.symKey;
  post.ttl = 0;  // no proof of work and no ttl test on this path
  post.topic = topicA;
  post.payload = {1, 2, 3};
  post.targetPeer = a.peer->remote->id;
  auto posted = postMessage(a.node, post);
  ASSERT_TRUE(runUntil([&] { return posted.finished(); }, 100));
  EXPECT_TRUE(posted.read());
  std::vector<ReceivedMessage> got;
  ASSERT_TRUE(runUntil([&] {
    auto more = getFilterMessages(*b.node, id);
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }, 200));
  EXPECT_EQ(got[0].decoded.payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(got[0].pow, 0.0);

  // Without a target the light node refuses, and so does any node for ttl 0.
  post.targetPeer.reset();
  post.ttl = 10;
  auto refused = postMessage(a.node, post);
  ASSERT_TRUE(runUntil([&] { return refused.finished(); }, 100));
  EXPECT_FALSE(refused.read());
  post.ttl = 0;
  auto zeroTtl = postMessage(b.node, post);
  ASSERT_TRUE(runUntil([&] { return zeroTtl.finished(); }, 100));
  EXPECT_FALSE(zeroTtl.read());
  // A target that is not a Ruvo peer.
  post.targetPeer = bigword::u256(7);
  auto nowhere = postMessage(a.node, post);
  ASSERT_TRUE(runUntil([&] { return nowhere.finished(); }, 100));
  EXPECT_FALSE(nowhere.read());
}

TEST_F(ProtocolSession, WhisperRelaysBesideRuvoWithSeparateSets) {
  join({RuvoProtocol, WhisperProtocol}, {RuvoProtocol, WhisperProtocol});
  shakeRuvo();
  shakeWhisper();
  const Message m = freshMessage(topicA, 10, 1);
  ASSERT_TRUE(whisper_types::add(*whisperNet(a).queue, m));
  ASSERT_TRUE(runUntil([&] { return queued(*whisperNet(b).queue, m.env); }, 500));
  // Without the bridge the queues stay apart.
  runTurns(20);
  EXPECT_TRUE(ruvoNet(b).queue->items.empty());
  EXPECT_TRUE(ruvoPeer(a).received.empty());
}

TEST_F(ProtocolSession, BridgeSharesOneQueueBothWays) {
  join({RuvoProtocol, WhisperProtocol}, {RuvoProtocol, WhisperProtocol});
  shareMessageQueue(*a.node);
  EXPECT_EQ(ruvoNet(a).queue, whisperNet(a).queue);
  Filter f;
  f.allowP2P = false;
  const std::string local = subscribeFilter(*a.node, f);  // a Ruvo filter that opens plain payloads
  shakeRuvo();
  shakeWhisper();
  // First seen over Whisper: relayed on to b over Ruvo, never offered to a's
  // Ruvo filters.
  whisper_types::Payload plain;
  plain.payload = {4, 5, 6};
  Envelope env = freshEnvelope(topicA, 0, 0);
  env.data = *whisper_types::encode(plain);
  const Message m = initMessage(env, true);
  ASSERT_TRUE(whisper_types::add(*whisperNet(b).queue, m));
  ASSERT_TRUE(runUntil([&] { return queued(*ruvoNet(b).queue, m.env); }, 500));
  EXPECT_TRUE(ruvoPeer(a).received.contains(m.hash));
  EXPECT_TRUE(getFilterMessages(*a.node, local).empty());

  // A local post on the bridged node goes out over both protocols.
  PostOptions post;
  post.ttl = 30;
  post.topic = topicB;
  post.payload = {7};
  post.powTime = 0.01f;
  auto posted = postMessage(a.node, post);
  ASSERT_TRUE(runUntil([&] { return posted.finished(); }, 500));
  ASSERT_TRUE(posted.read());
  const auto isPost = [](const Queue& q) {
    return std::any_of(q.items.begin(), q.items.end(), [](const Message& x) { return x.env.topic == topicB; });
  };
  ASSERT_TRUE(runUntil([&] { return isPost(*ruvoNet(b).queue) && isPost(*whisperNet(b).queue); }, 500));
  EXPECT_EQ(getFilterMessages(*a.node, local).size(), 1u);  // the own post reaches the own filter
}

}  // namespace
}  // namespace eth::p2p

namespace eth::p2p {
namespace {

// A peer that has sent its status and then stops reading.
class SilentPeer : public ProtocolSession {
protected:
  void SetUp() override {
    ProtocolSession::SetUp();
    join({RuvoProtocol}, {RuvoProtocol}, false);
    RuvoConfig big;
    big.powRequirement = 0;
    big.maxMsgSize = 4u << 20;
    configureRuvo(*a.node, big);
    auto shaking = ruvo::RuvoPeerConnected(a.peer);
    ruvo::statusObj theirs = makeStatus(RuvoConfig{});
    theirs.powConverted = 0;
    sendBody(b, body(16, theirs));
    ASSERT_TRUE(runUntil([&] { return shaking.finished(); }, 200));
    ASSERT_TRUE(shaking.completed()) << errorOf(shaking);
    enterPool(a);
  }

  Message bigMessage(uint8_t fill) { return freshMessage(topicA, 1 << 20, fill); }
};

TEST_F(SilentPeer, RelayWaitsWhileItsPacketIsStillBeingWritten) {
  // Nine MiB in one packet: more than the socket buffers take at once.
  for (uint8_t i = 0; i < 9; ++i) ASSERT_TRUE(queueMessage(*a.node, bigMessage(i)));
  ASSERT_TRUE(runUntil([&] { return ruvoPeer(a).received.size() == 9; }, 100));
  ASSERT_TRUE(ruvoPeer(a).relayWrite->pending());
  const Message late = freshMessage(topicB, 10, 1);
  ASSERT_TRUE(queueMessage(*a.node, late));
  runTurns(20);  // passes that find the packet still being written
  EXPECT_FALSE(ruvoPeer(a).received.contains(late.hash));

  // The setters store at once and wait for that peer at most sendWait.
  ruvoNet(a).settings.sendWait = milliseconds(50);
  auto setting = setPowRequirement(a.node, 3.5);
  EXPECT_EQ(ruvoNet(a).config.powRequirement, 3.5);
  ASSERT_TRUE(runUntil([&] { return setting.finished(); }, 50));
  EXPECT_TRUE(setting.completed());
  ruvoNet(a).config.powRequirement = 0;

  // Once the peer reads, the rest follows in a later pass.
  std::size_t envelopes = 0;
  bool sawLate = false;
  for (int frames = 0; frames < 6 && !sawLate; ++frames) {
    auto f = recvMsg(b.peer);
    ASSERT_TRUE(runWithin([&] { return f.finished(); }));
    ASSERT_TRUE(f.completed());
    auto frame = std::optional<Bytes>(f.read().data.bytes.toSeq());
    ASSERT_TRUE(frame);
    Decoded d = decode(*frame);
    if (d.id != 16 + shh::messagesId) continue;
    for (const Envelope& e : d.payload.read<std::vector<Envelope>>()) {
      ++envelopes;
      sawLate = sawLate || e == late.env;
    }
  }
  EXPECT_TRUE(sawLate);
  EXPECT_EQ(envelopes, 10u);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
}

TEST_F(ProtocolSession, RelaySplitsPacketsWithinTheFrameLimit) {
  join({RuvoProtocol}, {RuvoProtocol});
  for (Side* s : {&a, &b}) ruvoNet(*s).config.maxMsgSize = 2u << 20;
  shakeRuvo();
  // Twelve MiB: no single packet may carry them all.
  for (uint8_t i = 0; i < 12; ++i) ASSERT_TRUE(queueMessage(*a.node, freshMessage(topicA, 1 << 20, i)));
  ASSERT_TRUE(runWithin([&] { return ruvoNet(b).queue->items.size() == 12; }));
  EXPECT_EQ(b.peer->connectionState, ConnectionState::Connected);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
}

TEST_F(ProtocolSession, PruningDropsExpiredMessagesFromQueueAndReceivedSets) {
  join({RuvoProtocol}, {RuvoProtocol});
  shakeRuvo();
  const Message m = freshMessage(topicA, 10, 1);
  ASSERT_TRUE(queueMessage(*a.node, m));
  ASSERT_TRUE(runUntil([&] { return ruvoPeer(b).received.contains(m.hash); }, 500));
  EXPECT_TRUE(ruvoPeer(a).received.contains(m.hash));
  // Past the expiry: the queue drops it and the trimming pass follows.
  const double later = static_cast<double>(m.env.expiry) + 1;
  ruvoNet(b).clock = [later] { return later; };
  whisper_types::prune(*ruvoNet(b).queue, ruvoNet(b).clock);
  ruvo::pruneReceived(*b.node);
  EXPECT_TRUE(ruvoNet(b).queue->items.empty());
  EXPECT_TRUE(ruvoPeer(b).received.empty());
}

TEST_F(ProtocolSession, SettersTellEveryPeer) {
  join({RuvoProtocol}, {RuvoProtocol});
  ruvoNet(b).config.ruvoMode = RuvoMode::RuvoChan;
  ruvoNet(a).config.ruvoMode = RuvoMode::RuvoSan;
  shakeRuvo();
  auto pow = setPowRequirement(b.node, 0.5);
  auto topics = setTopics(b.node, {topicB});
  EXPECT_EQ(ruvoNet(b).config.topics, std::vector<Topic>{topicB});
  ASSERT_TRUE(runUntil([&] { return pow.finished() && topics.finished(); }, 200));
  ASSERT_TRUE(runUntil([&] { return ruvoPeer(a).powRequirement == 0.5 && ruvoPeer(a).topics.contains(topicB); }, 200));
  EXPECT_FALSE(ruvoPeer(a).topics.contains(topicA));
}

TEST_F(ProtocolSession, PostSealsOffTheLoopThread) {
  join({RuvoProtocol}, {RuvoProtocol});
  shakeRuvo();
  PostOptions post;
  post.ttl = 30;
  post.topic = topicA;
  post.payload = {1};
  post.powTime = 0.3f;  // target 0: mines the whole time
  const uint64_t before = turns();
  auto tick = horlo::sleepAsync(milliseconds(20));
  auto posted = postMessage(a.node, post);
  ASSERT_TRUE(runUntil([&] { return tick.finished(); }, 100));
  EXPECT_FALSE(posted.finished());  // the timer fired while the post was sealing
  ASSERT_TRUE(runUntil([&] { return posted.finished(); }, 2000));
  EXPECT_TRUE(posted.read());
  EXPECT_GT(turns() - before, 5u);
  // Queued, then relayed as before.
  ASSERT_EQ(ruvoNet(a).queue->items.size(), 1u);
  ASSERT_TRUE(runUntil([&] { return ruvoNet(b).queue->items.size() == 1; }, 500));
}

}  // namespace
}  // namespace eth::p2p

namespace eth::p2p {
namespace {

// After the handshake, frames from a peer that writes raw bytes.
class RuvoWire : public ProtocolSession {
protected:
  void SetUp() override {
    ProtocolSession::SetUp();
    open();
  }
  void open() {
    join({RuvoProtocol, WhisperProtocol}, {RuvoProtocol, WhisperProtocol}, false);
    auto ruvoShake = ruvo::RuvoPeerConnected(a.peer);
    auto whisperShake = whisper::WhisperPeerConnected(a.peer);
    ruvo::statusObj theirs = makeStatus(RuvoConfig{});
    theirs.ruvoMode = RuvoMode::RuvoChan;
    theirs.powConverted = 0;
    sendBody(b, body(16, theirs));
    sendBody(b, body(144, makeStatus(WhisperConfig{})));
    ASSERT_TRUE(runUntil([&] { return ruvoShake.finished() && whisperShake.finished(); }, 200));
    ASSERT_TRUE(ruvoShake.completed()) << errorOf(ruvoShake);
    ASSERT_TRUE(whisperShake.completed()) << errorOf(whisperShake);
    ASSERT_TRUE(nextFrame());  // a's two status messages
    ASSERT_TRUE(nextFrame());
  }
  std::string deliver(const Bytes& frame) {
    testing::internal::CaptureStdout();
    sendBody(b, frame);
    // a handles frames in order: once it answers a ping, the frame is done.
    sendBody(b, Bytes{0x02, 0xC0});
    for (int i = 0; i < 8; ++i) {
      auto next = nextFrame();
      // The pong, or the disconnect message of a session the frame ended.
      if (!next || *next == Bytes{0x03, 0xC0} || (*next)[0] == 0x01) break;
    }
    return testing::internal::GetCapturedStdout();
  }
  static Bytes raw(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }
};

TEST_F(RuvoWire, AnnouncementsUpdateThePeer) {
  // powRequirement 0.2 as its binary64 bits.
  deliver(toolbin::hexToSeqByte("12883FC999999999999A"));
  EXPECT_EQ(ruvoPeer(a).powRequirement, 0.2);
  // A bloom of 63 bytes is ignored; 64 zero bytes make the bloom empty.
  deliver(body(19, ruvo::bloomFilterExchangeObj{Bytes(63, 0)}));
  EXPECT_EQ(ruvoPeer(a).bloom, whisper_types::fullBloom());
  deliver(body(19, ruvo::bloomFilterExchangeObj{Bytes(64, 0)}));
  EXPECT_EQ(ruvoPeer(a).bloom, Bloom{});
  // The topics of a RuvoChan peer are taken even by a node in mode None.
  deliver(body(20, ruvo::topicsExchangeObj{TopicList{{topicA, topicB}}}));
  EXPECT_TRUE(ruvoPeer(a).topics.contains(topicB));
  // A second status changes nothing.
  ruvo::statusObj again = makeStatus(RuvoConfig{});
  again.powConverted = std::bit_cast<uint64_t>(9.0);
  deliver(body(16, again));
  EXPECT_EQ(ruvoPeer(a).powRequirement, 0.2);
  // Whisper's announcements land in its own peer state.
  deliver(body(144 + 2, whisper::powRequirementObj{std::bit_cast<uint64_t>(0.5)}));
  EXPECT_EQ(whisperPeer(a).powRequirement, 0.5);
  EXPECT_EQ(ruvoPeer(a).powRequirement, 0.2);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
}

TEST_F(RuvoWire, MessagesWithoutEffectKeepTheSession) {
  const Message m = freshMessage(topicA, 10, 1);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"empty messages", raw({0x11, 0xC0})},
      {"empty p2pMessage", raw({0x81, 0x8F, 0xC0})},
      {"batchAcknowledged with a list", raw({0x1B, 0xC2, 0x01, 0x02})},
      {"messageResponse", raw({0x1C})},
      {"p2pSyncRequest", raw({0x81, 0x8B, 0x05})},
      {"p2pSyncResponse", raw({0x81, 0x8C, 0x07})},
      {"untrusted p2pMessage", body(16 + shh::p2pMessageId, ruvo::p2pMessageObj{EnvelopeList{{m.env}}})},
      {"Whisper p2pMessage", body(144 + shh::p2pMessageId, whisper::p2pMessageObj{m.env})},
      {"p2pRequest", body(16 + shh::p2pRequestId, ruvo::p2pRequestObj{m.env})},
      {"id 7 of Ruvo's range", raw({0x17, 0xC0})},
  };
  Filter direct;
  direct.allowP2P = true;
  const std::string id = subscribeFilter(*a.node, direct);
  for (const auto& c : cases) {
    const std::string out = deliver(c.frame);
    EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected) << c.what;
    EXPECT_EQ(out.find("RlpError"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(getFilterMessages(*a.node, id).empty());
  EXPECT_TRUE(ruvoNet(a).queue->items.empty());
  // Nothing was answered: the next frame a sends is its relay of a message.
  ASSERT_TRUE(queueMessage(*a.node, freshMessage(topicA, 10, 2)));
  auto frame = nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(decode(*frame).id, 16 + shh::messagesId);
}

TEST_F(RuvoWire, MessageEvictedAndRelayedAgainReachesTheFilterOnce) {
  // A queue of two, and a clock the test moves (shared, as the node loop
  // reads it after the test's own frame is gone).
  enterPool(a);  // the trimming pass below walks the pool
  *ruvoNet(a).queue = whisper_types::initQueue(2);
  auto now = std::make_shared<double>(whisper_types::epochTime());
  ruvoNet(a).clock = [now] { return *now; };
  const uint32_t start = static_cast<uint32_t>(*now);
  const auto plain = [start](uint8_t tag, uint32_t ttl, std::size_t size) {
    whisper_types::Payload p;
    p.payload = Bytes(size, tag);
    Envelope e;
    e.ttl = ttl;
    e.expiry = start + ttl;
    e.topic = topicA;
    e.data = *whisper_types::encode(p);
    return initMessage(e, true);
  };
  // A large envelope is weaker than two small ones, one of them short-lived.
  Message weak, brief, strong;
  for (uint8_t tag = 1; tag < 200 && !(weak.pow < brief.pow && weak.pow < strong.pow); tag += 3) {
    weak = plain(tag, 60, 4000);
    brief = plain(static_cast<uint8_t>(tag + 1), 5, 10);
    strong = plain(static_cast<uint8_t>(tag + 2), 60, 10);
  }
  ASSERT_TRUE(weak.pow < brief.pow && weak.pow < strong.pow);
  const auto messages = [](std::vector<Envelope> envs) {
    return body(16 + shh::messagesId, ruvo::messagesObj{EnvelopeList{std::move(envs)}});
  };
  const std::string id = subscribeFilter(*a.node, Filter{});
  std::vector<ReceivedMessage> got;
  const auto collect = [&] {
    for (auto& m : getFilterMessages(*a.node, id)) got.push_back(std::move(m));
  };

  deliver(messages({weak.env}));
  deliver(messages({brief.env, strong.env}));
  ASSERT_FALSE(queued(*ruvoNet(a).queue, weak.env));
  collect();
  // The brief one expires; once the peer's record of what it sent is trimmed
  // to the queue (as the node loop does), its relay of the weak one again is
  // as new as another peer's would be, and the queue takes it.
  *now += 5;
  ruvo::pruneReceived(*a.node);
  deliver(messages({weak.env}));
  ASSERT_TRUE(queued(*ruvoNet(a).queue, weak.env));
  collect();
  const auto times = [&](const Message& m) {
    return std::count_if(got.begin(), got.end(), [&](const ReceivedMessage& r) { return r.hash == m.hash; });
  };
  EXPECT_EQ(times(weak), 1);
  EXPECT_EQ(times(brief), 1);
  EXPECT_EQ(times(strong), 1);
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(RuvoWire, MalformedPayloadsEndTheSession) {
  const struct {
    const char* what;
    Bytes frame;
    const char* dataType;
  } cases[] = {
      {"3-byte topic", raw({0x14, 0xC4, 0x83, 1, 2, 3}), "seq[Topic]"},
      {"list as requirement", raw({0x12, 0xC1, 0x01}), "uint"},
      {"9-byte requirement", raw({0x12, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "uint"},
  };
  bool first = true;
  for (const auto& c : cases) {
    if (!first) open();
    first = false;
    const std::string out = deliver(c.frame);
    EXPECT_NE(out.find("Failed rlp.read"), std::string::npos) << c.what;
    EXPECT_NE(out.find(c.dataType), std::string::npos) << c.what;
    EXPECT_NE(a.peer->connectionState, ConnectionState::Connected) << c.what;
    for (Side* s : {&a, &b}) horlo::close(s->peer->transport);
    runTurns(3);
  }
}

}  // namespace
}  // namespace eth::p2p
