/*
 * Checks envelopes from their bytes up to sealing: the RLP forms, the digest over the short form
 * plus nonce, the topic bloom, the time rule, and the PoW value derived from digest, size and ttl.
 * Messages built by initMessage tie these together. The mining and sealing tests then search for
 * nonces, with results compared against plain recomputation through calcPowHash. Time comes from a
 * stepping clock passed in as a function, so durations are simulated and the number of clock
 * readings can itself be checked.
 */
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <unordered_set>

#include "ciphra/cpu.hpp"
#include "ciphra/hash.hpp"
#include "eth/rlp.hpp"
#include "toolbin/byteutils.hpp"
#include "toolbin/errors.hpp"
#include "toolbin/ranges/typedranges.hpp"

namespace wt = eth::p2p::whisper_types;
using toolbin::Bytes;
using toolbin::ByteView;

namespace {

wt::Envelope env(uint32_t expiry, uint32_t ttl, wt::Topic topic, Bytes data, uint64_t nonce) {
  wt::Envelope e;
  e.expiry = expiry;
  e.ttl = ttl;
  e.topic = topic;
  e.data = std::move(data);
  e.nonce = nonce;
  return e;
}

// Bytes after the given head stay zero, so a short head describes the whole digest. The head must
// not exceed the digest's 32 bytes.
wt::MDigest digestOf(std::initializer_list<uint8_t> head) {
  wt::MDigest d{};
  std::size_t i = 0;
  for (uint8_t b : head) d.data[i++] = b;
  return d;
}

// A clock that moves forward by `step` seconds at every reading.
struct SteppingClock {
  double now;
  double step;
  // Tests read this after mining to learn how often the time was asked for.
  int reads = 0;
  // The returned function points back to this object, which must stay alive and in place while the
  // function is in use.
  wt::EpochClock fn() {
    return [this] {
      ++reads;
      // The old time is returned before stepping, so the first reading gives the starting value
      // itself.
      const double t = now;
      now += step;
      return t;
    };
  }
};

}  // namespace

// In the first example the items take 1 + 1 + 5 + 1 + 1 = 9 bytes, hence the header C9. The short
// form leaves out the nonce and its header counts one less. In the second, nonce 258 takes three
// bytes, so D0 becomes CD.
TEST(EnvelopeRlp, WorkedExamplesInBothForms) {
  struct Case {
    wt::Envelope e;
    Bytes full;
    Bytes shortForm;
  } cases[] = {
      {env(1, 2, {1, 2, 3, 4}, {}, 0),
       {0xC9, 0x01, 0x02, 0x84, 0x01, 0x02, 0x03, 0x04, 0x80, 0x80},
       {0xC8, 0x01, 0x02, 0x84, 0x01, 0x02, 0x03, 0x04, 0x80}},
      {env(300000, 30, {0x12, 0x34, 0x56, 0x78}, {0xAB, 0xCD}, 258),
       {0xD0, 0x83, 0x04, 0x93, 0xE0, 0x1E, 0x84, 0x12, 0x34, 0x56, 0x78, 0x82, 0xAB, 0xCD, 0x82, 0x01, 0x02},
       {0xCD, 0x83, 0x04, 0x93, 0xE0, 0x1E, 0x84, 0x12, 0x34, 0x56, 0x78, 0x82, 0xAB, 0xCD}},
      // Leading zero bytes of the topic stay; zero integers are the empty string.
      {env(0, 0, {0, 0, 0, 0}, {0x05}, 0),
       {0xC9, 0x80, 0x80, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05, 0x80},
       {0xC8, 0x80, 0x80, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::toRlp(c.e), c.full);
    EXPECT_EQ(wt::toShortRlp(c.e), c.shortForm);
  }
}

TEST(EnvelopeRlp, ReadsBackAndRefusesBadItems) {
  const auto e = env(300000, 30, {0x12, 0x34, 0x56, 0x78}, {0xAB, 0xCD}, 258);
  EXPECT_EQ(eth::rlp::decode<wt::Envelope>(toolbin::toImmutableRange(wt::toRlp(e))), e);
  // Apart from the list that runs past its data, the length prefixes agree with the bytes present,
  // so each item is refused for the reason beside it and not for a broken header.
  const Bytes bad[] = {
      {0x84, 0x01, 0x02, 0x03, 0x04},                                      // not a list
      {0xC8, 0x01, 0x02, 0x83, 0x01, 0x02, 0x03, 0x80, 0x80},              // 3-byte topic
      {0xCE, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x84, 1, 2, 3, 4, 0x80, 0x80},  // 5-byte expiry
      {0xD2, 0x01, 0x02, 0x84, 1, 2, 3, 4, 0x80, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0},     // 9-byte nonce
      {0xC9, 0x01, 0x02, 0x84, 1, 2, 3, 4, 0x80},                          // list runs past the data
      {0xC7, 0x01, 0x02, 0x84, 1, 2, 3, 4},                                // items missing
  };
  for (const Bytes& b : bad) {
    EXPECT_THROW(eth::rlp::decode<wt::Envelope>(toolbin::toImmutableRange(b)), eth::rlp::RlpError)
        << toolbin::toHex(ByteView(b));
  }
}

TEST(EnvelopeRlp, PowHashIsKeccakOfShortFormAndBigEndianNonce) {
  const auto e = env(300000, 30, {0x12, 0x34, 0x56, 0x78}, {0xAB, 0xCD}, 258);
  Bytes input = wt::toShortRlp(e);
  // 258 is 0x0102, written as eight bytes with the highest first; the digest takes this fixed
  // width where the RLP form would take three bytes.
  const Bytes nonce{0, 0, 0, 0, 0, 0, 0x01, 0x02};
  input.insert(input.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(wt::calcPowHash(e), ciphra::keccak256::digest(ByteView(input)));
  // The nonce's RLP form plays no part: only the nonce value does.
  auto other = e;
  other.nonce = 259;
  EXPECT_NE(wt::calcPowHash(other), wt::calcPowHash(e));
}

// Sizes and digests computed without building the encoding agree with the
// built one across every change of header length.
TEST(EnvelopeRlp, CountedSizeAndStreamedDigestMatchTheEncoding) {
  // The sizes sit on both sides of each change in header length. With 46 data bytes the list holds
  // 1 + 1 + 5 + 47 + 1 = 55 bytes, the most that a one-byte list header can describe; one more
  // byte of data makes it two.
  const struct {
    uint32_t expiry, ttl;
    std::size_t dataLen;
    uint8_t fill;
    uint64_t nonce;
  } cases[] = {
      {1, 2, 0, 0, 0},                            // empty data
      {0, 0, 1, 0x00, 0},                         // one byte below 0x80 is its own encoding
      {127, 127, 1, 0x7F, 127},
      {128, 128, 1, 0x80, 128},                   // one byte from 0x80 has a header
      {1, 2, 46, 0xAB, 0},                        // list payload 55: one-byte list header
      {1, 2, 47, 0xAB, 0},                        // list payload 56: two-byte list header
      {0xFFFFFFFF, 0xFFFFFFFF, 55, 1, ~0ull},     // data 55: one-byte data header
      {1000, 30, 56, 2, 1ull << 20},              // data 56: two-byte data header
      {1000, 30, 255, 3, 7},
      {1000, 30, 256, 4, 256},                    // two length bytes
      {1000, 30, 1024, 5, 0x0102030405060708ull},
      {2000000000, 600, 70000, 6, 1},             // three length bytes, many blocks
  };
  for (const auto& c : cases) {
    const auto e = env(c.expiry, c.ttl, {9, 8, 7, 6}, Bytes(c.dataLen, c.fill), c.nonce);
    const Bytes full = wt::toRlp(e);
    EXPECT_EQ(wt::rlpSize(e), full.size()) << c.dataLen;
    Bytes input = wt::toShortRlp(e);
    // Appends the nonce from its highest byte down to its lowest, eight bytes whatever its value.
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<uint8_t>(c.nonce >> (8 * i)));
    const wt::MDigest built = ciphra::keccak256::digest(ByteView(input));
    EXPECT_EQ(wt::calcPowHash(e), built) << c.dataLen;
    const wt::Message m = wt::initMessage(e, true);
    EXPECT_EQ(m.size, full.size()) << c.dataLen;
    EXPECT_EQ(m.hash, built) << c.dataLen;
    EXPECT_EQ(m.env, e);
  }
}

// Each topic sets up to three of 512 bits. The first three bytes give the positions, and the low
// three bits of the last byte add 256 to them. For 12 34 56 78 the positions are 18, 52 and 86,
// which are bit 2 of byte 2, bit 4 of byte 6 and bit 6 of byte 10. Equal positions merge, as for
// the all-zero topic.
TEST(TopicBloom, SetsTheBitsOfTheTopic) {
  struct Case {
    wt::Topic topic;
    std::vector<std::pair<std::size_t, uint8_t>> bytes;  // every non-zero byte
  } cases[] = {
      {{0x01, 0x02, 0x03, 0x00}, {{0, 0x0E}}},
      {{0x00, 0x00, 0x00, 0x00}, {{0, 0x01}}},
      {{0xFF, 0xFF, 0xFF, 0x07}, {{63, 0x80}}},
      {{0x12, 0x34, 0x56, 0x78}, {{2, 0x04}, {6, 0x10}, {10, 0x40}}},
  };
  for (const auto& c : cases) {
    // Bytes not listed stay zero, so a stray extra bit fails the comparison too.
    wt::Bloom expected{};
    for (auto [i, v] : c.bytes) expected[i] = v;
    EXPECT_EQ(wt::topicBloom(c.topic), expected);
  }
}

TEST(TopicBloom, MatchIsSubsetTest) {
  const wt::Topic topics[] = {{0, 0, 0, 0}, {1, 2, 3, 0}, {0xFF, 0xFF, 0xFF, 0x07}, {0x12, 0x34, 0x56, 0x78}};
  for (const auto& t : topics) {
    EXPECT_TRUE(wt::bloomFilterMatch(wt::fullBloom(), wt::topicBloom(t)));
    // The order of the arguments matters: the first is the filter, the second the sample whose
    // bits must all be in it. A topic's few bits cannot cover a full sample.
    EXPECT_FALSE(wt::bloomFilterMatch(wt::topicBloom(t), wt::fullBloom()));
    EXPECT_TRUE(wt::bloomFilterMatch(wt::topicBloom(t), wt::topicBloom(t)));
  }
  EXPECT_FALSE(wt::bloomFilterMatch(wt::topicBloom({1, 2, 3, 0}), wt::topicBloom({0x12, 0x34, 0x56, 0x78})));
  for (uint8_t b : wt::fullBloom()) EXPECT_EQ(b, 0xFF);
}

TEST(TopicBloom, BytesCopyTakesExactlyBloomSize) {
  wt::Bloom b{};
  Bytes src(wt::bloomSize);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  wt::bytesCopy(b, ByteView(src));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), src.begin()));
  // One byte too few and one too many: a wrong length is an assertion failure, not a partial copy.
  Bytes shortSrc(63), longSrc(65);
  EXPECT_THROW(wt::bytesCopy(b, ByteView(shortSrc)), toolbin::AssertionDefect);
  EXPECT_THROW(wt::bytesCopy(b, ByteView(longSrc)), toolbin::AssertionDefect);
}

// The creation time is expiry minus ttl in 32 bits. With expiry 5 and ttl 10 it wraps to
// 4294967291, which counts as far in the future. In the last row it is 0, so even the longest ttl
// passes.
TEST(EnvelopeValid, TimeRule) {
  struct Case {
    uint32_t expiry, ttl;
    double now;
    bool ok;
  } cases[] = {
      {100, 10, 100.0, true},    // expiring this very moment is still valid
      {100, 10, 100.5, false},   // expired
      {100, 0, 50.0, false},     // no lifetime
      {112, 10, 100.0, true},    // created 102: 2 s ahead is tolerated
      {113, 10, 100.0, false},   // created 103: too far ahead
      {5, 10, 1.0, false},       // ttl > expiry wraps the creation time
      {UINT32_MAX, UINT32_MAX, 1.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::valid(env(c.expiry, c.ttl, {}, {}, 0), c.now), c.ok)
        << "expiry " << c.expiry << " ttl " << c.ttl << " now " << c.now;
  }
}

TEST(ProofOfWork, LeadingZeroBits) {
  EXPECT_EQ(wt::leadingZeroBits(digestOf({0x80})), 0);
  EXPECT_EQ(wt::leadingZeroBits(digestOf({0x01})), 7);
  EXPECT_EQ(wt::leadingZeroBits(digestOf({0x00, 0x01})), 15);
  // Three zero bytes give 24, and 0x40 adds one more zero bit before its first one.
  EXPECT_EQ(wt::leadingZeroBits(digestOf({0x00, 0x00, 0x00, 0x40})), 25);
  wt::MDigest last{};
  last.data[31] = 1;
  EXPECT_EQ(wt::leadingZeroBits(last), 255);
  // A digest without a single one bit gives the full width, which is the largest possible result.
  EXPECT_EQ(wt::leadingZeroBits(wt::MDigest{}), 256);
}

// The value is two to the number of leading zero bits, divided by size times ttl: 1 / (20 * 1) =
// 0.05, and with eight zero bits 256 / (256 * 2) = 0.5. A ttl of 0 divides by zero in floating
// point and gives infinity.
TEST(ProofOfWork, CalcPow) {
  EXPECT_DOUBLE_EQ(wt::calcPow(20, 1, digestOf({0x80})), 0.05);
  EXPECT_DOUBLE_EQ(wt::calcPow(256, 2, digestOf({0x00, 0x80})), 0.5);
  EXPECT_TRUE(std::isinf(wt::calcPow(20, 0, digestOf({0x80}))));
  // Operands are floats before multiplying: no integer overflow.
  EXPECT_GT(wt::calcPow(UINT64_MAX, UINT64_MAX, wt::MDigest{}), 0.0);
  // This length counts fixed widths, 4 + 4 + 4 + 8 = 20 for expiry, ttl, topic and nonce, plus the
  // data. It is the size used for PoW and differs from the RLP size.
  EXPECT_EQ(wt::len(env(1, 1, {}, {}, 0)), 20u);
  EXPECT_EQ(wt::len(env(1, 1, {}, Bytes(7), 0)), 27u);
}

TEST(MessageModel, InitMessage) {
  const auto e = env(300000, 30, {0x12, 0x34, 0x56, 0x78}, {0xAB, 0xCD}, 258);
  const wt::Message plain = wt::initMessage(e, false);
  EXPECT_EQ(plain.env, e);
  EXPECT_EQ(plain.hash, wt::MDigest{});
  EXPECT_EQ(plain.pow, 0.0);
  // The RLP size, a one-byte header and 16 bytes of items, is filled in even when no PoW is
  // computed.
  EXPECT_EQ(plain.size, 17u);
  EXPECT_EQ(plain.bloom, wt::topicBloom(e.topic));
  EXPECT_FALSE(plain.isP2P);

  testing::internal::CaptureStdout();
  (void)wt::initMessage(e, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing logged without pow

  testing::internal::CaptureStdout();
  const wt::Message mined = wt::initMessage(e, true);
  const std::string log = testing::internal::GetCapturedStdout();
  char sci[40];
  // The log prints the pow with 16 decimals in scientific form, so the expected text is built in
  // the same way.
  std::snprintf(sci, sizeof sci, "%.16e", mined.pow);
  EXPECT_NE(log.find("Message PoW"), std::string::npos);
  EXPECT_NE(log.find(sci), std::string::npos) << log;
  EXPECT_EQ(mined.hash, wt::calcPowHash(e));
  // The length here is 22, the fixed 20 plus two data bytes, and not the 17 of the size field.
  EXPECT_DOUBLE_EQ(mined.pow, wt::calcPow(22, 30, mined.hash));
  EXPECT_EQ(mined.size, 17u);
}

TEST(MessageModel, EqualityCoversEveryFieldHashOnlyTheDigest) {
  const wt::Message a = wt::initMessage(env(10, 5, {1, 2, 3, 4}, {9}, 1), true);
  wt::Message b = a;
  EXPECT_EQ(a, b);
  b.isP2P = true;
  EXPECT_NE(a, b);
  // Both messages land in the same bucket, and full equality then tells them apart, which is why
  // the set below does not find b. A hash over fewer fields than equality compares is still
  // consistent with it.
  EXPECT_EQ(wt::MessageHash{}(a), wt::MessageHash{}(b));
  wt::Message c = a;
  c.env.data = {8};
  EXPECT_NE(a, c);
  std::unordered_set<wt::Message, wt::MessageHash> set{a};
  EXPECT_TRUE(set.contains(a));
  EXPECT_FALSE(set.contains(b));
}

TEST(Mining, ZeroSecondsReturnsFirstNonceWithALeadingZeroBit) {
  const auto e = env(1000, 10, {1, 2, 3, 4}, {1, 2, 3}, 0);
  uint64_t expected = 0;
  // Finds the answer independently by trying nonces from 0 upwards.
  for (;; ++expected) {
    auto probe = e;
    probe.nonce = expected;
    if (wt::leadingZeroBits(wt::calcPowHash(probe)) > 0) break;
  }
  SteppingClock clock{500.0, 1.0};
  // With no time at all mining still goes on until some nonce has a leading zero bit, so the
  // result is always usable. A target of 0 means that no bit count ends it early.
  const wt::MinedPow r = wt::minePow(e, 0, 0, clock.fn());
  EXPECT_EQ(r.nonce, expected);
  auto check = e;
  check.nonce = r.nonce;
  EXPECT_EQ(r.hash, wt::calcPowHash(check));
}

TEST(Mining, StopsAtTheBitTargetWithTheSmallestNonce) {
  const auto e = env(1000, 10, {1, 2, 3, 4}, {7}, 0);
  SteppingClock clock{500.0, 0.0};  // time stands still: only the target ends mining
  const wt::MinedPow r = wt::minePow(e, 10, 6, clock.fn());
  EXPECT_GE(wt::leadingZeroBits(r.hash), 6);
  // No smaller nonce may meet the target; otherwise the search would have skipped a valid one.
  for (uint64_t n = 0; n < r.nonce; ++n) {
    auto probe = e;
    probe.nonce = n;
    EXPECT_LT(wt::leadingZeroBits(wt::calcPowHash(probe)), 6) << n;
  }
}

// The search nonce by nonce, as the rules state it, on calcPowHash alone.
wt::MinedPow oneByOneSearch(const wt::Envelope& e, double seconds, int target, SteppingClock& clock) {
  const wt::EpochClock now = clock.fn();
  // The deadline takes the first clock reading, which is part of the count compared later.
  const double end = now() + seconds;
  wt::MinedPow best;
  int bestBit = 0;
  for (uint64_t i = 0;; ++i) {
    // The clock is asked before bestBit is looked at, so each nonce costs one reading even while
    // nothing has been found. Swapping the two conditions would change the count. Past the
    // deadline the search continues until there is some result.
    if (!(now() < end) && bestBit != 0) break;
    auto probe = e;
    probe.nonce = i;
    const wt::MDigest hash = wt::calcPowHash(probe);
    const int bits = wt::leadingZeroBits(hash);
    // Strictly greater, so among nonces with equally many zero bits the first one stays.
    if (bits > bestBit) {
      best = {i, hash};
      if (target > 0 && bits >= target) break;
      bestBit = bits;
    }
  }
  return best;
}

// Nonces are hashed four at a time (AVX-512VL, AVX2 or portable code), yet the
// result and the clock readings are those of the one-by-one search, for
// payloads whose nonce lies inside a block, ends it or crosses into the next.
TEST(Mining, FourAtATimeFindsTheNonceOfTheOneByOneSearch) {
  struct Case {
    double seconds;
    int target;
    double step;
  };
  // The first case stands still in time and ends by its target. The others end by time after about
  // 50 and about 5 readings, so the search can stop in the middle of a group of four.
  const Case cases[] = {{10, 7, 0.0}, {0.5, 0, 0.01}, {0.05, 0, 0.01}};
  // Up to the nonce, 115 data bytes give 128 bytes of input, so the nonce exactly ends Keccak's
  // 136-byte block. With 116 and 119 it crosses the border, and with 127 it starts at 140, inside
  // the second block.
  for (std::size_t dataSize : {0u, 115u, 116u, 119u, 127u, 300u}) {
    const auto e = env(1000, 10, {1, 2, 3, 4}, Bytes(dataSize, 0x5a), 0);
    for (const Case& c : cases) {
      SteppingClock refClock{500.0, c.step};
      const wt::MinedPow want = oneByOneSearch(e, c.seconds, c.target, refClock);
      for (const std::string mode : {"native", "avx2", "portable"}) {
        // These switches apply to the whole process, so both are set for each mode and cleared
        // after the loop; otherwise later tests would run on the wrong code path.
        ciphra::cpu::forcePortable(mode == "portable");
        ciphra::cpu::forceNoAvx512(mode == "avx2");
        SteppingClock clock{500.0, c.step};
        const wt::MinedPow got = wt::minePow(e, c.seconds, c.target, clock.fn());
        EXPECT_EQ(got.nonce, want.nonce) << dataSize << " " << mode;
        EXPECT_EQ(got.hash, want.hash) << dataSize << " " << mode;
        // Equal counts show that hashing in groups does not change when the time is checked.
        EXPECT_EQ(clock.reads, refClock.reads) << dataSize << " " << mode;
      }
      ciphra::cpu::forcePortable(false);
      ciphra::cpu::forceNoAvx512(false);
    }
  }
}

TEST(Mining, BadOrHugeDurationsStillEnd) {
  const auto e = env(1000, 10, {1, 2, 3, 4}, {7}, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double seconds : {nan, -5.0, inf, 1e300}) {
    // One second per reading makes the number of readings a measure of the simulated time spent.
    SteppingClock clock{500.0, 1.0};
    (void)wt::minePow(e, seconds, 0, clock.fn());
    // One reading for the deadline, then one per nonce until maxPowTime has passed.
    EXPECT_LE(clock.reads, static_cast<int>(wt::maxPowTime) + 3) << seconds;
  }
}

TEST(Sealing, WithoutTargetMinesTheWholeTimeAndExtendsExpiry) {
  wt::Message msg = wt::initMessage(env(1000, 10, {1, 2, 3, 4}, Bytes(30, 1), 0), false);
  const uint32_t size = msg.size;
  SteppingClock clock{500.0, 0.1};
  // Steps of 0.1 s need about 19 readings to use up 1.9 s.
  EXPECT_TRUE(wt::sealEnvelope(msg, 1.9, 0, clock.fn()));
  // Just the whole seconds of the mining time are added: 1000 + 1 for 1.9.
  EXPECT_EQ(msg.env.expiry, 1001u);
  EXPECT_GE(clock.reads, 19);
  EXPECT_EQ(msg.hash, wt::calcPowHash(msg.env));
  EXPECT_DOUBLE_EQ(msg.pow, wt::calcPow(wt::len(msg.env), 10, msg.hash));
  EXPECT_EQ(msg.size, size);  // not recomputed
}

TEST(Sealing, WithTargetKeepsExpiryAndReportsWhetherReached) {
  wt::Message msg = wt::initMessage(env(1000, 10, {1, 2, 3, 4}, Bytes(30, 1), 0), false);
  SteppingClock still{500.0, 0.0};
  // 50 * 0.01 * 10 = 5: a target of 3 bits.
  EXPECT_TRUE(wt::sealEnvelope(msg, 5, 0.01, still.fn()));
  EXPECT_EQ(msg.env.expiry, 1000u);
  EXPECT_GE(wt::leadingZeroBits(msg.hash), 3);
  // Three bits give 8 / (50 * 10) = 0.016, which meets the target; two bits would give 0.008 and
  // miss it.
  EXPECT_GE(msg.pow, 0.01);

  // An unreachable target: mining runs out of time, the best nonce stays.
  wt::Message hard = wt::initMessage(env(1000, 10, {1, 2, 3, 4}, Bytes(30, 1), 0), false);
  SteppingClock moving{500.0, 0.25};
  // Two seconds in steps of 0.25 allow about eight nonces, hopeless for this target. The call
  // reports false, yet the message still receives the best nonce with its matching hash.
  EXPECT_FALSE(wt::sealEnvelope(hard, 2, 1e9, moving.fn()));
  EXPECT_EQ(hard.env.expiry, 1000u);
  EXPECT_GT(wt::leadingZeroBits(hard.hash), 0);
  EXPECT_EQ(hard.hash, wt::calcPowHash(hard.env));
}

TEST(Sealing, RefusesBadPowTimeAndCapsLongOnes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double powTime : {nan, inf, -inf, -1.0}) {
    wt::Message msg = wt::initMessage(env(1000, 10, {1, 2, 3, 4}, {}, 0), false);
    SteppingClock clock{500.0, 1.0};
    EXPECT_FALSE(wt::sealEnvelope(msg, powTime, 0, clock.fn())) << powTime;
    // The refusal comes before any mining, so the clock is not read and the envelope keeps its
    // expiry.
    EXPECT_EQ(clock.reads, 0);
    EXPECT_EQ(msg.env.expiry, 1000u);
  }
  // A target so large that its bit count exceeds any integer, and a huge
  // time: the time is capped, the target clamped, and sealing ends.
  for (double target : {1e300, inf, nan}) {
    wt::Message msg = wt::initMessage(env(1000, 10, {1, 2, 3, 4}, {}, 0), false);
    SteppingClock clock{500.0, 1.0};
    (void)wt::sealEnvelope(msg, 1e12, target, clock.fn());
    EXPECT_LE(clock.reads, static_cast<int>(wt::maxPowTime) + 3) << target;
    if (std::isnan(target)) {
      // A target that is not a number acts like no target at all: mining uses the whole capped
      // time and the expiry grows by that cap, not by the 1e12 seconds asked for.
      EXPECT_EQ(msg.env.expiry, 1000u + static_cast<uint32_t>(wt::maxPowTime));
    }
  }
}
