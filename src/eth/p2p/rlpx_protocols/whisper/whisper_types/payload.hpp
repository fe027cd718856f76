// The payload codec: application bytes to envelope data and back.
//
// Plain form: flags (bits 0-1 the count of length bytes, bit 2 "signed"), the
// payload length little-endian, the payload, padding, and when signed a 65-byte
// recoverable signature over Keccak-256 of everything before it. The plain
// form is then ECIES-encrypted to a public key, AES-256-GCM-encrypted under a
// symmetric key (ciphertext | tag | IV), or left plain. Neither direction
// raises: failures are logged and answered with an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "eth/keys.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p::whisper_types {

using toolbin::ByteArray;
using toolbin::Bytes;
using toolbin::ByteView;
using keys::PrivateKey;
using keys::PublicKey;

// A 32-byte AES-256 key. A secret: it has no log formatter and is wiped when
// it dies.
struct SymKey {
  ByteArray<32> data{};

  SymKey() = default;
  SymKey(const SymKey&) = default;
  SymKey& operator=(const SymKey&) = default;
  ~SymKey() { toolbin::burnMem(data); }
};
// Constant time.
bool operator==(const SymKey& a, const SymKey& b) noexcept;

inline constexpr std::size_t gcmTagLen = 16;
inline constexpr std::size_t gcmIvLen = 12;
inline constexpr std::size_t signatureLen = 65;
// The largest payload three length bytes can describe.
inline constexpr std::size_t maxPayloadLen = (std::size_t{1} << 24) - 1;

struct Payload {
  std::optional<PrivateKey> src;    // sign with it when present
  std::optional<PublicKey> dst;     // ECIES-encrypt to it when present
  std::optional<SymKey> symKey;     // AES-GCM key, used when dst is absent
  Bytes payload;
  std::optional<Bytes> padding;     // used exactly when present; random otherwise
};

struct DecodedPayload {
  std::optional<PublicKey> src;     // the signer, recovered from the signature
  Bytes payload;
  std::optional<Bytes> padding;     // absent when no byte lies before the end or signature

  bool operator==(const DecodedPayload&) const = default;
};

std::optional<Bytes> encode(const Payload& self);

// At most one key is used; `dst` wins when both are given.
std::optional<DecodedPayload> decode(ByteView data, const std::optional<PrivateKey>& dst,
                                     const std::optional<SymKey>& symKey);
// The same with keys by pointer (null: absent), so callers need not copy secrets.
std::optional<DecodedPayload> decode(ByteView data, const PrivateKey* dst, const SymKey* symKey);

// ciphertext | 16-byte tag | 12-byte IV.
Bytes encryptAesGcm(ByteView plain, const SymKey& key, const ByteArray<gcmIvLen>& iv);
// Empty when the input is too short or the tag does not match.
std::optional<Bytes> decryptAesGcm(ByteView cipher, const SymKey& key);

}  // namespace eth::p2p::whisper_types
