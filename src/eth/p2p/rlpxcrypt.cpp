#include "eth/p2p/rlpxcrypt.hpp"

#include <cstring>

#include "ciphra/utils.hpp"
#include "toolbin/errors.hpp"

namespace eth::p2p {

namespace {

using Block = ByteArray<16>;

// A running MAC with its kept digest.
struct RunningMac {
  ciphra::KeccakContext& state;
  MacDigest& digest;
};

RunningMac egress(SecretState& c) noexcept { return {c.emac, c.edigest}; }
RunningMac ingress(SecretState& c) noexcept { return {c.imac, c.idigest}; }

void absorb(RunningMac m, const uint8_t* data, std::size_t size) noexcept {
  ciphra::update(m.state, data, size);
  m.digest.valid = false;
}

// The first 16 bytes of the digest of m so far (of a copy: m keeps absorbing).
void macDigest(RunningMac m, Block& out) noexcept {
  if (!m.digest.valid) {
    ciphra::KeccakContext copy = m.state;
    ciphra::MDigest d = ciphra::finish(copy);
    std::memcpy(m.digest.bytes.data(), d.data.data(), m.digest.bytes.size());
    m.digest.valid = true;
    ciphra::clear(copy);
    ciphra::burnMem(d);
  }
  out = m.digest.bytes;
}

// m absorbs seed(x) xor y, where seed is one AES-256-ECB block under the MAC
// key; the seed is wiped after use.
void absorbSeed(SecretState& c, RunningMac m, const uint8_t* x, const uint8_t* y) noexcept {
  Block s;
  ciphra::encrypt(c.macenc, x, s.data(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] ^= y[i];
  absorb(m, s.data(), s.size());
  ciphra::burnMem(s);
}

// Header step of the MAC rule up to its digest.
void headerSeed(SecretState& c, RunningMac m, const uint8_t* headerCipher) noexcept {
  Block d;
  macDigest(m, d);
  absorbSeed(c, m, d.data(), headerCipher);
  ciphra::burnMem(d);
}

// Header step of the MAC rule; `mac` receives the header MAC.
void headerMac(SecretState& c, RunningMac m, const uint8_t* headerCipher, Block& mac) noexcept {
  headerSeed(c, m, headerCipher);
  macDigest(m, mac);
}

// Body step of the MAC rule after the padded body ciphertext was absorbed.
void frameMacAfterBody(SecretState& c, RunningMac m, Block& mac) noexcept {
  Block f;
  macDigest(m, f);
  absorbSeed(c, m, f.data(), f.data());
  macDigest(m, mac);
  ciphra::burnMem(f);
}

// Body step of the MAC rule over the padded body ciphertext.
void frameMac(SecretState& c, RunningMac m, const uint8_t* body, std::size_t r, Block& mac) noexcept {
  absorb(m, body, r);
  frameMacAfterBody(c, m, mac);
}

bool macEqual(const Block& computed, const uint8_t* received) noexcept {
  return ciphra::equalConstTime(computed.data(), received, computed.size());
}

}  // namespace

const char* name(RlpxStatus s) noexcept {
  switch (s) {
    case RlpxStatus::Success: return "Success";
    case RlpxStatus::MacMismatch: return "MacMismatch";
    case RlpxStatus::IncompleteFrame: return "IncompleteFrame";
    case RlpxStatus::InvalidArgument: return "InvalidArgument";
  }
  return "RlpxStatus(unknown)";
}

// Every member is a plain value, so the whole record is wiped at once.
void burnMem(SecretState& s) noexcept { ciphra::burnMem(static_cast<void*>(&s), sizeof s); }

SecretState::~SecretState() { burnMem(*this); }

void initSecretState(const ConnectionSecret& secrets, SecretState& context) {
  const Block iv{};
  burnMem(context);
  ciphra::init(context.aesenc, ByteView(secrets.aesKey), ByteView(iv));
  // Both directions run the same keystream, each from its own start.
  context.aesdec = context.aesenc;
  ciphra::init(context.macenc, secrets.macKey.data());
  context.emac = secrets.egressMac;
  context.imac = secrets.ingressMac;
}

RlpxStatus encrypt(SecretState& c, ByteView header, ByteView frame, std::span<uint8_t> output) {
  if (header.size() != RlpxHeaderLength || frame.empty() ||
      output.size() != frameLength(frame.size()))
    return RlpxStatus::InvalidArgument;
  const std::size_t r = roundup16(frame.size());
  uint8_t* out = output.data();

  // Header and body plaintext side by side, so that one keystream pass
  // covers both; the header ciphertext then moves to the front and its MAC
  // takes its place.
  std::memcpy(out + 16, header.data(), RlpxHeaderLength);
  std::memcpy(out + 32, frame.data(), frame.size());
  ciphra::encrypt(c.aesenc, out + 16, out + 16, RlpxHeaderLength + r);
  std::memcpy(out, out + 16, RlpxHeaderLength);
  // The sender has the body at hand with the header, so the header MAC's
  // digest and the first permutation of the body absorbing run together.
  const RunningMac m = egress(c);
  headerSeed(c, m, out);
  ciphra::MDigest headerDigest = ciphra::digestThenUpdate(m.state, out + 32, r);
  m.digest.valid = false;
  std::memcpy(out + 16, headerDigest.data.data(), RlpxMacLength);
  ciphra::burnMem(headerDigest);

  Block mac;
  frameMacAfterBody(c, m, mac);
  std::memcpy(out + 32 + r, mac.data(), mac.size());
  return RlpxStatus::Success;
}

Bytes encryptMsg(ByteView msg, SecretState& secrets) {
  if (msg.size() > MaxRlpxFrameBodySize)
    throw toolbin::OverflowError("RLPx message size exceeds limit");
  TB_ASSERT(!msg.empty(), "an RLPx frame carries at least one byte");
  const std::size_t n = msg.size();
  uint8_t header[RlpxHeaderLength] = {static_cast<uint8_t>(n >> 16),
                                      static_cast<uint8_t>(n >> 8),
                                      static_cast<uint8_t>(n),
                                      0xC2,
                                      0x80,
                                      0x80};
  Bytes out(frameLength(n));
  const auto st = encrypt(secrets, ByteView(header, sizeof header), msg, out);
  TB_ASSERT(st == RlpxStatus::Success);
  return out;
}

RlpxStatus decryptHeader(SecretState& c, ByteView data, std::span<uint8_t> output) {
  if (data.size() != 2 * RlpxHeaderLength) return RlpxStatus::IncompleteFrame;
  if (output.size() < RlpxHeaderLength) return RlpxStatus::InvalidArgument;
  Block mac;
  headerMac(c, ingress(c), data.data(), mac);
  if (!macEqual(mac, data.data() + 16)) return RlpxStatus::MacMismatch;
  ciphra::encrypt(c.aesdec, data.data(), output.data(), RlpxHeaderLength);
  return RlpxStatus::Success;
}

uint64_t getBodySize(ByteView header) {
  TB_ASSERT(header.size() >= 3);
  return (uint64_t{header[0]} << 16) | (uint64_t{header[1]} << 8) | header[2];
}

RlpxStatus decryptHeaderAndGetMsgSize(SecretState& c, ByteView encryptedHeader, uint64_t& outSize) {
  Block header;
  const auto st = decryptHeader(c, encryptedHeader, header);
  if (st == RlpxStatus::Success) outSize = getBodySize(header);
  return st;
}

RlpxStatus decryptBody(SecretState& c, ByteView data, uint64_t bodysize, std::span<uint8_t> output,
                       std::size_t& outlen) {
  outlen = 0;
  if (bodysize == 0 || bodysize > MaxRlpxFrameBodySize) return RlpxStatus::InvalidArgument;
  const std::size_t r = roundup16(bodysize);
  if (data.size() < r + RlpxMacLength) return RlpxStatus::IncompleteFrame;
  if (output.size() < r) return RlpxStatus::InvalidArgument;
  Block mac;
  frameMac(c, ingress(c), data.data(), r, mac);
  if (!macEqual(mac, data.data() + r)) return RlpxStatus::MacMismatch;
  // The padding is decrypted too, which keeps the keystream aligned with the
  // sender's.
  ciphra::encrypt(c.aesdec, data.data(), output.data(), r);
  outlen = static_cast<std::size_t>(bodysize);
  return RlpxStatus::Success;
}

}  // namespace eth::p2p
