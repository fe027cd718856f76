// The node's own rules on envelopes, on one node object without sessions:
// acceptance, the handling of a received packet, direct messages, and the
// posting and control API.
#include <gtest/gtest.h>

#include <cmath>

#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "scrivel/scrivel.hpp"
#include "support/peer_pair.hpp"

SLOG_TOPIC("ruvo");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

namespace eth::p2p {
namespace {

using toolbin::Bytes;
using whisper_types::initMessage;

constexpr Topic topicA{1, 2, 3, 4};
constexpr Topic topicB{5, 6, 7, 8};

// The envelope is neither encrypted nor signed nor mined: its nonce keeps the default, so tests
// set the PoW requirement to 0 where it must pass. The tag is the whole payload, so different tags
// give different data and therefore different hashes. Because expiry is now plus the ttl of 60,
// the creation time derived from it is now itself.
Envelope plainEnvelope(Topic topic, uint8_t tag, double now = whisper_types::epochTime()) {
  whisper_types::Payload p;
  p.payload = {tag};
  p.padding = Bytes{};
  Envelope e;
  e.ttl = 60;
  e.expiry = static_cast<uint32_t>(now) + e.ttl;
  e.topic = topic;
  e.data = *whisper_types::encode(p);
  return e;
}

class RuvoRules : public horlo::testing::LoopFixture {
protected:
  static void SetUpTestSuite() {
    initRlpx();
    initRuvo();
    initWhisper();
  }
  // The base fixture is set up first because the node is made on top of it. Dropping the PoW
  // requirement to 0 lets unmined envelopes through, and allowP2P lets the same filter also take
  // messages handed over by deliverDirect.
  void SetUp() override {
    LoopFixture::SetUp();
    node = p2ptest::makeTestNode({RuvoProtocol});
    net().config.powRequirement = 0;
    Filter all;
    all.allowP2P = true;
    filterId = subscribeFilter(*node, all);  // opens plain payloads
  }
  RuvoNetwork& net() { return *getNetworkState<RuvoNetwork>(*node); }
  // Reading takes the messages out of the filter, so a second call counts just what arrived since
  // the first. Tests must therefore call this once per expected total.
  std::size_t delivered() { return getFilterMessages(*node, filterId).size(); }

  // Runs the relay's packet handling without a session. The acceptance callback refers to the live
  // config, so a limit changed between two calls already applies to the second.
  void receive(RuvoPeer& from, std::vector<Envelope> envs) {
    const RuvoConfig& config = net().config;
    detail::receiveEnvelopes(net(), from, envs, Node(), [&](const Message& m) { return allowed(m, config); });
  }
  // Stands in for a finished handshake: the peer is marked initialized directly, with no status
  // applied. Its received set starts empty and belongs to the returned object.
  static RuvoPeer initialised() {
    RuvoPeer p;
    detail::markInitialized(p);
    return p;
  }
  // Log lines go to stdout, which is how the tests see them. The test framework allows one stdout
  // capture at a time, so f must not start another.
  static std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  EthereumNodeRef node;
  std::string filterId;
};

TEST_F(RuvoRules, AllowedLimits) {
  // The message is hashed here, so its real size and pow set the limits in the cases below, and
  // each limit is tried exactly at the edge and one step beyond.
  const Message m = initMessage(plainEnvelope(topicA, 1), true);
  const struct {
    const char* what;
    std::function<void(RuvoConfig&)> set;
    bool allowed;
  } cases[] = {
      {"size at the maximum", [&](RuvoConfig& c) { c.maxMsgSize = m.size; }, true},
      {"one byte more", [&](RuvoConfig& c) { c.maxMsgSize = m.size - 1; }, false},
      {"pow equal to the requirement", [&](RuvoConfig& c) { c.powRequirement = m.pow; }, true},
      {"pow just below", [&](RuvoConfig& c) { c.powRequirement = std::nextafter(m.pow, 1e9); }, false},
      {"bloom without the topic", [](RuvoConfig& c) { c.bloom = whisper_types::topicBloom(topicB); }, false},
      {"RuvoChan, empty list", [](RuvoConfig& c) { c.ruvoMode = RuvoMode::RuvoChan; }, false},
      {"RuvoChan, listed topic",
       [](RuvoConfig& c) {
         // The mode alone would refuse the message, as the case with the empty list shows; the
         // listed topic is what turns the result around.
         c.ruvoMode = RuvoMode::RuvoChan;
         c.topics = {topicA};
       },
       true},
      {"RuvoSan, empty list", [](RuvoConfig& c) { c.ruvoMode = RuvoMode::RuvoSan; }, true},
  };
  for (const auto& c : cases) {
    RuvoConfig config;
    // Set before the case runs, so that the unmined message fails for the reason under test alone;
    // the two pow cases then overwrite it.
    config.powRequirement = 0;
    c.set(config);
    EXPECT_EQ(allowed(m, config), c.allowed) << c.what;
  }
}

TEST_F(RuvoRules, PacketWithAnExpiredEnvelopeInTheMiddle) {
  RuvoPeer peer = initialised();
  Envelope expired = plainEnvelope(topicA, 2);
  // Expiry becomes now + 60 - 120, a minute in the past, while the ttl stays 60.
  expired.expiry -= 120;
  const std::string out = captured([&] { receive(peer, {plainEnvelope(topicA, 1), expired, plainEnvelope(topicA, 3)}); });
  EXPECT_EQ(count(out, "Expired or future timed envelope"), 1u);
  // Two queued out of three shows that the expired envelope is skipped and the one after it is
  // still handled.
  EXPECT_EQ(net().queue->items.size(), 2u);
  EXPECT_EQ(delivered(), 2u);
}

TEST_F(RuvoRules, DuplicatesFromOneAndFromTwoPeers) {
  RuvoPeer one = initialised(), two = initialised();
  const Envelope e = plainEnvelope(topicA, 1);
  const Message m = initMessage(e, true);
  receive(one, {e});
  // The same peer repeating a hash is reported. The repeat from the second peer below is merely
  // recorded for that peer, and neither repeat reaches the queue or the filter again.
  const std::string again = captured([&] { receive(one, {e}); });
  EXPECT_EQ(count(again, "Peer sending duplicate messages"), 1u);
  receive(two, {e});
  EXPECT_EQ(net().queue->items.size(), 1u);
  EXPECT_EQ(delivered(), 1u);
  // Known as exchanged with both, so the relay sends it to neither.
  EXPECT_TRUE(one.received.contains(m.hash));
  EXPECT_TRUE(two.received.contains(m.hash));
}

TEST_F(RuvoRules, RefusedEnvelopesAreNotRecordedButQueueRefusalsAre) {
  RuvoPeer peer = initialised();
  // Far above what an unmined envelope of this size and ttl reaches, so the PoW rule is certain to
  // refuse it.
  net().config.powRequirement = 1e9;
  const Envelope low = plainEnvelope(topicA, 1);
  const std::string out = captured([&] {
    receive(peer, {low});
    receive(peer, {low});
  });
  EXPECT_EQ(count(out, "Message PoW too low"), 2u);  // tested again each time
  EXPECT_TRUE(peer.received.empty());

  // A full queue of better messages refuses it; it still counts as received.
  net().config.powRequirement = 0;
  *net().queue = whisper_types::initQueue(1);
  // The queue holds one message, and the pow is raised by hand after hashing so that the low
  // envelope ranks below the one already there.
  Message best = initMessage(plainEnvelope(topicB, 9), true);
  best.pow = 1e12;
  ASSERT_TRUE(whisper_types::add(*net().queue, best));
  // This gets past the duplicate check because the two refusals above left no record with the
  // peer.
  receive(peer, {low});
  EXPECT_EQ(net().queue->items.size(), 1u);
  EXPECT_EQ(delivered(), 0u);
  // The hash has to be computed with the PoW flag set; without it the message would carry an
  // all-zero digest and the lookup would miss.
  EXPECT_TRUE(peer.received.contains(initMessage(low, true).hash));
}

TEST_F(RuvoRules, DirectMessagesPassTheSizeRuleOnly) {
  Envelope expired = plainEnvelope(topicA, 1);
  // Five seconds after the epoch is long past, and is also less than the ttl of 60, so the time
  // rule would refuse this envelope.
  expired.expiry = 5;
  detail::deliverDirect(net(), expired, Node());
  auto got = getFilterMessages(*node, filterId);
  ASSERT_EQ(got.size(), 1u);  // no time test
  EXPECT_EQ(got[0].pow, 0.0);
  EXPECT_EQ(got[0].hash, ciphra::MDigest{});
  EXPECT_TRUE(net().queue->items.empty());  // never queued

  // One byte less than the encoded envelope, so the size rule is the one that refuses it. The
  // filter was emptied by the read above, hence the count of 0.
  net().config.maxMsgSize = static_cast<uint32_t>(envelopeRlpLen(expired)) - 1;
  detail::deliverDirect(net(), expired, Node());
  EXPECT_EQ(delivered(), 0u);

  // However many a trusted peer sends, an undrained filter stays bounded.
  net().config.maxMsgSize = defaultMaxMsgSize;
  testing::internal::CaptureStdout();
  // The same envelope is sent each time and still fills the filter, so direct messages are not
  // checked for duplicates. Fifty more than the limit makes the cap visible.
  for (std::size_t i = 0; i < whisper_types::filterQueueLimit + 50; ++i) detail::deliverDirect(net(), expired, Node());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(delivered(), whisper_types::filterQueueLimit);
}

TEST_F(RuvoRules, MaxMessageSizeAndQueueing) {
  EXPECT_TRUE(setMaxMessageSize(*node, defaultMaxMsgSize));
  const std::string out = captured([&] { EXPECT_FALSE(setMaxMessageSize(*node, defaultMaxMsgSize + 1)); });
  EXPECT_NE(out.find("size > defaultMaxMsgSize"), std::string::npos);
  EXPECT_EQ(net().config.maxMsgSize, defaultMaxMsgSize);

  const Message m = initMessage(plainEnvelope(topicA, 1), true);
  EXPECT_TRUE(queueMessage(*node, m));
  EXPECT_TRUE(queueMessage(*node, m));  // a duplicate is still "queued"
  EXPECT_EQ(net().queue->items.size(), 1u);
  EXPECT_EQ(delivered(), 1u);
}

TEST_F(RuvoRules, PostFailures) {
  // The post completes on the event loop, so the loop has to turn until the future is finished
  // before its result is read.
  const auto run = [&](PostOptions post) {
    auto f = postMessage(node, std::move(post));
    EXPECT_TRUE(runUntil([&] { return f.finished(); }, 500));
    return f.read();
  };
  PostOptions post;
  post.ttl = 10;
  post.topic = topicA;
  post.payload = {1};
  post.powTime = 0.01f;

  // A payload too large for the encoder.
  PostOptions huge = post;
  // One byte over the limit is enough for the encoder to refuse; the post then answers false and
  // nothing is queued.
  huge.payload.assign(whisper_types::maxPayloadLen + 1, 0);
  const std::string out = captured([&] { EXPECT_FALSE(run(huge)); });
  EXPECT_NE(out.find("Encoding of payload failed"), std::string::npos);
  EXPECT_TRUE(net().queue->items.empty());

  // The own acceptance test refuses the sealed message.
  net().config.powRequirement = 1e9;
  EXPECT_FALSE(run(post));
  net().config.powRequirement = 0;

  // Sealing that outlasts the ttl: by the time it ends, the envelope expired.
  int reads = 0;
  const double start = whisper_types::epochTime();
  // The first reading gives start and later ones start + 100. With a ttl of 10 the envelope
  // expires at about start + 10, so a later check finds it expired without any real waiting.
  net().clock = [&reads, start] { return start + (reads++ == 0 ? 0 : 100); };
  PostOptions quick = post;
  // A target this small is met almost at once, so the 5 s allowed below are not used up.
  quick.powTarget = 1e-9;
  quick.powTime = 5;
  EXPECT_FALSE(run(quick));
  EXPECT_TRUE(net().queue->items.empty());

  // The replaced clock refers to the local counter, which ends with this test while the node lives
  // on in the fixture. The last post also needs real time again to be accepted.
  net().clock = whisper_types::systemClock();
  EXPECT_TRUE(run(post));
  EXPECT_EQ(net().queue->items.size(), 1u);
  EXPECT_EQ(delivered(), 1u);  // the own filters see the own post
}

TEST_F(RuvoRules, SettersWithoutPeersCompleteAtOnce) {
  // With no peer to notify there is nothing to wait for: the future is finished before the loop
  // turns, and the config already holds the new value.
  auto f = setPowRequirement(node, 0.75);
  EXPECT_TRUE(f.finished());
  EXPECT_EQ(net().config.powRequirement, 0.75);
  auto t = setTopics(node, {topicB});
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(net().config.topics, std::vector<Topic>{topicB});
  EXPECT_FALSE(setPeerTrusted(*node, bigword::u256(1)));
  EXPECT_FALSE(sendP2PMessage(*node, bigword::u256(1), {}));
  // The node loop ran its first pass without any peer.
  EXPECT_TRUE(net().queue->items.empty());
}

}  // namespace
}  // namespace eth::p2p
