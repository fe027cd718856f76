// The AES-NI / PCLMULQDQ forms of the block cipher and modes; callers check
// cpu::useAesNi() first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ciphra/rijndael.hpp"

namespace ciphra::detail {

// FIPS-197 schedule for 128- or 256-bit keys (false for other sizes).
bool aesniKeyExpand(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept;
void aesniEncryptBlock(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept;
void aesniEcb(const RijndaelContext& ctx, const uint8_t* in, uint8_t* out, std::size_t blocks) noexcept;
// XORs the keystream of `blocks` counter blocks starting at `ctr` over `in`;
// `ctr` is advanced past them.
void aesniCtr(const RijndaelContext& ctx, uint8_t ctr[16], const uint8_t* in, uint8_t* out,
              std::size_t blocks) noexcept;
// GCM bulk: whole blocks, counter `y` advanced (pre-incremented per block),
// GHASH accumulator `acc` fed with the ciphertext.
void aesniGcm(const RijndaelContext& ctx, const uint8_t h[16], uint8_t y[16], uint8_t acc[16],
              const uint8_t* in, uint8_t* out, std::size_t blocks, bool decrypting) noexcept;
void clmulGhash(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t blocks) noexcept;

}  // namespace ciphra::detail
