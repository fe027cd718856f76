// The AES block cipher (FIPS-197), forward direction only. Single blocks go
// through the processor's AES instructions when present, otherwise through
// the portable table form.
#pragma once

#include <cstdint>

namespace ciphra {

struct RijndaelContext {
  uint32_t RKe[60];  // encryption schedule; the first 4 * (Nr + 1) words are used
  int64_t Nr;        // 10, 12 or 14 rounds
};

// FIPS-197 key expansion of 16, 24 or 32 key bytes; returns the round count
// (0 for an unsupported key size).
int rijndaelKeySetupEnc(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept;
inline void rijndaelKeySetup(RijndaelContext& ctx, const uint8_t* key, int keyBits) noexcept {
  ctx.Nr = rijndaelKeySetupEnc(ctx.RKe, key, keyBits);
}

// Encrypts one block; `in` and `out` may be the same memory.
void rijndaelEncrypt(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept;

namespace detail {
int rijndaelKeySetupPortable(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept;
void rijndaelEncryptPortable(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept;
}  // namespace detail

}  // namespace ciphra
