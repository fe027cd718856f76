// AES-NI and PCLMULQDQ code paths. Each function carries its own target
// attribute, so the rest of the build stays portable; the callers select these
// only after cpuid reported the instructions.
#include "ciphra/detail/aesni.hpp"

#include "ciphra/cpu.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define CIPHRA_AESNI __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace ciphra::detail {

namespace {

// The arguments run from the highest byte down, so result byte 0 takes source byte 15. The
// reversal is its own inverse and serves both loads and stores.
CIPHRA_AESNI inline __m128i byteRev() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// The schedule holds big-endian words; the instructions want the key bytes.
// All 15 places are written (zero past the round count), so that the caller
// needs no zeroing of its own.
CIPHRA_AESNI inline int loadKeys(const RijndaelContext& ctx, __m128i rk[15]) {
  // Reverses the bytes within each 32-bit word: the word 0x00010203 lies in memory as 03 02 01 00
  // and comes out as 00 01 02 03.
  const __m128i sw = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const int nr = static_cast<int>(ctx.Nr);
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i)
    rk[i] = i <= nr ? _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.RKe + 4 * i)), sw)
                    : _mm_setzero_si128();
  return nr;
}

// Round keys on the stack are wiped when a call ends. Volatile stores: the
// compiler would turn a plain loop (or a zeroing initialiser) into `rep stos`,
// whose start-up outlasts a single-block call's AES rounds on AMD processors.
CIPHRA_AESNI inline void wipeKeys(__m128i rk[15]) {
  volatile __m128i* v = rk;
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) v[i] = _mm_setzero_si128();
}

// One block with the round count known only at run time, for single calls and for the blocks left
// after the batches. The last round has its own instruction because AES omits MixColumns there.
CIPHRA_AESNI inline __m128i encrypt1(const __m128i* rk, int nr, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int r = 1; r < nr; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[nr]);
}

template <int N, int NR>
CIPHRA_AESNI inline __attribute__((always_inline)) void encryptN(const __m128i* rk, __m128i* x) {
#pragma GCC unroll 8
  // All N blocks go through a round before the next round begins. The blocks do not depend on each
  // other, so the processor can start one block's round while another's is still in flight.
  for (int k = 0; k < N; ++k) x[k] = _mm_xor_si128(x[k], rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < NR; ++r) {
    const __m128i key = rk[r];
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) x[k] = _mm_aesenc_si128(x[k], key);
  }
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) x[k] = _mm_aesenclast_si128(x[k], rk[NR]);
}

// Runs `body.template operator()<NR>()` with the round count as a constant.
template <class F>
CIPHRA_AESNI inline __attribute__((always_inline)) void withRounds(int nr, F&& body) {
  // AES has 10, 12 or 14 rounds for keys of 128, 192 and 256 bits; whatever is neither 14 nor 12
  // runs as 10.
  if (nr == 14)
    body.template operator()<14>();
  else if (nr == 12)
    body.template operator()<12>();
  else
    body.template operator()<10>();
}

inline uint64_t load64be(const uint8_t* p) {
  uint64_t v;
  // memcpy allows any alignment of p, and the swap turns the big-endian bytes into a number on
  // this little-endian processor.
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void store64be(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// A big-endian counter block kept as two host words. CTR counts with all 128
// bits; GCM (wrap32) only with the last 32, as the GCM standard does.
struct Counter {
  // hi holds bytes 0 to 7 of the block and lo bytes 8 to 15.
  uint64_t hi, lo;
  bool wrap32 = false;
  void load(const uint8_t* p) {
    hi = load64be(p);
    lo = load64be(p + 8);
  }
  void store(uint8_t* p) const {
    store64be(p, hi);
    store64be(p + 8, lo);
  }
  void add(uint64_t n) {
    if (wrap32) {
      // The cast drops the carry out of bit 31, so a low half of ffffffff plus 1 becomes 0 while
      // the upper half of lo stays as it was.
      lo = (lo & 0xffffffff00000000ULL) | static_cast<uint32_t>(lo + n);
      return;
    }
    const uint64_t old = lo;
    lo += n;
    // An unsigned sum smaller than its old value has wrapped, and that one carry belongs to hi.
    if (lo < old) ++hi;
  }
  // True when adding up to `n` changes only the low word without a wrap.
  bool roomFor(uint64_t n) const {
    // Subtracting from the maximum avoids an overflow in the test itself. With wrap32 and a low
    // half of fffffff0 there is room for 15 but not for 16.
    return wrap32 ? (lo & 0xffffffffULL) <= 0xffffffffULL - n : lo <= ~uint64_t{0} - n;
  }
};

// Counter blocks ctr + first, ..., ctr + first + N - 1 as AES inputs.
template <int N>
CIPHRA_AESNI inline void counterBlocks(const Counter& c, uint64_t first, __m128i* x) {
  // The vector addition carries neither between its 64-bit lanes nor stops at 32 bits for GCM, so
  // it is used only when no counter of the batch can wrap. The test asks for one step more than
  // the last block needs, which merely sends a rare batch down the slower path.
  if (c.roomFor(first + N)) {
    const __m128i base = _mm_set_epi64x(static_cast<long long>(c.hi), static_cast<long long>(c.lo + first));
    for (int k = 0; k < N; ++k)
      x[k] = _mm_shuffle_epi8(_mm_add_epi64(base, _mm_set_epi64x(0, k)), byteRev());
  } else {
    for (int k = 0; k < N; ++k) {
      Counter t = c;
      t.add(first + static_cast<uint64_t>(k));
      // The high lane comes first in the argument list, so the swapped hi lands in the low lane
      // and the block has its big-endian bytes in memory order.
      x[k] = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(t.lo)),
                            static_cast<long long>(__builtin_bswap64(t.hi)));
    }
  }
}

// GF(2^128) product of byte-reflected operands, reduced (the shift-left-by-one
// and two-phase reduction of Intel's carry-less multiplication paper).
CIPHRA_AESNI inline __m128i reduce(__m128i lo, __m128i hi) {
  // SSE has no bit shift across a whole register. The top bit of each 32-bit lane is therefore
  // saved, the lanes are shifted, and the saved bits are put back one lane higher; t9 carries the
  // top bit of lo into hi.
  __m128i t7 = _mm_srli_epi32(lo, 31);
  __m128i t8 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  lo = _mm_or_si128(lo, t7);
  hi = _mm_or_si128(hi, t8);
  hi = _mm_or_si128(hi, t9);
  // First phase: the left shifts by 31, 30 and 25 are 32 minus the exponents 1, 2 and 7 of the
  // field polynomial. The part that crosses the lane boundary waits in t8 for the second phase.
  t7 = _mm_slli_epi32(lo, 31);
  t8 = _mm_slli_epi32(lo, 30);
  t9 = _mm_slli_epi32(lo, 25);
  t7 = _mm_xor_si128(t7, t8);
  t7 = _mm_xor_si128(t7, t9);
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  lo = _mm_xor_si128(lo, t7);
  // Second phase: the matching right shifts by 1, 2 and 7. It must use lo as changed by the first
  // phase, and what it yields is then added to hi, the half that remains.
  __m128i t2 = _mm_srli_epi32(lo, 1);
  const __m128i t4 = _mm_srli_epi32(lo, 2);
  const __m128i t5 = _mm_srli_epi32(lo, 7);
  t2 = _mm_xor_si128(t2, t4);
  t2 = _mm_xor_si128(t2, t5);
  t2 = _mm_xor_si128(t2, t8);
  lo = _mm_xor_si128(lo, t2);
  return _mm_xor_si128(hi, lo);
}

// Unreduced product accumulated into (lo, mid, hi).
CIPHRA_AESNI inline void mulAcc(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
  // The selector picks one 64-bit half of each operand: 0x00 multiplies the low halves, 0x11 the
  // high ones, and 0x10 and 0x01 give the cross products. As addition is XOR, products of several
  // blocks can be summed here and reduced once.
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(a, b, 0x10));
  mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(a, b, 0x01));
}

CIPHRA_AESNI inline __m128i finishMul(__m128i lo, __m128i mid, __m128i hi) {
  // The cross products start at bit 64 of the 256-bit result, so their low half goes to the top of
  // lo and their high half to the bottom of hi.
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  return reduce(lo, hi);
}

// A single multiplication with its own reduction, used to build the powers of H and to hash blocks
// left over from the batches.
CIPHRA_AESNI inline __m128i gfmul(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mulAcc(a, b, lo, mid, hi);
  return finishMul(lo, mid, hi);
}

// acc = (acc ^ x[0]) * H^N ^ x[1] * H^(N-1) ^ ... ^ x[N-1] * H, with hp[i] = H^(i+1).
template <int N>
CIPHRA_AESNI inline __m128i ghashN(__m128i acc, const __m128i* x, const __m128i* hp) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  // Only the first block takes in acc, because the old accumulator must be multiplied by the
  // highest power. For N = 4, x[0] meets hp[3] = H^4 and x[3] meets hp[0] = H.
  mulAcc(_mm_xor_si128(acc, x[0]), hp[N - 1], lo, mid, hi);
#pragma GCC unroll 8
  for (int k = 1; k < N; ++k) mulAcc(x[k], hp[N - 1 - k], lo, mid, hi);
  return finishMul(lo, mid, hi);
}

// After the reversal the coefficient of x^0 sits in bit 127, so the operand is fully
// bit-reflected. The one-bit shift in reduce makes up for that.
CIPHRA_AESNI inline __m128i loadRev(const uint8_t* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteRev());
}
CIPHRA_AESNI inline void storeRev(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(v, byteRev()));
}


// ---- VAES / VPCLMULQDQ on 256-bit registers: two blocks per instruction ----

#define CIPHRA_VAES __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,sse4.1,ssse3")))

// The 256-bit byte shuffle works within each 128-bit lane, so both lanes get the same mask.
CIPHRA_VAES inline __m256i byteRev256() { return _mm256_broadcastsi128_si256(byteRev()); }

// Counter blocks ctr + first ... ctr + first + 15, two per register.
CIPHRA_VAES inline void counterBlocks16(const Counter& c, uint64_t first, __m256i* x) {
  if (c.roomFor(first + 16)) {
    const uint64_t lo = c.lo + first;
    // The low lane holds the earlier counter of each pair. Adding 2j to both lanes gives blocks 2j
    // and 2j + 1, for example 6 and 7 in x[3].
    const __m256i base = _mm256_set_epi64x(static_cast<long long>(c.hi), static_cast<long long>(lo + 1),
                                           static_cast<long long>(c.hi), static_cast<long long>(lo));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
      x[j] = _mm256_shuffle_epi8(_mm256_add_epi64(base, _mm256_set_epi64x(0, 2 * j, 0, 2 * j)), byteRev256());
  } else {
    // A counter in this batch may wrap, so the 128-bit routine, which handles the carry, builds
    // the blocks and they are paired up in the same order.
    __m128i t[16];
    counterBlocks<16>(c, first, t);
    for (int j = 0; j < 8; ++j) x[j] = _mm256_set_m128i(t[2 * j + 1], t[2 * j]);
  }
}

template <int NR>
CIPHRA_VAES inline __attribute__((always_inline)) void encrypt16(const __m256i* rk, __m256i* x) {
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) x[j] = _mm256_xor_si256(x[j], rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < NR; ++r) {
    const __m256i key = rk[r];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = _mm256_aesenc_epi128(x[j], key);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) x[j] = _mm256_aesenclast_epi128(x[j], rk[NR]);
}

// The widened round keys are a second copy of the key material, which wipeKeys on the caller's
// array does not reach.
CIPHRA_VAES inline void wipeKeys256(__m256i* rk, int n) {
  volatile __m256i* v = rk;
#pragma GCC unroll 15
  for (int i = 0; i < n; ++i) v[i] = _mm256_setzero_si256();
}

template <int NR>
CIPHRA_VAES void vaesCtr(const __m128i* rk128, Counter& c, const uint8_t*& in, uint8_t*& out,
                         std::size_t& blocks) {
  __m256i rk[NR + 1];
  for (int i = 0; i <= NR; ++i) rk[i] = _mm256_broadcastsi128_si256(rk128[i]);
  // The counter, pointers and block count are references, so the caller goes on where this loop
  // stops. Of 45 blocks, two batches are done here and 13 are left, which aesniCtr handles as one
  // batch of eight and five single blocks.
  for (; blocks >= 16; blocks -= 16, in += 256, out += 256) {
    __m256i x[8];
    counterBlocks16(c, 0, x);
    c.add(16);
    encrypt16<NR>(rk, x);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(x[j], d));
    }
  }
  wipeKeys256(rk, NR + 1);
}

// acc' = (acc ^ b0) H^16 ^ b1 H^15 ^ ... ^ b15 H, with g[j] = (b2j | b2j+1)
// byte-reflected and hp[j] = (H^(16-2j) | H^(15-2j)).
CIPHRA_VAES inline __m128i ghash16(__m128i acc, const __m256i* g, const __m256i* hp) {
  __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
  // The accumulator joins block b0, which lies in the low lane; the high lane, holding b1, is
  // XORed with zero.
  const __m256i first = _mm256_xor_si256(g[0], _mm256_set_m128i(_mm_setzero_si128(), acc));
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    const __m256i a = j == 0 ? first : g[j];
    lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(a, hp[j], 0x00));
    hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(a, hp[j], 0x11));
    mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(a, hp[j], 0x10));
    mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(a, hp[j], 0x01));
  }
  // The two lanes hold separate partial sums of the same polynomial. XORing them together first
  // means that one reduction serves all sixteen blocks.
  const __m128i lo1 = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
  const __m128i mid1 = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
  const __m128i hi1 = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
  return finishMul(lo1, mid1, hi1);
}

template <int NR>
CIPHRA_VAES void vaesGcm(const __m128i* rk128, __m128i h, Counter& c, __m128i& acc, const uint8_t*& in,
                         uint8_t*& out, std::size_t& blocks, bool decrypting) {
  __m256i rk[NR + 1];
  for (int i = 0; i <= NR; ++i) rk[i] = _mm256_broadcastsi128_si256(rk128[i]);
  __m128i pw[16];  // pw[i] = H^(i+1)
  pw[0] = h;
  for (int i = 1; i < 16; ++i) pw[i] = gfmul(pw[i - 1], h);
  __m256i hp[8];
  // The low lane gets the higher power to match the earlier block: hp[0] holds H^16 and H^15,
  // hp[7] holds H^2 and H.
  for (int j = 0; j < 8; ++j) hp[j] = _mm256_set_m128i(pw[14 - 2 * j], pw[15 - 2 * j]);
  const __m256i rev = byteRev256();
  // The GHASH of one batch runs beside the AES rounds of the next.
  __m256i pending[8];
  bool havePending = false;
  for (; blocks >= 16; blocks -= 16, in += 256, out += 256) {
    __m256i x[8], d[8];
    // In GCM the counter names the last block used, so a batch starts one past it, and adding 16
    // makes it name the last block of this batch.
    counterBlocks16(c, 1, x);
    c.add(16);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) d[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
    // This must come before the loop below, which overwrites pending with the current batch.
    if (havePending) acc = ghash16(acc, pending, hp);
    encrypt16<NR>(rk, x);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm256_xor_si256(x[j], d[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), x[j]);
      // GHASH runs over ciphertext: the input when decrypting, the result when encrypting. d was
      // loaded before the store, so it still holds the input when in and out are the same buffer.
      pending[j] = _mm256_shuffle_epi8(decrypting ? d[j] : x[j], rev);
    }
    havePending = true;
  }
  // The loop hashes one batch behind, so the last batch is still outstanding when it ends.
  if (havePending) acc = ghash16(acc, pending, hp);
  wipeKeys256(rk, NR + 1);
}

CIPHRA_AESNI inline bool useVaes() {
  // Features come straight from the probe and not through the force switches, since a caller that
  // forces the portable code does not get as far as these routines.
  const cpu::Features& f = cpu::detected();
  return f.vaes && f.vpclmul && f.avx2;
}

}  // namespace

CIPHRA_AESNI void aesniEncryptBlock(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept {
  __m128i rk[15];
  const int nr = loadKeys(ctx, rk);
  const __m128i x = encrypt1(rk, nr, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  wipeKeys(rk);
}

CIPHRA_AESNI void aesniEcb(const RijndaelContext& ctx, const uint8_t* in, uint8_t* out, std::size_t blocks) noexcept {
  __m128i rk[15];
  const int nr = loadKeys(ctx, rk);
  // The lambda works on the outer pointers and block count by reference, so the loop after it sees
  // only what is left. Seven blocks run as one batch of four and three single blocks.
  withRounds(nr, [&]<int NR>() CIPHRA_AESNI {
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
      __m128i x[4];
      for (int k = 0; k < 4; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
      encryptN<4, NR>(rk, x);
      for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), x[k]);
    }
  });
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i x = encrypt1(rk, nr, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  }
  wipeKeys(rk);
}

CIPHRA_AESNI void aesniCtr(const RijndaelContext& ctx, uint8_t ctr[16], const uint8_t* in, uint8_t* out,
                           std::size_t blocks) noexcept {
  __m128i rk[15];
  const int nr = loadKeys(ctx, rk);
  Counter c;
  c.load(ctr);
  withRounds(nr, [&]<int NR>() CIPHRA_AESNI {
    // The widest path goes first and leaves fewer than 16 blocks, with c, in and out already moved
    // past its work.
    if (blocks >= 16 && useVaes()) vaesCtr<NR>(rk, c, in, out, blocks);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
      __m128i x[8];
      counterBlocks<8>(c, 0, x);
      c.add(8);
      encryptN<8, NR>(rk, x);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), _mm_xor_si128(x[k], d));
      }
    }
  });
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i x[1];
    // CTR uses the counter as it stands and advances afterwards, unlike the GCM path, which starts
    // at offset 1.
    counterBlocks<1>(c, 0, x);
    c.add(1);
    x[0] = encrypt1(rk, nr, x[0]);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(x[0], d));
  }
  // The caller's counter then names the next unused block, which the tail step of CTR and any
  // later call rely on.
  c.store(ctr);
  wipeKeys(rk);
}

CIPHRA_AESNI void clmulGhash(uint8_t y[16], const uint8_t h[16], const uint8_t* data, std::size_t blocks) noexcept {
  __m128i hp[4];
  hp[0] = loadRev(h);
  // hp[k] becomes H^(k+1), so up to H^4 for batches of four. The accumulator is read from y and
  // written back, which lets callers hash a message in several calls of whole blocks.
  for (int k = 1; k < 4; ++k) hp[k] = gfmul(hp[k - 1], hp[0]);
  __m128i acc = loadRev(y);
  for (; blocks >= 4; blocks -= 4, data += 64) {
    __m128i x[4];
    for (int k = 0; k < 4; ++k) x[k] = loadRev(data + 16 * k);
    acc = ghashN<4>(acc, x, hp);
  }
  for (; blocks > 0; --blocks, data += 16) acc = gfmul(_mm_xor_si128(acc, loadRev(data)), hp[0]);
  storeRev(y, acc);
}

CIPHRA_AESNI void aesniGcm(const RijndaelContext& ctx, const uint8_t h[16], uint8_t y[16], uint8_t accBytes[16],
                           const uint8_t* in, uint8_t* out, std::size_t blocks, bool decrypting) noexcept {
  __m128i rk[15];
  const int nr = loadKeys(ctx, rk);
  __m128i hp[8];
  hp[0] = loadRev(h);
  for (int k = 1; k < 8; ++k) hp[k] = gfmul(hp[k - 1], hp[0]);
  __m128i acc = loadRev(accBytes);
  Counter c;
  c.load(y);
  // Must be set before any counter block is built, or a carry would run into the part of the block
  // that GCM keeps fixed.
  c.wrap32 = true;
  withRounds(nr, [&]<int NR>() CIPHRA_AESNI {
    // The GHASH of one batch runs beside the AES rounds of the next, so the
    // two instruction streams overlap.
    if (blocks >= 16 && useVaes()) vaesGcm<NR>(rk, hp[0], c, acc, in, out, blocks, decrypting);
    __m128i pending[8];
    bool havePending = false;
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
      __m128i x[8], d[8];
      counterBlocks<8>(c, 1, x);
      c.add(8);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) d[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
      // Hash the previous batch while its blocks are still in pending; the loop below replaces
      // them.
      if (havePending) acc = ghashN<8>(acc, pending, hp);
      encryptN<8, NR>(rk, x);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        x[k] = _mm_xor_si128(x[k], d[k]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), x[k]);
        pending[k] = _mm_shuffle_epi8(decrypting ? d[k] : x[k], byteRev());
      }
      havePending = true;
    }
    if (havePending) acc = ghashN<8>(acc, pending, hp);
  });
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i x[1];
    counterBlocks<1>(c, 1, x);
    c.add(1);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    x[0] = _mm_xor_si128(encrypt1(rk, nr, x[0]), d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x[0]);
    // As in the batches, the ciphertext is hashed, and d was read before the output was stored.
    const __m128i ct = decrypting ? d : x[0];
    acc = gfmul(_mm_xor_si128(acc, _mm_shuffle_epi8(ct, byteRev())), hp[0]);
  }
  // Counter and accumulator go back to the context, so a tail block or the length block continues
  // from them.
  c.store(y);
  storeRev(accBytes, acc);
  wipeKeys(rk);
}

// ---- key expansion with AESKEYGENASSIST: no key-dependent table lookups ----

namespace {

// Turns the words a, b, c, d into a, a^b, a^b^c, a^b^c^d. That is the key schedule's chain, in
// which each new word takes in the one before it, done in three shifts.
CIPHRA_AESNI inline __m128i spread(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

template <int Rcon>
CIPHRA_AESNI inline __m128i next128(__m128i k) {
  // The top word of the assist result is the last key word after substitution, rotation and round
  // constant; 0xff copies it to all four positions.
  return _mm_xor_si128(spread(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff));
}

// The even round key of AES-256 from the previous even and odd ones.
template <int Rcon>
CIPHRA_AESNI inline __m128i next256a(__m128i even, __m128i odd) {
  return _mm_xor_si128(spread(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, Rcon), 0xff));
}
// The odd one: SubWord without rotation or round constant.
CIPHRA_AESNI inline __m128i next256b(__m128i odd, __m128i even) {
  // 0xaa copies word 2 of the assist result, which holds the substituted last word without the
  // rotation.
  return _mm_xor_si128(spread(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

}  // namespace

CIPHRA_AESNI bool aesniKeyExpand(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept {
  __m128i k[15] = {};
  int n = 0;
  if (keyBits == 128) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    // The round constant is an immediate operand of the instruction, so it has to be a template
    // argument and the steps are written out one by one.
    k[1] = next128<0x01>(k[0]);
    k[2] = next128<0x02>(k[1]);
    k[3] = next128<0x04>(k[2]);
    k[4] = next128<0x08>(k[3]);
    k[5] = next128<0x10>(k[4]);
    k[6] = next128<0x20>(k[5]);
    k[7] = next128<0x40>(k[6]);
    k[8] = next128<0x80>(k[7]);
    // The constants double in the AES field: twice 0x80 is 0x100, which reduces by 0x11b to 0x1b,
    // and the next is 0x36.
    k[9] = next128<0x1b>(k[8]);
    k[10] = next128<0x36>(k[9]);
    n = 11;
  } else if (keyBits == 256) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    // Each step needs the two keys before it, so even and odd keys alternate. Fourteen rounds take
    // 15 keys, and the sequence ends on an even one.
    k[2] = next256a<0x01>(k[0], k[1]);
    k[3] = next256b(k[1], k[2]);
    k[4] = next256a<0x02>(k[2], k[3]);
    k[5] = next256b(k[3], k[4]);
    k[6] = next256a<0x04>(k[4], k[5]);
    k[7] = next256b(k[5], k[6]);
    k[8] = next256a<0x08>(k[6], k[7]);
    k[9] = next256b(k[7], k[8]);
    k[10] = next256a<0x10>(k[8], k[9]);
    k[11] = next256b(k[9], k[10]);
    k[12] = next256a<0x20>(k[10], k[11]);
    k[13] = next256b(k[11], k[12]);
    k[14] = next256a<0x40>(k[12], k[13]);
    n = 15;
  } else {
    // Other key sizes leave RKe untouched, and false tells the caller that no schedule was made.
    return false;
  }
  // Back to the schedule's big-endian words.
  const __m128i sw = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int i = 0; i < n; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(RKe + 4 * i), _mm_shuffle_epi8(k[i], sw));
  // A 128-bit key fills words 0 to 43, and the zeros from 44 on keep remains of an earlier, longer
  // schedule from staying behind.
  for (int i = 4 * n; i < 60; ++i) RKe[i] = 0;
  wipeKeys(k);
  return true;
}

}  // namespace ciphra::detail

#else  // not x86-64: never selected, present so the library links

namespace ciphra::detail {
void aesniEncryptBlock(const RijndaelContext&, const uint8_t*, uint8_t*) noexcept {}
void aesniEcb(const RijndaelContext&, const uint8_t*, uint8_t*, std::size_t) noexcept {}
void aesniCtr(const RijndaelContext&, uint8_t*, const uint8_t*, uint8_t*, std::size_t) noexcept {}
void aesniGcm(const RijndaelContext&, const uint8_t*, uint8_t*, uint8_t*, const uint8_t*, uint8_t*, std::size_t,
              bool) noexcept {}
void clmulGhash(uint8_t*, const uint8_t*, const uint8_t*, std::size_t) noexcept {}
// Returning false reports that nothing was written to the schedule.
bool aesniKeyExpand(uint32_t*, const uint8_t*, int) noexcept { return false; }
}  // namespace ciphra::detail

#endif
