/*
 * Checks the arithmetic and bookkeeping behind relaying queued envelopes to a peer: predicting
 * encoded sizes, splitting envelopes into packets, remembering digests and tracking writes. The
 * relay tests fill a queue, run planRelay against a small peer struct and inspect both the packets
 * returned and the peer's received set. That set is the state carried between passes: planRelay
 * adds what it plans to send, so a later call on the same peer leaves those messages out.
 */
#include "eth/p2p/rlpx_protocols/relay_common.hpp"

#include <gtest/gtest.h>

#include "eth/rlp.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("ruvo");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

namespace eth::p2p {
namespace {

using whisper_types::initMessage;

// Fixed ttl and topic leave expiry, data and nonce as the only sources of difference in encoded
// length.
Envelope env(uint32_t expiry, std::size_t dataLen, uint64_t nonce = 0, uint8_t fill = 0xAB) {
  Envelope e;
  e.expiry = expiry;
  e.ttl = 10;
  e.topic = {1, 2, 3, 4};
  e.data.assign(dataLen, fill);
  e.nonce = nonce;
  return e;
}

TEST(EnvelopeRlpLen, MatchesTheEncoder) {
  const struct {
    // The values sit on both sides of RLP's size steps. An integer or single data byte up to 127
    // is its own encoding, while 128 needs a prefix, making two bytes. Data of 55 bytes has a
    // one-byte header, 56 needs two, 1024 three and 70000 four.
    uint32_t expiry;
    std::size_t dataLen;
    uint64_t nonce;
    uint8_t fill;
  } cases[] = {
      {0, 0, 0, 0},           {127, 1, 127, 0x7F},   {128, 1, 128, 0x80},    {0xFFFFFFFF, 55, ~0ull, 1},
      {1000, 56, 1 << 20, 2}, {1000, 1024, 7, 3},    {1000, 70000, 0, 4},    {1000, 36, 0, 5},
  };
  for (const auto& c : cases) {
    const Envelope e = env(c.expiry, c.dataLen, c.nonce, c.fill);
    EXPECT_EQ(envelopeRlpLen(e), rlp::encode(e).size()) << c.dataLen;
  }
}

TEST(PacketSplitter, KeepsIdAndPayloadWithinTheLimit) {
  // A 3-byte id and a 4-byte list header leave limit - 7 for the envelopes.
  PacketSplitter s(3, maxPacketSize);
  const std::size_t room = maxPacketSize - 3 - 4;
  EXPECT_TRUE(s.fits(room));
  EXPECT_FALSE(s.fits(room + 1));
  s.add(room - 10);
  EXPECT_TRUE(s.fitsOpen(10));
  EXPECT_FALSE(s.fitsOpen(11));
  s.reset();
  EXPECT_TRUE(s.fitsOpen(room));
}

// Both digests start in the set but only a is queued, so b is the one to go.
TEST(ReceivedSet, TrimKeepsOnlyQueuedDigests) {
  Queue q = whisper_types::initQueue(8);
  const Message a = initMessage(env(2000000000, 1), true);
  const Message b = initMessage(env(2000000000, 2), true);
  ASSERT_TRUE(whisper_types::add(q, a));
  DigestSet received{a.hash, b.hash};
  trimReceived(received, q);
  EXPECT_EQ(received, DigestSet{a.hash});
}

TEST(ReceivedSet, RecordingTrimsAtTheThreshold) {
  Queue q = whisper_types::initQueue(8);
  const Message kept = initMessage(env(2000000000, 3), true);
  ASSERT_TRUE(whisper_types::add(q, kept));
  DigestSet received;
  EXPECT_TRUE(recordReceived(received, kept.hash, q));
  EXPECT_FALSE(recordReceived(received, kept.hash, q));
  ciphra::MDigest d{};
  for (std::size_t i = 1; received.size() < receivedTrimThreshold - 1; ++i) {
    // Writing the counter into the leading bytes gives a new digest each round, so the set grows
    // to one below the threshold.
    std::memcpy(d.data.data(), &i, sizeof i);
    recordReceived(received, d, q);
  }
  // This byte lies beyond the counter, so d differs from the last digest recorded and its
  // insertion is the one that reaches the threshold.
  d.data[31] = 0xEE;
  EXPECT_TRUE(recordReceived(received, d, q));
  // Trimmed to the queued message and the one just recorded.
  EXPECT_EQ(received, (DigestSet{kept.hash, d}));
}

// The defaults filter nothing out: no proof-of-work demand, a full bloom and nothing received.
// Each test then tightens only the field it is about.
struct TestPeer {
  bool initialized = true;
  double powRequirement = 0;
  Bloom bloom = whisper_types::fullBloom();
  DigestSet received;
};

// Overwrites the computed pow and the first hash byte, so a test can choose the relay order and
// tell digests apart by tag. The tag is also the nonce, which makes the envelopes themselves
// differ.
Message queued(std::size_t dataLen, double pow, uint8_t tag) {
  Message m = initMessage(env(2000000000, dataLen, tag), true);
  m.pow = pow;
  m.hash.data[0] = tag;
  return m;
}

TEST(PlanRelay, AscendingPowAndOnlyWhatSuitsThePeer) {
  Queue q = whisper_types::initQueue(16);
  TestPeer peer;
  peer.powRequirement = 1.0;
  const Message low = queued(10, 0.5, 1), equal = queued(10, 1.0, 2), high = queued(10, 3.0, 3),
                seen = queued(10, 4.0, 4);
  // Added out of pow order, so the ascending result can't come from insertion order.
  for (const Message* m : {&high, &low, &seen, &equal}) ASSERT_TRUE(whisper_types::add(q, *m));
  peer.received.insert(seen.hash);
  const auto packets = detail::planRelay(q, peer, 1, [](const Message&) { return true; });
  // Fatal assertions, because the indexing below needs these sizes.
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 2u);
  EXPECT_EQ(*packets[0][0], equal.env);
  EXPECT_EQ(*packets[0][1], high.env);
  EXPECT_EQ(peer.received, (DigestSet{seen.hash, equal.hash, high.hash}));
  // A second pass finds nothing new.
  EXPECT_TRUE(detail::planRelay(q, peer, 1, [](const Message&) { return true; }).empty());
}

// A skipped message must stay unrecorded, or it would be withheld after the peer's bloom or topics
// change. The second check depends on this too: had the first pass recorded m, the result would be
// empty whatever the predicate said.
TEST(PlanRelay, BloomAndTopicTestsSkipWithoutRecording) {
  Queue q = whisper_types::initQueue(16);
  TestPeer peer;
  const Message m = queued(10, 1, 1);
  ASSERT_TRUE(whisper_types::add(q, m));
  peer.bloom = whisper_types::Bloom{};  // lacks every bit of the message's bloom
  EXPECT_TRUE(detail::planRelay(q, peer, 1, [](const Message&) { return true; }).empty());
  peer.bloom = whisper_types::fullBloom();
  EXPECT_TRUE(detail::planRelay(q, peer, 1, [](const Message&) { return false; }).empty());
  EXPECT_TRUE(peer.received.empty());
}

TEST(PlanRelay, SplitsIntoPacketsWithinTheLimitAndSkipsOversizedEnvelopes) {
  Queue q = whisper_types::initQueue(64);
  TestPeer peer;
  // Twenty-one envelopes of 1 MiB: two full packets of nine or so and a rest.
  std::vector<Message> msgs;
  for (uint8_t i = 0; i < 21; ++i) msgs.push_back(queued(1 << 20, 1.0 + i, i));
  // The data alone is as long as a whole packet may be, so the headers push it over.
  Message huge = queued(maxPacketSize, 100, 99);
  msgs.push_back(huge);
  for (const Message& m : msgs) ASSERT_TRUE(whisper_types::add(q, m));
  const auto packets = detail::planRelay(q, peer, 3, [](const Message&) { return true; });
  ASSERT_GE(packets.size(), 3u);
  std::size_t sent = 0;
  for (const auto& p : packets) {
    // As an RLP integer 271 is 0x82 0x01 0x0F, three bytes, which matches the id length given to
    // planRelay.
    const toolbin::Bytes bytes = detail::encodeEnvelopes(271, p);
    EXPECT_LE(bytes.size(), maxPacketSize);
    sent += p.size();
  }
  EXPECT_EQ(sent, 21u);
  // The envelope no packet can carry stays unrecorded.
  EXPECT_FALSE(peer.received.contains(huge.hash));
  EXPECT_EQ(peer.received.size(), 21u);
}

}  // namespace
}  // namespace eth::p2p

namespace eth::p2p {
namespace {

TEST(PlanRelay, OnePassStopsAtItsByteBudgetAndLeavesTheRestUnrecorded) {
  Queue q = whisper_types::initQueue(16);
  TestPeer peer;
  std::vector<Message> msgs;
  for (uint8_t i = 0; i < 6; ++i) msgs.push_back(queued(1000, 1.0 + i, i));
  for (const Message& m : msgs) ASSERT_TRUE(whisper_types::add(q, m));
  // Nonces 0 to 5 each encode in one byte and the other fields have equal lengths, so this size
  // holds for all six and the budget covers exactly three.
  const std::size_t each = envelopeRlpLen(msgs[0].env);
  auto packets = detail::planRelay(q, peer, 1, [](const Message&) { return true; }, 3 * each);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 3u);
  EXPECT_EQ(peer.received.size(), 3u);
  // The next pass takes the rest; a budget of zero still lets one through.
  packets = detail::planRelay(q, peer, 1, [](const Message&) { return true; }, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 1u);
  EXPECT_EQ(peer.received.size(), 4u);
}

}  // namespace
}  // namespace eth::p2p

#include "support/loop_fixture.hpp"

namespace eth::p2p {
namespace {

class RelayWriteTest : public horlo::testing::LoopFixture {};

// A failed write counts as finished just like a completed one; otherwise one error would leave the
// pass pending for good. The loop turns let the futures' callbacks run before the state is read.
TEST_F(RelayWriteTest, PendingUntilEveryPacketOfAPassIsWritten) {
  auto w = horlo::makeRc<RelayWrite>();
  auto first = horlo::newFuture<void>("first"), second = horlo::newFuture<void>("second");
  w->track(first);
  w->track(second);
  first.complete();
  runTurns(2);
  EXPECT_TRUE(w->pending());
  second.fail(toolbin::ValueError("write failed"));
  runTurns(2);
  EXPECT_FALSE(w->pending());
}

}  // namespace
}  // namespace eth::p2p
