/*
 * Turns a message payload into the bytes an envelope carries and back. Encoding lays out a flags
 * byte, the payload length, the payload and padding, appends a signature over all of that if there
 * is a signing key, and encrypts the result last. Decoding goes the other way: it opens the data
 * with the one key it is given, then walks the plaintext with bounds checks and recovers the
 * signer. Failures on either path are logged and come back as an empty optional, so no partial
 * result reaches the caller.
 */
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"

#include <algorithm>
#include <cstring>

#include "ciphra/bcmode.hpp"
#include "ciphra/hash.hpp"
#include "ciphra/sysrand.hpp"
#include "ciphra/utils.hpp"
#include "eth/p2p/ecies.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("whisper_types");

namespace eth::p2p::whisper_types {

namespace {

// Sits just above the two low bits of the flags byte, which hold the width of the length field.
constexpr uint8_t signedFlag = 0x04;
constexpr std::size_t eciesOverhead = EciesOverhead;

// A short count is a failure too; encode then gives up rather than send padding or an IV that is
// partly unfilled.
bool fillRandom(uint8_t* p, std::size_t n) {
  return ciphra::randomBytes(p, n) == static_cast<int64_t>(n);
}

// Wipes the expanded key schedule of a GCM context when it goes out of scope.
struct GcmScope {
  ciphra::GCM ctx;  // init wipes it first
  // Runs on every exit, including the early return on a tag mismatch.
  ~GcmScope() { toolbin::burnMem(static_cast<void*>(&ctx), sizeof ctx); }
};

}  // namespace

// Takes the same time wherever the keys differ, so timing does not tell how many bytes agree.
bool operator==(const SymKey& a, const SymKey& b) noexcept {
  return ciphra::equalConstTime(ByteView(a.data), ByteView(b.data));
}

// Output is ciphertext, tag, then IV, the order decryptAesGcm slices from the end. An IV must not
// repeat under one key, so encode draws a new random one for each message.
Bytes encryptAesGcm(ByteView plain, const SymKey& key, const ByteArray<gcmIvLen>& iv) {
  Bytes out(plain.size() + gcmTagLen + gcmIvLen);
  GcmScope gcm;
  ciphra::init(gcm.ctx, ByteView(key.data), ByteView(iv), ByteView{});
  ciphra::encrypt(gcm.ctx, plain, std::span<uint8_t>(out.data(), plain.size()));
  ciphra::getTag(gcm.ctx, std::span<uint8_t>(out.data() + plain.size(), gcmTagLen));
  std::memcpy(out.data() + plain.size() + gcmTagLen, iv.data(), gcmIvLen);
  return out;
}

std::optional<Bytes> decryptAesGcm(ByteView cipher, const SymKey& key) {
  const std::size_t n = cipher.size();
  // At least one ciphertext byte is required, so the encryption of an empty plaintext is refused.
  // This check also keeps the subtraction below from wrapping.
  if (n < gcmTagLen + gcmIvLen + 1) {
    SLOG_DEBUG("cipher missing tag/iv", ("len", n));
    return std::nullopt;
  }
  const std::size_t ctLen = n - gcmTagLen - gcmIvLen;
  const ByteView ct = cipher.first(ctLen);
  const ByteView tag = cipher.subspan(ctLen, gcmTagLen);
  const ByteView iv = cipher.last(gcmIvLen);

  GcmScope gcm;
  ciphra::init(gcm.ctx, ByteView(key.data), iv, ByteView{});
  // The tag is checked before anything is decrypted, so no unauthenticated
  // plaintext is ever produced: GHASH runs over the ciphertext exactly as
  // decryption would feed it. The counter block is untouched by this, and the
  // GHASH state is not read again afterwards.
  ByteArray<gcmTagLen> tag2{};
  ciphra::ghash(gcm.ctx.buf, gcm.ctx.h, ct.data(), ct.size());
  // A GCM tag also covers the ciphertext length. Calling ghash directly does not receive the
  // context, so the count is set by hand before getTag.
  gcm.ctx.datalen = ct.size();
  ciphra::getTag(gcm.ctx, std::span<uint8_t>(tag2));
  const bool match = ciphra::equalConstTime(tag, ByteView(tag2));
  toolbin::burnMem(tag2);
  if (!match) {
    // The tag computed under our key is never logged: it would let whoever
    // reads the log forge a tag for the bytes that were sent.
    SLOG_DEBUG("cipher tag mismatch", ("len", n), ("tag", tag));
    return std::nullopt;
  }
  Bytes plain(ctLen);
  ciphra::decrypt(gcm.ctx, ct, std::span<uint8_t>(plain));
  return plain;
}

std::optional<Bytes> encode(const Payload& self) {
  const std::size_t payloadLen = self.payload.size();
  if (payloadLen > maxPayloadLen) {
    SLOG_NOTICE("Payload exceeds max length", ("len", payloadLen));
    return std::nullopt;
  }
  // One to three bytes, the least that holds the length: 255 takes one, 256 takes two, 65536 takes
  // three.
  const std::size_t payloadLenLen = payloadLen > 0xFFFF ? 3 : payloadLen > 0xFF ? 2 : 1;
  const std::size_t sigLen = self.src ? signatureLen : 0;
  const std::size_t dataLen = 1 + payloadLenLen + payloadLen + sigLen;
  // Default padding brings the plaintext, signature included, to a multiple of 256. An unsigned
  // 300-byte payload gives 1 + 2 + 300 = 303, so 209 bytes are added to reach 512. It is never
  // zero: a length already a multiple of 256 gains a full 256. Padding supplied by the caller is
  // used as it is, even if empty.
  const std::size_t padLen = self.padding ? self.padding->size() : 256 - (dataLen % 256);

  Bytes plain;
  plain.reserve(dataLen + padLen);
  plain.push_back(static_cast<uint8_t>(payloadLenLen | (self.src ? signedFlag : 0)));
  // Least significant byte first: 300 is written as 0x2C, 0x01.
  for (std::size_t i = 0; i < payloadLenLen; ++i) plain.push_back(static_cast<uint8_t>(payloadLen >> (8 * i)));
  plain.insert(plain.end(), self.payload.begin(), self.payload.end());
  if (self.padding) {
    plain.insert(plain.end(), self.padding->begin(), self.padding->end());
  } else {
    const std::size_t at = plain.size();
    plain.resize(at + padLen);
    if (!fillRandom(plain.data() + at, padLen)) {
      SLOG_NOTICE("Generation of random padding failed");
      return std::nullopt;
    }
  }

  if (self.src) {
    // The hash covers flags, length, payload and padding, so this must follow the padding; decode
    // hashes the same range.
    const ciphra::MDigest hash = ciphra::keccak256::digest(ByteView(plain));
    keys::Signature sig;
    const auto status = keys::signRawMessage(ByteView(hash.data), *self.src, sig);
    if (status != keys::EthKeysStatus::Success) {
      SLOG_NOTICE("Signing message failed", ("err", status));
      return std::nullopt;
    }
    const auto raw = keys::getRaw(sig);
    plain.insert(plain.end(), raw.begin(), raw.end());
  }

  // With both keys set the public key wins and symKey is ignored, matching the precedence in
  // decode.
  if (self.dst) {
    Bytes out(plain.size() + eciesOverhead);
    const auto status = eciesEncrypt(ByteView(plain), std::span<uint8_t>(out), *self.dst);
    if (status != EciesStatus::Success) {
      SLOG_NOTICE("Encryption failed", ("err", status));
      return std::nullopt;
    }
    return out;
  }
  if (self.symKey) {
    ByteArray<gcmIvLen> iv{};
    if (!fillRandom(iv.data(), iv.size())) {
      SLOG_NOTICE("Generation of random IV failed");
      return std::nullopt;
    }
    return encryptAesGcm(ByteView(plain), *self.symKey, iv);
  }
  return plain;
}

std::optional<DecodedPayload> decode(ByteView data, const std::optional<PrivateKey>& dst,
                                     const std::optional<SymKey>& symKey) {
  // Passes pointers into the optionals, so the keys are not copied.
  return decode(data, dst ? &*dst : nullptr, symKey ? &*symKey : nullptr);
}

std::optional<DecodedPayload> decode(ByteView data, const PrivateKey* dst, const SymKey* symKey) {
  Bytes plain;
  if (dst) {
    if (data.size() < eciesOverhead) {
      SLOG_DEBUG("Not enough data to decrypt", ("len", data.size()));
      return std::nullopt;
    }
    plain.resize(data.size() - eciesOverhead);
    if (eciesDecrypt(data, std::span<uint8_t>(plain), *dst) != EciesStatus::Success) {
      SLOG_DEBUG("Couldn't decrypt using asymmetric key", ("len", data.size()));
      return std::nullopt;
    }
  } else if (symKey) {
    auto opened = decryptAesGcm(data, *symKey);
    if (!opened) {
      SLOG_DEBUG("Couldn't decrypt using symmetric key", ("len", data.size()));
      return std::nullopt;
    }
    plain = std::move(*opened);
  } else {
    plain.assign(data.begin(), data.end());
  }

  const std::size_t size = plain.size();
  // A lone flags byte is refused even if it announces a zero-width length.
  if (size < 2) {
    SLOG_DEBUG("Missing flags or payload length", ("len", size));
    return std::nullopt;
  }
  // For example, 0x06 means a two-byte length and a signature. A width of 0 is accepted and gives
  // an empty payload.
  const std::size_t payloadLenLen = plain[0] & 3;
  const bool hasSignature = (plain[0] & signedFlag) != 0;
  std::size_t pos = 1;
  if (size < pos + payloadLenLen) {
    SLOG_DEBUG("Missing payload length", ("len", size), ("payloadLenLen", payloadLenLen), ("pos", pos));
    return std::nullopt;
  }
  std::size_t payloadLen = 0;
  for (std::size_t i = 0; i < payloadLenLen; ++i) payloadLen |= std::size_t{plain[pos + i]} << (8 * i);
  pos += payloadLenLen;
  // The length has at most three bytes, so this sum cannot overflow.
  if (size < pos + payloadLen) {
    SLOG_DEBUG("Missing payload", ("len", size), ("payloadLen", payloadLen), ("pos", pos));
    return std::nullopt;
  }

  DecodedPayload out;
  out.payload.assign(plain.begin() + static_cast<std::ptrdiff_t>(pos),
                     plain.begin() + static_cast<std::ptrdiff_t>(pos + payloadLen));
  pos += payloadLen;

  std::size_t end = size;  // where the padding stops
  if (hasSignature) {
    if (size < pos + signatureLen) {
      SLOG_DEBUG("Missing expected signature", ("len", size));
      return std::nullopt;
    }
    // The signature is the last signatureLen bytes; what lies between payload and signature is
    // padding, which has no length field of its own.
    end = size - signatureLen;
    const ciphra::MDigest hash = ciphra::keccak256::digest(ByteView(plain).first(end));
    PublicKey signer;
    // Recovery yields whichever key fits the signature and does not compare it with an expected
    // one; notify does that against the filter's src.
    const auto status = keys::recoverSignatureKey(ByteView(plain).last(signatureLen), ByteView(hash.data), signer);
    if (status != keys::EthKeysStatus::Success) {
      SLOG_DEBUG("Failed to recover signature key", ("err", status));
      return std::nullopt;
    }
    out.src = signer;
  }
  // Padding stays unset when there is none, so an empty padding given to encode does not come back
  // as an empty value.
  if (pos < end) {
    out.padding.emplace(plain.begin() + static_cast<std::ptrdiff_t>(pos),
                        plain.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace eth::p2p::whisper_types
