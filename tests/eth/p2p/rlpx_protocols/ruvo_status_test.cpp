/*
 * Checks the handshake status from both ends: how a node's config becomes a status on the wire,
 * and what a received status does to the peer's state. makeStatus turns a config into a status
 * object, which the helpers write to and read from RLP bytes. applyStatus then judges a peer's
 * status against the own config and returns null on acceptance or the text of the refusal. The
 * mode, version, bloom and light node rules are tried one by one, each on a fresh peer, and the
 * last test checks the limit on stored topics.
 */
#include <gtest/gtest.h>

#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "toolbin/byteutils.hpp"

namespace eth::p2p {
namespace {

toolbin::Bytes hex(std::string_view h) { return toolbin::hexToSeqByte(h); }

std::string repeatFF(int n) { return std::string(static_cast<std::size_t>(2 * n), 'F'); }

toolbin::Bytes statusBytes(const ruvo::statusObj& s) {
  rlp::RlpWriter w;
  rlp::appendMessage(w, s);
  return w.finish();
}

ruvo::statusObj readStatus(const toolbin::Bytes& b) {
  rlp::Rlp r{toolbin::toImmutableRange(toolbin::ByteView(b))};
  return rlp::readMessage<ruvo::statusObj>(r);
}

TEST(RuvoStatus, WireVectorIsWrittenAndRead) {
  RuvoConfig c;
  c.powRequirement = 0.2;
  c.ruvoMode = RuvoMode::RuvoSan;
  // The parts are a list header for 79 bytes, version 0, eight bytes of PoW, 64 bloom bytes,
  // false, mode 2 and an empty list: 1 + 9 + 66 + 1 + 1 + 1 = 79, plus the two header bytes makes
  // 81.
  const toolbin::Bytes expected = hex("F84F80883FC999999999999AB840" + repeatFF(64) + "8002C0");
  ASSERT_EQ(expected.size(), 81u);
  EXPECT_EQ(statusBytes(makeStatus(c)), expected);
  const ruvo::statusObj back = readStatus(expected);
  EXPECT_EQ(back.protocolVersion, 0u);
  // The PoW requirement travels as the bit pattern of the double 0.2 read as an integer, not as a
  // rounded number.
  EXPECT_EQ(back.powConverted, 0x3FC999999999999Aull);
  EXPECT_EQ(back.bloom, toolbin::Bytes(64, 0xFF));
  EXPECT_FALSE(back.isLightNode);
  EXPECT_EQ(back.ruvoMode, RuvoMode::RuvoSan);
  EXPECT_TRUE(back.topics.items.empty());
}

TEST(RuvoStatus, ReaderEdgeCases) {
  // Seven elements read as six; mode 257 keeps its low byte; light 5 is true.
  const toolbin::Bytes seven = hex("CB" "80" "80" "80" "05" "820101" "C584" "01020304" "80");
  const ruvo::statusObj s = readStatus(seven);
  EXPECT_TRUE(s.isLightNode);
  EXPECT_EQ(s.ruvoMode, RuvoMode::RuvoChan);
  ASSERT_EQ(s.topics.items.size(), 1u);
  EXPECT_EQ(s.topics.items[0], (Topic{1, 2, 3, 4}));
  // Mode 3 is kept as 3.
  EXPECT_EQ(static_cast<int>(readStatus(hex("C6808080800" "3C0")).ruvoMode), 3);

  // A list of five items ends before the topics, and the reader throws instead of assuming an
  // empty topic list.
  const toolbin::Bytes fiveOnly = hex("C58080808080");
  EXPECT_THROW(readStatus(fiveOnly), rlp::RlpError);
  const toolbin::Bytes shortTopic = hex("C9808080808002C483010203");
  EXPECT_THROW(readStatus(shortTopic), rlp::RlpError);
  const toolbin::Bytes notAList = hex("80");
  EXPECT_THROW(readStatus(notAList), rlp::RlpError);
  EXPECT_EQ(rlp::typeText<TopicList>(), "seq[Topic]");
  EXPECT_EQ(rlp::typeText<EnvelopeList>(), "openArray[Envelope]");
  EXPECT_EQ(rlp::typeText<RuvoMode>(), "RuvoMode");
}

// Apart from mode and topics the status comes from a default config, so a test can spoil one field
// and know that it caused the refusal.
ruvo::statusObj peerStatus(RuvoMode mode, std::vector<Topic> topics = {}) {
  RuvoConfig c;
  c.ruvoMode = mode;
  c.topics = std::move(topics);
  return makeStatus(c);
}

TEST(RuvoStatus, ModeTable) {
  // The reader lets a mode outside the named ones through, so the table has to say how each own
  // mode treats it.
  const auto other = static_cast<RuvoMode>(3);
  const struct {
    RuvoMode own, peer;
    const char* refusal;
  } cases[] = {
      {RuvoMode::None, RuvoMode::None, nullptr},
      {RuvoMode::None, RuvoMode::RuvoChan, nullptr},
      {RuvoMode::None, RuvoMode::RuvoSan, nullptr},
      {RuvoMode::None, other, nullptr},
      {RuvoMode::RuvoChan, RuvoMode::None, "Not in Ruvo mode"},
      {RuvoMode::RuvoChan, RuvoMode::RuvoChan, "Two Ruvo-chan connected"},
      {RuvoMode::RuvoChan, RuvoMode::RuvoSan, nullptr},
      {RuvoMode::RuvoChan, other, nullptr},
      {RuvoMode::RuvoSan, RuvoMode::None, nullptr},
      {RuvoMode::RuvoSan, RuvoMode::RuvoChan, nullptr},
      {RuvoMode::RuvoSan, RuvoMode::RuvoSan, nullptr},
      {RuvoMode::RuvoSan, other, nullptr},
  };
  const Topic t{1, 2, 3, 4};
  for (const auto& c : cases) {
    RuvoConfig own;
    own.ruvoMode = c.own;
    RuvoPeer peer;
    // The peer always announces one topic, whatever its mode, so the check further down can tell
    // topics that were kept from topics that were ignored.
    const char* got = applyStatus(peer, peerStatus(c.peer, {t}), own, Node());
    const std::string where = std::string(name(c.own)) + "/" + std::string(name(c.peer));
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, nullptr) << where;
      EXPECT_TRUE(peer.initialized) << where;
      EXPECT_FALSE(peer.trusted);
      EXPECT_TRUE(peer.received.empty());
      // Only a RuvoSan node keeps the topics of a RuvoChan peer.
      const bool kept = c.own == RuvoMode::RuvoSan && c.peer == RuvoMode::RuvoChan;
      EXPECT_EQ(peer.topics.contains(t), kept) << where;
    } else {
      ASSERT_NE(got, nullptr) << where;
      EXPECT_STREQ(got, c.refusal) << where;
      // A refused peer must not look ready for traffic.
      EXPECT_FALSE(peer.initialized);
    }
  }
}

TEST(RuvoStatus, VersionBloomAndLightRefusals) {
  RuvoConfig own;
  {
    ruvo::statusObj s = peerStatus(RuvoMode::None);
    s.protocolVersion = 1;
    RuvoPeer p;
    EXPECT_STREQ(applyStatus(p, s, own, Node()), "Incompatible Ruvo version");
    EXPECT_EQ(p.powRequirement, 0.0);  // nothing else of the status was used
  }
  {
    ruvo::statusObj s = peerStatus(RuvoMode::None);
    s.bloom.assign(32, 0xFF);
    RuvoPeer p;
    EXPECT_STREQ(applyStatus(p, s, own, Node()), "Bloomfilter size mismatch");
  }
  {
    ruvo::statusObj s = peerStatus(RuvoMode::None);
    // An empty bloom is accepted and stands for the full one, matching all topics, whereas the 32
    // bytes above are refused.
    s.bloom.clear();
    // These bits are the double 0.002, which applyStatus must restore exactly.
    s.powConverted = 0x3F60624DD2F1A9FCull;
    RuvoPeer p;
    EXPECT_EQ(applyStatus(p, s, own, Node()), nullptr);
    EXPECT_EQ(p.bloom, whisper_types::fullBloom());
    EXPECT_EQ(p.powRequirement, 0.002);
  }
  {
    ruvo::statusObj s = peerStatus(RuvoMode::None);
    s.isLightNode = true;
    RuvoConfig light = own;
    // The refusal needs both sides to be light: the same status is accepted by the ordinary node
    // below, which just notes that the peer is light.
    light.isLightNode = true;
    RuvoPeer p;
    EXPECT_STREQ(applyStatus(p, s, light, Node()), "Two light nodes connected");
    RuvoPeer q;
    EXPECT_EQ(applyStatus(q, s, own, Node()), nullptr);
    EXPECT_TRUE(q.isLightNode);
  }
}

TEST(RuvoStatus, PeerTopicListIsCapped) {
  std::vector<Topic> many(maxPeerTopics + 10);
  for (std::size_t i = 0; i < many.size(); ++i) {
    const auto v = static_cast<uint32_t>(i);
    // Copying the index into the four topic bytes makes all topics distinct, so the stored count
    // is not lowered by repeats.
    std::memcpy(many[i].data(), &v, 4);
  }
  RuvoPeer p;
  storePeerTopics(p, many, Node());
  EXPECT_EQ(p.topics.size(), maxPeerTopics);
  EXPECT_TRUE(p.topics.contains(many.front()));
  // Topics are taken from the front of the list, and those beyond the limit are dropped without
  // refusing the peer.
  EXPECT_FALSE(p.topics.contains(many.back()));
}

}  // namespace
}  // namespace eth::p2p
