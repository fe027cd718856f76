// Block modes over AES: ECB (single-block MAC updates), CTR (stream cipher;
// decryption is the same call) and GCM. The processor's AES and carry-less
// multiply instructions are used when present, the portable code otherwise.
// A violated precondition raises AssertionDefect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ciphra/rijndael.hpp"
#include "toolbin/bytes.hpp"

namespace ciphra {

// AES-256 in ECB mode.
struct ECB {
  RijndaelContext cipher;
  uint8_t tmp[32];
};
void init(ECB& ctx, const uint8_t* key) noexcept(false);  // 32 key bytes
void encrypt(ECB& ctx, const uint8_t* inp, uint8_t* oup, std::size_t length) noexcept(false);
void clear(ECB& ctx) noexcept;

// AES in CTR mode, KeyBits 128 or 256. The whole 16-byte counter block counts
// as one big-endian integer; the keystream carries on across calls.
template <int KeyBits>
struct CTR {
  static_assert(KeyBits == 128 || KeyBits == 256);
  static constexpr std::size_t keySize = KeyBits / 8;
  RijndaelContext cipher;
  uint8_t iv[32];      // first 16 bytes: the next counter block
  uint8_t ecount[32];  // first 16 bytes: the keystream block being used
  uint64_t num;        // index in ecount of the next keystream byte
};
using CTR128 = CTR<128>;
using CTR256 = CTR<256>;

// `key` at least keySize bytes, `iv` at least 16; longer inputs contribute
// only their first bytes. The context must be zeroed (or fresh) before.
template <int KeyBits>
void init(CTR<KeyBits>& ctx, toolbin::ByteView key, toolbin::ByteView iv) noexcept(false);
template <int KeyBits>
void encrypt(CTR<KeyBits>& ctx, const uint8_t* inp, uint8_t* oup, std::size_t length) noexcept(false);
template <int KeyBits>
void clear(CTR<KeyBits>& ctx) noexcept;

// AES-256-GCM. One message per init: one encrypt or decrypt, then getTag.
// The counter advances in its last 32 bits only (SP 800-38D inc32).
// decrypt() computes no verdict: compare getTag() with the received tag
// using equalConstTime.
struct GCM {
  RijndaelContext cipher;
  uint8_t h[16];
  uint8_t y[16];
  uint8_t basectr[16];
  uint8_t buf[16];
  uint64_t aadlen;
  uint64_t datalen;
};
void init(GCM& ctx, toolbin::ByteView key, toolbin::ByteView iv, toolbin::ByteView aad = {}) noexcept(false);
void encrypt(GCM& ctx, toolbin::ByteView input, std::span<uint8_t> output) noexcept(false);
void decrypt(GCM& ctx, toolbin::ByteView input, std::span<uint8_t> output) noexcept(false);
// Writes min(tag.size(), 16) tag bytes; takes the tag once per message.
void getTag(GCM& ctx, std::span<uint8_t> tag) noexcept;
void clear(GCM& ctx) noexcept;

// GHASH (SP 800-38D) of `size` bytes into the accumulator `y` under `h`; a
// final partial block is zero-padded.
void ghash(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t size) noexcept;

namespace detail {
void ghashPortable(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t size) noexcept;
}  // namespace detail

}  // namespace ciphra
