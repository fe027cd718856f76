/*
 * Encrypts with AES in ECB, CTR and GCM mode and computes GHASH, taking the AES-NI and carry-less
 * multiply routines when cpu::useAesNi() says so and portable loops otherwise. An init call
 * expands the key into the context, which then carries the state from call to call: CTR keeps the
 * next counter block and a partly used keystream block, GCM a counter, a GHASH accumulator and two
 * byte counts. Both GCM directions run through gcmCrypt, which hashes the ciphertext, and getTag
 * closes that hash with the lengths and masks it.
 */
#include "ciphra/bcmode.hpp"

#include <cstring>

#include "ciphra/cpu.hpp"
#include "ciphra/detail/aesni.hpp"
#include "ciphra/utils.hpp"
#include "toolbin/errors.hpp"

namespace ciphra {

namespace {

// Big-endian increment: the carry moves to the byte before only when a byte wraps to zero, so a
// block ending in 00 ff then ends in 01 00.
void increment128(uint8_t c[16]) noexcept {
  for (int i = 15; i >= 0; --i)
    if (++c[i] != 0) break;
}

// GCM's counter function: only the last 32 bits count, wrapping to zero.
void increment32(uint8_t c[16]) noexcept {
  for (int i = 15; i >= 12; --i)
    if (++c[i] != 0) break;
}

// Each byte is read before the same index is written, so out may be the same buffer as a or b.
inline void xorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

inline uint64_t load64be(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void store64be(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- ECB ------------------------------------------------------------------

void init(ECB& ctx, const uint8_t* key) noexcept(false) {
  TB_ASSERT(key != nullptr);
  rijndaelKeySetup(ctx.cipher, key, 256);
}

void encrypt(ECB& ctx, const uint8_t* inp, uint8_t* oup, std::size_t length) noexcept(false) {
  TB_ASSERT(inp != nullptr && oup != nullptr);
  TB_ASSERT(length % 16 == 0);
  if (length == 0) return;
  if (cpu::useAesNi()) {
    detail::aesniEcb(ctx.cipher, inp, oup, length / 16);
    return;
  }
  for (std::size_t i = 0; i < length; i += 16) detail::rijndaelEncryptPortable(ctx.cipher, inp + i, oup + i);
}

void clear(ECB& ctx) noexcept { burnMem(&ctx, sizeof ctx); }

// ---- CTR ------------------------------------------------------------------

template <int KeyBits>
void init(CTR<KeyBits>& ctx, toolbin::ByteView key, toolbin::ByteView iv) noexcept(false) {
  TB_ASSERT(key.size() >= CTR<KeyBits>::keySize);
  TB_ASSERT(iv.size() >= 16);
  rijndaelKeySetup(ctx.cipher, key.data(), KeyBits);
  std::memcpy(ctx.iv, iv.data(), 16);
  // Zero means no keystream is left over, so the first encrypt starts with a fresh counter block
  // and does not read ecount.
  ctx.num = 0;
}

template <int KeyBits>
void encrypt(CTR<KeyBits>& ctx, const uint8_t* inp, uint8_t* oup, std::size_t length) noexcept(false) {
  TB_ASSERT(inp != nullptr && oup != nullptr);
  TB_ASSERT(length != 0);
  std::size_t i = 0;
  uint64_t num = ctx.num & 15;
  // Use up the keystream left by the previous call first. With num 5 and length 20, bytes 5 to 15
  // cover 11 input bytes, num wraps to 0, and the 9 bytes left go to the tail step, which sets num
  // to 9. If the input ends earlier, num just moves on and the steps below find nothing to do.
  while (num != 0 && i < length) {
    oup[i] = inp[i] ^ ctx.ecount[num];
    num = (num + 1) & 15;
    ++i;
  }
  const std::size_t blocks = (length - i) / 16;
  if (blocks > 0) {
    if (cpu::useAesNi()) {
      detail::aesniCtr(ctx.cipher, ctx.iv, inp + i, oup + i, blocks);
    } else {
      uint8_t ks[16];
      for (std::size_t b = 0; b < blocks; ++b) {
        detail::rijndaelEncryptPortable(ctx.cipher, ctx.iv, ks);
        increment128(ctx.iv);
        xorBytes(oup + i + 16 * b, inp + i + 16 * b, ks, 16);
      }
      toolbin::burnMem(ks, sizeof ks);
    }
    i += 16 * blocks;
  }
  // A short tail takes a full keystream block into ecount and counts it as used, so that the next
  // call can continue at byte `rest`.
  if (i < length) {
    rijndaelEncrypt(ctx.cipher, ctx.iv, ctx.ecount);
    increment128(ctx.iv);
    const std::size_t rest = length - i;
    xorBytes(oup + i, inp + i, ctx.ecount, rest);
    num = rest;
  }
  ctx.num = num;
}

template <int KeyBits>
void clear(CTR<KeyBits>& ctx) noexcept {
  burnMem(&ctx, sizeof ctx);
}

// The header only declares these templates, so the two key sizes are instantiated here for other
// sources to link against.
template void init<128>(CTR<128>&, toolbin::ByteView, toolbin::ByteView);
template void init<256>(CTR<256>&, toolbin::ByteView, toolbin::ByteView);
template void encrypt<128>(CTR<128>&, const uint8_t*, uint8_t*, std::size_t);
template void encrypt<256>(CTR<256>&, const uint8_t*, uint8_t*, std::size_t);
template void clear<128>(CTR<128>&) noexcept;
template void clear<256>(CTR<256>&) noexcept;

// ---- GHASH ----------------------------------------------------------------

namespace {

// Carry-less 64x64 -> low 64 bits with integer multiplies: each operand is
// split into four sets of every fourth bit, so the carries of one set's
// products land in bit positions that the masks then discard.
inline uint64_t bmul64(uint64_t x, uint64_t y) noexcept {
  const uint64_t m0 = 0x1111111111111111ULL, m1 = 0x2222222222222222ULL;
  const uint64_t m2 = 0x4444444444444444ULL, m3 = 0x8888888888888888ULL;
  // Bits of set i times bits of set j land in set (i + j) mod 4, hence x1 * y3 in z0. Up to 15
  // products in a column fit its four bits. Only a column at the very top of the word can reach
  // 16, and that carry falls off the end.
  const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline uint64_t rev64(uint64_t x) noexcept {
  x = ((x & 0x5555555555555555ULL) << 1) | ((x >> 1) & 0x5555555555555555ULL);
  x = ((x & 0x3333333333333333ULL) << 2) | ((x >> 2) & 0x3333333333333333ULL);
  x = ((x & 0x0F0F0F0F0F0F0F0FULL) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL);
  return __builtin_bswap64(x);
}

}  // namespace

namespace detail {

void ghashPortable(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t size) noexcept {
  const uint64_t h1 = load64be(h), h0 = load64be(h + 8);
  const uint64_t h0r = rev64(h0), h1r = rev64(h1);
  const uint64_t h2 = h0 ^ h1, h2r = h0r ^ h1r;
  uint64_t y1 = load64be(y), y0 = load64be(y + 8);
  while (size > 0) {
    uint8_t block[16] = {};
    const std::size_t n = size < 16 ? size : 16;
    std::memcpy(block, data, n);
    data += n;
    size -= n;
    y1 ^= load64be(block);
    y0 ^= load64be(block + 8);
    const uint64_t y0r = rev64(y0), y1r = rev64(y1);
    const uint64_t y2 = y0 ^ y1, y2r = y0r ^ y1r;
    // Karatsuba over the halves: the low product bits directly, the high
    // ones as the bit-reversed low bits of the reversed operands.
    const uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1);
    uint64_t z2 = bmul64(y2, h2);
    uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r);
    uint64_t z2h = bmul64(y2r, h2r);
    // Removing both outer products from (y0 ^ y1)(h0 ^ h1) leaves the two cross products, y0 h1 ^
    // y1 h0.
    z2 ^= z0 ^ z1;
    z2h ^= z0h ^ z1h;
    // A 64x64 carry-less product has 127 bits. Reversing the reversed product's low word yields
    // bits 63 to 126, and the shift drops bit 63, which the direct product already holds.
    z0h = rev64(z0h) >> 1;
    z1h = rev64(z1h) >> 1;
    z2h = rev64(z2h) >> 1;
    uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
    // The product of bit-reflected values is one bit short: shift, then
    // reduce modulo x^128 + x^7 + x^2 + x + 1.
    v3 = (v3 << 1) | (v2 >> 63);
    v2 = (v2 << 1) | (v1 >> 63);
    v1 = (v1 << 1) | (v0 >> 63);
    v0 = v0 << 1;
    // The lowest word is folded first because it adds bits to v1, which must be complete before it
    // is folded in turn.
    v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
    v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
    v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
    v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
    y0 = v2;
    y1 = v3;
  }
  store64be(y, y1);
  store64be(y + 8, y0);
}

}  // namespace detail

void ghash(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t size) noexcept {
  if (!cpu::useAesNi()) {
    detail::ghashPortable(y, h, data, size);
    return;
  }
  const std::size_t whole = size / 16;
  if (whole > 0) detail::clmulGhash(y, h, data, whole);
  // clmulGhash takes whole blocks only, so the tail is padded here: 20 bytes are hashed as one
  // block, then as 4 bytes followed by 12 zeros.
  if (size % 16 != 0) {
    uint8_t block[16] = {};
    std::memcpy(block, data + 16 * whole, size % 16);
    detail::clmulGhash(y, h, block, 1);
  }
}

// ---- GCM ------------------------------------------------------------------

void init(GCM& ctx, toolbin::ByteView key, toolbin::ByteView iv, toolbin::ByteView aad) noexcept(false) {
  TB_ASSERT(key.size() == 32);
  TB_ASSERT(!iv.empty());
  // The steps below build on zeros: h is the block encrypted into H, while y and buf are the
  // starting values of hash accumulators.
  burnMem(&ctx, sizeof ctx);
  rijndaelKeySetup(ctx.cipher, key.data(), 256);
  rijndaelEncrypt(ctx.cipher, ctx.h, ctx.h);  // H = AES(0^128)
  if (iv.size() == 12) {
    std::memcpy(ctx.y, iv.data(), 12);
    ctx.y[15] = 1;
  } else {
    ghash(ctx.y, ctx.h, iv.data(), iv.size());
    uint8_t lenBlock[16] = {};
    // An IV of another length is hashed together with its length in bits; 60 bytes give 480 in the
    // last eight bytes of this block.
    store64be(lenBlock + 8, uint64_t{iv.size()} * 8);
    ghash(ctx.y, ctx.h, lenBlock, 16);
  }
  // The first counter block is encrypted for the tag alone. Since gcmCrypt increments before each
  // block, the data never uses this keystream.
  rijndaelEncrypt(ctx.cipher, ctx.y, ctx.basectr);
  ctx.aadlen = aad.size();
  ctx.datalen = 0;
  if (!aad.empty()) ghash(ctx.buf, ctx.h, aad.data(), aad.size());
}

namespace {

void gcmCrypt(GCM& ctx, toolbin::ByteView input, std::span<uint8_t> output, bool decrypting) noexcept(false) {
  TB_ASSERT(!input.empty());
  TB_ASSERT(output.size() >= input.size());
  ctx.datalen += input.size();
  const uint8_t* in = input.data();
  uint8_t* out = output.data();
  const std::size_t blocks = input.size() / 16;
  const std::size_t rest = input.size() % 16;
  uint8_t ks[16];
  if (blocks > 0) {
    if (cpu::useAesNi()) {
      detail::aesniGcm(ctx.cipher, ctx.h, ctx.y, ctx.buf, in, out, blocks, decrypting);
    } else {
      for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* ib = in + 16 * b;
        uint8_t* ob = out + 16 * b;
        increment32(ctx.y);
        detail::rijndaelEncryptPortable(ctx.cipher, ctx.y, ks);
        // The hash covers ciphertext, which is the input here, so it must be read before xorBytes
        // overwrites it when both views share a buffer.
        if (decrypting) detail::ghashPortable(ctx.buf, ctx.h, ib, 16);
        xorBytes(ob, ib, ks, 16);
        if (!decrypting) detail::ghashPortable(ctx.buf, ctx.h, ob, 16);
      }
    }
  }
  if (rest > 0) {
    const uint8_t* ib = in + 16 * blocks;
    uint8_t* ob = out + 16 * blocks;
    // The tail ends the message: ghash pads it with zeros and the unused keystream bytes are
    // dropped, so a further call would not continue the same stream.
    uint8_t chunk[16] = {};
    std::memcpy(chunk, ib, rest);
    increment32(ctx.y);
    rijndaelEncrypt(ctx.cipher, ctx.y, ks);
    if (decrypting) ghash(ctx.buf, ctx.h, chunk, rest);
    xorBytes(ob, chunk, ks, rest);
    if (!decrypting) ghash(ctx.buf, ctx.h, ob, rest);
    toolbin::burnMem(chunk, sizeof chunk);
  }
  toolbin::burnMem(ks, sizeof ks);
}

}  // namespace

void encrypt(GCM& ctx, toolbin::ByteView input, std::span<uint8_t> output) noexcept(false) {
  gcmCrypt(ctx, input, output, false);
}

// The plaintext is written before any tag has been compared, so the caller must hold it back until
// the tag matches.
void decrypt(GCM& ctx, toolbin::ByteView input, std::span<uint8_t> output) noexcept(false) {
  gcmCrypt(ctx, input, output, true);
}

void getTag(GCM& ctx, std::span<uint8_t> tag) noexcept {
  const std::size_t n = tag.size() < 16 ? tag.size() : 16;
  if (n > 0) std::memcpy(tag.data(), ctx.basectr, n);
  uint8_t lenBlock[16];
  // Both counts are in bytes and GHASH wants bits: 20 bytes of associated data and 32 of text give
  // 160 and 256.
  store64be(lenBlock, ctx.aadlen * 8);
  store64be(lenBlock + 8, ctx.datalen * 8);
  // This folds the lengths into ctx.buf itself, so a second call would hash them again and give
  // another tag.
  ghash(ctx.buf, ctx.h, lenBlock, 16);
  for (std::size_t i = 0; i < n; ++i) tag[i] ^= ctx.buf[i];
}

void clear(GCM& ctx) noexcept { burnMem(&ctx, sizeof ctx); }

}  // namespace ciphra
