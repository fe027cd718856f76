#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ciphra/keccak.hpp"
#include "scrivel/scrivel.hpp"
#include "eth/rlp.hpp"
#include "toolbin/errors.hpp"

SLOG_TOPIC("whisper_types");

namespace eth::p2p::whisper_types {

namespace {

// A float printed in scientific notation with 16 digits after the point.
struct Scientific {
  double value;
};

void formatLogValue(std::string& out, const Scientific& s) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.16e", s.value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

ByteArray<8> bigEndian64(uint64_t v) noexcept {
  ByteArray<8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// The RLP rules for the few item kinds of an envelope, written forward into
// a buffer the caller sized.
uint8_t* putLength(uint8_t* p, uint8_t shortBase, std::size_t n) noexcept {
  if (n < 56) {
    *p++ = static_cast<uint8_t>(shortBase + n);
    return p;
  }
  const std::size_t bytes = rlpHeaderLen(n) - 1;
  *p++ = static_cast<uint8_t>(shortBase + 55 + bytes);
  for (std::size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

uint8_t* putUint(uint8_t* p, uint64_t v) noexcept {
  if (v != 0 && v < 0x80) {
    *p++ = static_cast<uint8_t>(v);
    return p;
  }
  const std::size_t bytes = rlpUintLen(v) - 1;
  *p++ = static_cast<uint8_t>(0x80 + bytes);
  for (std::size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

// A single byte below 0x80 is its own encoding; any other string has a header.
bool blobHasHeader(const Bytes& b) noexcept { return !(b.size() == 1 && b[0] < 0x80); }
std::size_t blobLen(const Bytes& b) noexcept { return blobHasHeader(b) ? rlpHeaderLen(b.size()) + b.size() : 1; }

// The payload length of the short form: every item but the nonce.
std::size_t shortPayloadLen(const Envelope& env) noexcept {
  return rlpUintLen(env.expiry) + rlpUintLen(env.ttl) + 1 + env.topic.size() + blobLen(env.data);
}

// `ctx` absorbs toShortRlp(env) piece by piece: the list header and the items
// before the data from a small buffer, then the data where it lies.
void absorbShortForm(ciphra::KeccakContext& ctx, const Envelope& env) noexcept {
  // List header (at most 9), two integers (5 each), topic (5), data header (9).
  uint8_t head[40];
  uint8_t* p = putLength(head, 0xC0, shortPayloadLen(env));
  p = putUint(p, env.expiry);
  p = putUint(p, env.ttl);
  p = putLength(p, 0x80, env.topic.size());
  std::memcpy(p, env.topic.data(), env.topic.size());
  p += env.topic.size();
  if (blobHasHeader(env.data)) p = putLength(p, 0x80, env.data.size());
  ciphra::update(ctx, head, static_cast<std::size_t>(p - head));
  if (!env.data.empty()) ciphra::update(ctx, env.data.data(), env.data.size());
}

// Mining and sealing never run longer than maxPowTime, whatever they are asked.
double boundedPowTime(double seconds) noexcept {
  if (!(seconds > 0)) return 0;  // negative, zero or NaN
  return seconds < maxPowTime ? seconds : maxPowTime;
}

// A bit target above 256 cannot be reached: mining then runs to its deadline.
constexpr int unreachableBitTarget = 257;

// The bit target for a wanted proof-of-work value, clamped while still a
// float so that no out-of-range conversion can happen.
int bitTargetFor(double x) noexcept {
  if (x <= 1) return 1;
  const double bits = std::ceil(std::log(x) / std::log(2.0));
  if (!(bits <= 256)) return unreachableBitTarget;  // too large, infinite or NaN
  return static_cast<int>(bits);
}

}  // namespace

std::size_t DigestHash::operator()(const MDigest& d) const noexcept {
  uint64_t acc = 0;
  for (std::size_t i = 0; i < 32; i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data.data() + i, 8);
    acc ^= w;
  }
  return static_cast<std::size_t>(acc);
}

Bloom fullBloom() noexcept {
  Bloom b;
  b.fill(0xFF);
  return b;
}

Bloom topicBloom(const Topic& topic) noexcept {
  Bloom b{};
  for (unsigned j = 0; j < 3; ++j) {
    unsigned index = topic[j];
    if (topic[3] & (1u << j)) index += 256;
    b[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
  }
  return b;
}

bool bloomFilterMatch(const Bloom& filter, const Bloom& sample) noexcept {
  for (std::size_t i = 0; i < bloomSize; ++i) {
    if ((filter[i] | sample[i]) != filter[i]) return false;
  }
  return true;
}

void bytesCopy(Bloom& bloom, ByteView b) {
  TB_ASSERT(b.size() == bloomSize, "a bloom is exactly 64 bytes");
  std::memcpy(bloom.data(), b.data(), bloomSize);
}

bool valid(const Envelope& env, double now) noexcept {
  if (now > static_cast<double>(env.expiry)) return false;
  if (env.ttl == 0) return false;
  const uint32_t created = env.expiry - env.ttl;  // wraps modulo 2^32
  if (static_cast<double>(created) > now + 2.0) return false;
  return true;
}

std::size_t len(const Envelope& env) noexcept { return 20 + env.data.size(); }

Bytes toRlp(const Envelope& env) { return rlp::encode(env); }

std::size_t rlpHeaderLen(std::size_t len) noexcept {
  if (len < 56) return 1;
  std::size_t n = 0;
  for (std::size_t v = len; v != 0; v >>= 8) ++n;
  return 1 + n;
}

std::size_t rlpUintLen(uint64_t v) noexcept {
  if (v < 0x80) return 1;  // 0 is 0x80, 1..127 the byte itself
  std::size_t n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  return 1 + n;
}

std::size_t rlpSize(const Envelope& env) noexcept {
  const std::size_t payload = shortPayloadLen(env) + rlpUintLen(env.nonce);
  return rlpHeaderLen(payload) + payload;
}

Bytes toShortRlp(const Envelope& env) {
  auto w = rlp::initRlpList(4);
  w.append(env.expiry);
  w.append(env.ttl);
  w.appendBlob(ByteView(env.topic));
  w.appendBlob(ByteView(env.data));
  return w.finish();
}

MDigest calcPowHash(const Envelope& env) noexcept {
  const auto nonce = bigEndian64(env.nonce);
  ciphra::KeccakContext ctx;
  ciphra::init(ctx);
  absorbShortForm(ctx, env);
  ciphra::update(ctx, ByteView(nonce));
  return ciphra::finish(ctx);
}

int leadingZeroBits(const MDigest& hash) noexcept {
  for (std::size_t i = 0; i < hash.data.size(); ++i) {
    if (hash.data[i] != 0) return static_cast<int>(8 * i) + std::countl_zero(hash.data[i]);
  }
  return 256;
}

double calcPow(uint64_t size, uint64_t ttl, const MDigest& hash) noexcept {
  return std::ldexp(1.0, leadingZeroBits(hash)) / (static_cast<double>(size) * static_cast<double>(ttl));
}

Message initMessage(Envelope env, bool powCalc) {
  Message msg;
  // Counted, not encoded: the encoding would only be thrown away.
  msg.size = static_cast<uint32_t>(rlpSize(env));
  msg.bloom = topicBloom(env.topic);
  if (powCalc) {
    msg.hash = calcPowHash(env);
    msg.pow = calcPow(len(env), env.ttl, msg.hash);
    SLOG_TRACE("Message PoW", ("pow", Scientific{msg.pow}));
  }
  msg.isP2P = false;
  msg.env = std::move(env);
  return msg;
}

MinedPow minePow(const Envelope& env, double seconds, int bestBitTarget, const EpochClock& clock) {
  // The prefix is the same for every nonce: absorb it once, then finish four
  // nonces at a time from it (side by side where the processor allows).
  ciphra::KeccakContext ctx;
  ciphra::init(ctx);
  absorbShortForm(ctx, env);
  const double mineEnd = clock() + boundedPowTime(seconds);
  MinedPow best;
  int bestBit = 0;
  ByteArray<8> nonces[4];
  const uint8_t* const tails[4] = {nonces[0].data(), nonces[1].data(), nonces[2].data(), nonces[3].data()};
  MDigest hashes[4];
  for (uint64_t base = 0;; base += 4) {
    for (uint64_t k = 0; k < 4; ++k) nonces[k] = bigEndian64(base + k);
    ciphra::finishFour(ctx, tails, 8, hashes);
    // The four are judged one by one in nonce order, each after its own clock
    // reading, so the search ends exactly where a one-at-a-time search would.
    for (uint64_t k = 0; k < 4; ++k) {
      const double now = clock();
      if (!(now < mineEnd) && bestBit != 0) return best;
      const int zeroBits = leadingZeroBits(hashes[k]);
      if (zeroBits > bestBit) {
        best.nonce = base + k;
        best.hash = hashes[k];
        if (bestBitTarget > 0 && zeroBits >= bestBitTarget) return best;
        bestBit = zeroBits;
      }
    }
  }
}

bool sealEnvelope(Message& msg, double powTime, double powTarget, const EpochClock& clock) {
  if (!std::isfinite(powTime) || powTime < 0) {
    SLOG_NOTICE("Refusing to seal: proof-of-work time must be finite and not negative",
           ("powTime", powTime));
    return false;
  }
  powTime = boundedPowTime(powTime);
  const std::size_t size = len(msg.env);
  MinedPow mined;
  if (powTarget > 0) {
    const double x = static_cast<double>(size) * powTarget * static_cast<double>(msg.env.ttl);
    mined = minePow(msg.env, powTime, bitTargetFor(x), clock);
  } else {
    // powTime is at most maxPowTime here, so the conversion is exact and in range.
    msg.env.expiry += static_cast<uint32_t>(powTime);
    mined = minePow(msg.env, powTime, 0, clock);
  }
  msg.env.nonce = mined.nonce;
  msg.hash = mined.hash;
  msg.pow = std::ldexp(1.0, leadingZeroBits(mined.hash)) /
            (static_cast<double>(static_cast<uint32_t>(size)) * static_cast<double>(msg.env.ttl));
  SLOG_TRACE("Message PoW", ("pow", msg.pow));
  return !(powTarget > msg.pow);
}

}  // namespace eth::p2p::whisper_types
