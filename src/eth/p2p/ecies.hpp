// ECIES as RLPx uses it: ephemeral secp256k1 key, ECDH, SHA-256 KDF,
// AES-128-CTR and an HMAC-SHA256 tag over IV | ciphertext | shared MAC data.
//
//   0x04 | ephemeral pubkey x|y (64) | IV (16) | ciphertext (n) | tag (32)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "eth/keys.hpp"
#include "scrivel/value_text.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p {

// The fixed start of a message, laid over its bytes.
struct EciesHeader {
  uint8_t version;
  uint8_t pubkey[64];
  uint8_t iv[16];
  uint8_t data[1];  // first ciphertext byte
};
static_assert(sizeof(EciesHeader) == 82);

inline constexpr std::size_t EciesOverhead = 113;  // 1 + 64 + 16 + 32

enum class EciesStatus : uint8_t {
  Success = 0,
  BufferOverrun = 1,    // output buffer too small
  RandomError = 2,      // the random source failed
  EcdhError = 3,        // key agreement refused
  WrongHeader = 4,      // first byte is not 0x04
  IncorrectKey = 5,     // ephemeral key is not a valid point
  IncorrectTag = 6,     // tag mismatch
  IncompleteError = 7,  // message too short
};
const char* name(EciesStatus s) noexcept;
// Log text: the member's name, or "N (invalid data!)" for a value outside it.
inline void formatLogValue(std::string& out, EciesStatus s) {
  const auto v = static_cast<uint8_t>(s);
  scrivel::appendEnumText(out, v <= 7 ? name(s) : "", v);
}

inline constexpr std::size_t eciesEncryptedLength(std::size_t plainLen) { return plainLen + EciesOverhead; }
inline constexpr std::size_t eciesDecryptedLength(std::size_t msgLen) {
  return msgLen > EciesOverhead ? msgLen - EciesOverhead : 0;
}

// SHA-256 of 00 00 00 01 | data (concatenation KDF, one round).
toolbin::ByteArray<32> kdf(toolbin::ByteView data) noexcept;

// Writes exactly input.size() + 113 bytes of `output`, only on Success.
EciesStatus eciesEncrypt(toolbin::ByteView input, std::span<uint8_t> output, const keys::PublicKey& pubkey,
                         toolbin::ByteView sharedmac = {}) noexcept;
// Writes exactly input.size() - 113 bytes of `output`, only on Success; the
// tag is checked (in constant time) before anything is decrypted.
EciesStatus eciesDecrypt(toolbin::ByteView input, std::span<uint8_t> output, const keys::PrivateKey& seckey,
                         toolbin::ByteView sharedmac = {}) noexcept;

}  // namespace eth::p2p
