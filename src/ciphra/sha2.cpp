/*
 * Computes SHA-256 over data that arrives in pieces of any size. A context goes through init, any
 * number of update calls and one finish. The low six bits of its byte count double as the fill
 * level of the 64-byte buffer, so count and buffer must change together. Whole blocks go through
 * sha256Blocks, which picks the SHA-NI or the portable compression; both take and leave the state
 * as eight words in a..h order.
 */
#include "ciphra/sha2.hpp"

#include <cstring>

#include "ciphra/cpu.hpp"
#include "ciphra/utils.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ciphra {

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }
inline uint32_t load32be(const uint8_t* p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store32be(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

namespace detail {

void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept {
  // A ring of 16 words replaces the full 64-word schedule, since each new word depends only on the
  // previous 16.
  uint32_t w[16];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t] = load32be(data + 4 * t);
      } else {
        // Indices wrap modulo 16. At t = 16 the inputs are w[1], w[14] and w[9], and slot 0 still
        // holds the word from 16 steps back until it is overwritten.
        const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
        wt = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
      }
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + wt;
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adds the working variables to the state from before the block, so each block chains onto the
    // previous result.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  // The schedule is derived from the message, which may be secret, so it is wiped from the stack.
  toolbin::burnMem(w, sizeof w);
}

#if defined(__x86_64__)
__attribute__((target("sha,sse4.1,ssse3"))) void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data,
                                                                      std::size_t blocks) noexcept {
  // Reverses the bytes within each 32-bit lane, as the message words are big-endian and the
  // processor is little-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The SHA round instruction wants the state split as ABEF and CDGH rather than ABCD and EFGH.
  // The shuffles regroup it once before the loop and are undone once after it. The lane comments
  // read from the highest lane down.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);                // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);        // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);             // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = st0, cdgh = st1;
    __m128i m[4];
#pragma GCC unroll 16
    // Each pass does four rounds. The four vectors in m form the same 16-word ring as in the
    // portable form, with x0 the oldest.
    for (int g = 0; g < 16; ++g) {
      __m128i& x0 = m[g & 3];
      if (g < 4) {
        x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), bswap);
      } else {
        const __m128i x1 = m[(g + 1) & 3], x2 = m[(g + 2) & 3], x3 = m[(g + 3) & 3];
        // Computes four schedule words at once. For g = 4, msg1 combines W0..W3 with the small
        // sigma of W1..W4, alignr supplies W9..W12, and msg2 adds the other sigma, including its
        // dependency on the words just being produced.
        x0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
      }
      __m128i msg = _mm_add_epi32(x0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH, so the result goes into the other
      // register. After the second call both names hold their proper halves again.
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      // Brings the upper two words down, because the round instruction reads only the low two.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    }
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }
  tmp = _mm_shuffle_epi32(st0, 0x1B);                // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);                // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);             // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);                // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}
#else
// Keeps the symbol defined on other processors, so callers need no conditional code.
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept {
  sha256BlocksPortable(state, data, blocks);
}
#endif

void sha256Blocks(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept {
  if (cpu::useShaNi())
    sha256BlocksShaNi(state, data, blocks);
  else
    sha256BlocksPortable(state, data, blocks);
}

}  // namespace detail

void sha256Transform(uint32_t state[8], const uint8_t block[64]) noexcept { detail::sha256Blocks(state, block, 1); }

void init(Sha2Context& ctx) noexcept {
  ctx.count[0] = ctx.count[1] = 0;
  std::memcpy(ctx.state, IV, sizeof IV);
  std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

namespace {
inline void addCount(Sha2Context& ctx, std::size_t n) noexcept {
  // Joins the two halves so that a carry out of the low word reaches the high one.
  const uint64_t total = (uint64_t{ctx.count[1]} << 32 | ctx.count[0]) + n;
  ctx.count[0] = static_cast<uint32_t>(total);
  ctx.count[1] = static_cast<uint32_t>(total >> 32);
}
}  // namespace

void update(Sha2Context& ctx, const void* data, std::size_t size) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::size_t used = ctx.count[0] & 63;
  if (used != 0) {
    // Tops up a partly filled buffer first. With 60 bytes held and 10 arriving, 4 complete the
    // block, which is compressed, and the other 6 end up at the start of the buffer.
    const std::size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(ctx.buffer + used, p, take);
    addCount(ctx, take);
    p += take;
    size -= take;
    if (used + take < 64) return;
    detail::sha256Blocks(ctx.state, ctx.buffer, 1);
  }
  if (size >= 64) {
    // Whole blocks are compressed straight from the caller's memory, without passing through the
    // buffer.
    const std::size_t blocks = size / 64;
    detail::sha256Blocks(ctx.state, p, blocks);
    addCount(ctx, blocks * 64);
    p += blocks * 64;
    size -= blocks * 64;
  }
  // The buffer holds no pending bytes here, so the tail of at most 63 bytes starts at offset 0.
  if (size > 0) {
    std::memcpy(ctx.buffer, p, size);
    addCount(ctx, size);
  }
}

void update(Sha2Context& ctx, toolbin::ByteView data) noexcept { update(ctx, data.data(), data.size()); }
void update(Sha2Context& ctx, std::string_view text) noexcept { update(ctx, text.data(), text.size()); }

// Pads, compresses and emits the digest. The buffer always has room for the 0x80 marker because a
// full one is compressed at once in update.
MDigest finish(Sha2Context& ctx) noexcept {
  const std::size_t i = ctx.count[0] & 63;
  ctx.buffer[i] = 0x80;
  // The marker and the 8-byte length must share the last block, which works up to i = 55. For a
  // 3-byte message, 52 zeros fill offsets 4 to 55. From i = 56 on, the block is closed with zeros
  // and the length goes into an extra one.
  if (i <= 55) {
    std::memset(ctx.buffer + i + 1, 0, 55 - i);
  } else {
    std::memset(ctx.buffer + i + 1, 0, 63 - i);
    detail::sha256Blocks(ctx.state, ctx.buffer, 1);
    std::memset(ctx.buffer, 0, 56);
  }
  // Converts bytes to bits across two words; the shift by 29 carries over the three bits that
  // times 8 pushes out. A count of 0x20000000 bytes gives hi = 1 and lo = 0.
  const uint32_t hi = ctx.count[1] * 8 + (ctx.count[0] >> 29);
  const uint32_t lo = ctx.count[0] * 8;
  // The count now holds bits and no longer matches the buffer, so the context needs init before it
  // can hash again.
  ctx.count[0] = lo;
  ctx.count[1] = hi;
  store32be(ctx.buffer + 56, hi);
  store32be(ctx.buffer + 60, lo);
  detail::sha256Blocks(ctx.state, ctx.buffer, 1);
  MDigest out;
  for (int k = 0; k < 8; ++k) store32be(out.data.data() + 4 * k, ctx.state[k]);
  return out;
}

void clear(Sha2Context& ctx) noexcept { burnMem(&ctx, sizeof ctx); }

}  // namespace ciphra
