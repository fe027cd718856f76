#include "ciphra/keccak.hpp"

#include <bit>
#include <cstring>

#include "ciphra/cpu.hpp"
#include "ciphra/utils.hpp"

namespace ciphra {

namespace {

inline uint64_t load64le(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64le(uint8_t* p, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

constexpr uint64_t kRoundConstants[24] = {
#include "ciphra/detail/keccak_round_constants.inc"
};

#define ROTL64(x, n) (((x) << (n)) | ((x) >> (64 - (n))))
#define LANE_LOAD(i) load64le(st + 8 * (i))
#define LANE_STORE(i, v) store64le(st + 8 * (i), (v))
#define KECCAK_RC kRoundConstants
#define KECCAK_LANE uint64_t

// Portable form: six lanes stay complemented through the rounds so that chi
// needs few NOT operations.
#define KECCAK_FUNCTION __attribute__((noinline)) void permuteLc(uint8_t* st) noexcept
#include "ciphra/detail/keccak_f1600_lc.inc"
#undef KECCAK_FUNCTION

// For processors with BMI1/BMI2: and-not and non-destructive rotates make the
// complementing unnecessary.
#if defined(__x86_64__)
#define CIPHRA_BMI __attribute__((target("bmi,bmi2")))
#define KECCAK_FUNCTION CIPHRA_BMI __attribute__((noinline)) void permuteBmi(uint8_t* st) noexcept
#include "ciphra/detail/keccak_f1600_plain.inc"
#undef KECCAK_FUNCTION
// Runs of whole blocks keep the lanes in the function from block to block
// instead of storing and reloading them around every permutation.
#define INPUT_LOAD(i) load64le(in + 8 * (i))
#define KECCAK_FUNCTION \
  CIPHRA_BMI __attribute__((noinline)) void absorbBmi(uint8_t* st, const uint8_t* in, std::size_t blocks) noexcept
#include "ciphra/detail/keccak_f1600_plain_absorb.inc"
#undef KECCAK_FUNCTION
#else
void permuteBmi(uint8_t* st) noexcept { permuteLc(st); }
#endif

#undef KECCAK_LANE
#undef LANE_STORE
#undef LANE_LOAD

// Four states side by side: lane i of state k is st[i][k], so one 256-bit
// vector holds lane i of all four and every operation of a round acts on the
// four states at once.
using FourLanes = uint64_t[4];

#if defined(__x86_64__)
typedef uint64_t LaneVector __attribute__((vector_size(32)));
#define CIPHRA_AVX2 __attribute__((target("avx2")))
#define CIPHRA_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))

#define loadLanes(p) (*reinterpret_cast<const LaneVector*>(p))
#define storeLanes(p, v) (*reinterpret_cast<LaneVector*>(p) = (v))

#define KECCAK_LANE LaneVector
#define LANE_LOAD(i) loadLanes(st[i])
#define LANE_STORE(i, v) storeLanes(st[i], (v))
#define KECCAK_FUNCTION CIPHRA_AVX2 __attribute__((noinline)) void permuteFourAvx2(FourLanes* st) noexcept
#include "ciphra/detail/keccak_f1600_plain.inc"
#undef KECCAK_FUNCTION
// The same code where AVX-512VL is there: rotates and three-input logic
// become single instructions on the same 256-bit vectors.
#define KECCAK_FUNCTION CIPHRA_AVX512VL __attribute__((noinline)) void permuteFourAvx512(FourLanes* st) noexcept
#include "ciphra/detail/keccak_f1600_plain.inc"
#undef KECCAK_FUNCTION
#undef LANE_STORE
#undef LANE_LOAD
#undef KECCAK_LANE

// One state in the low half of 128-bit vectors, for processors with
// AVX-512VL: the 32 vector registers hold all 25 lanes with no spills, and
// three-input logic and rotates take theta and chi in about a third fewer
// instructions than the BMI form. The high halves are scratch.
typedef uint64_t LanePair __attribute__((vector_size(16)));
#define KECCAK_LANE LanePair
#define LANE_LOAD(i) LanePair{load64le(st + 8 * (i)), 0}
#define LANE_STORE(i, v) store64le(st + 8 * (i), (v)[0])
#define KECCAK_FUNCTION CIPHRA_AVX512VL __attribute__((noinline)) void permuteAvx512(uint8_t* st) noexcept
#include "ciphra/detail/keccak_f1600_plain.inc"
#undef KECCAK_FUNCTION
#define KECCAK_FUNCTION                                                                             \
  CIPHRA_AVX512VL __attribute__((noinline)) void absorbAvx512(uint8_t* st, const uint8_t* in, \
                                                              std::size_t blocks) noexcept
#include "ciphra/detail/keccak_f1600_plain_absorb.inc"
#undef KECCAK_FUNCTION
#undef INPUT_LOAD
#undef LANE_STORE
#undef LANE_LOAD
#undef KECCAK_LANE
#else
void permuteAvx512(uint8_t* st) noexcept { permuteLc(st); }
#endif

#undef KECCAK_RC
#undef ROTL64

// Byte j of state k in the side-by-side layout (lanes are little-endian; the
// layout is only used on x86-64).
inline uint8_t& byteOf(FourLanes* st, std::size_t k, std::size_t j) noexcept {
  return reinterpret_cast<uint8_t*>(&st[j / 8][k])[j % 8];
}

// The single-state form the processor supports best, chosen once per call or
// per run of blocks. Each form is one short loop, which stays in the
// processor's cache of decoded instructions where 24 written-out rounds do not.
using Permutation = void (*)(uint8_t*) noexcept;

inline Permutation singlePermutation() noexcept {
  if (cpu::useAvx512Vl()) return permuteAvx512;
  return cpu::useBmi() ? permuteBmi : permuteLc;
}

inline void keccakF1600(uint8_t* q) noexcept { singlePermutation()(q); }

// XOR is bytewise, so eight bytes at any offset of the state go as one word.
inline void xorBytes(uint8_t* q, const uint8_t* p, std::size_t n) noexcept {
  for (; n >= 8; n -= 8, q += 8, p += 8) {
    uint64_t a, b;
    std::memcpy(&a, q, 8);
    std::memcpy(&b, p, 8);
    a ^= b;
    std::memcpy(q, &a, 8);
  }
  for (; n > 0; --n) *q++ ^= *p++;
}

inline void xorBlock(uint8_t* q, const uint8_t* in) noexcept {
  for (std::size_t i = 0; i < KeccakRate; i += 8) store64le(q + i, load64le(q + i) ^ load64le(in + i));
}

inline void absorbBlocks(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept {
#if defined(__x86_64__)
  if (cpu::useAvx512Vl()) {
    absorbAvx512(q, in, blocks);
    return;
  }
  if (cpu::useBmi()) {
    absorbBmi(q, in, blocks);
    return;
  }
#endif
  for (; blocks > 0; --blocks, in += KeccakRate) {
    xorBlock(q, in);
    permuteLc(q);
  }
}

}  // namespace

void keccakTransform(uint8_t* q) noexcept { keccakF1600(q); }

void finishFour(const KeccakContext& prefix, const uint8_t* const tails[4], std::size_t tailSize,
                MDigest out[4]) noexcept {
#if defined(__x86_64__)
  if (cpu::useAvx2()) {
    const auto permuteFour = cpu::useAvx512Vl() ? permuteFourAvx512 : permuteFourAvx2;
    alignas(32) FourLanes st[25];
    for (std::size_t i = 0; i < 25; ++i)
      for (std::size_t k = 0; k < 4; ++k) st[i][k] = load64le(prefix.q + 8 * i);
    std::size_t pt = static_cast<std::size_t>(prefix.pt);
    for (std::size_t done = 0; done < tailSize;) {
      const std::size_t take = tailSize - done < KeccakRate - pt ? tailSize - done : KeccakRate - pt;
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < take; ++j) byteOf(st, k, pt + j) ^= tails[k][done + j];
      done += take;
      pt += take;
      if (pt == KeccakRate) {
        permuteFour(st);
        pt = 0;
      }
    }
    for (std::size_t k = 0; k < 4; ++k) {
      byteOf(st, k, pt) ^= 0x01;
      byteOf(st, k, KeccakRate - 1) ^= 0x80;
    }
    permuteFour(st);
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < 4; ++i) store64le(out[k].data.data() + 8 * i, st[i][k]);
    burnMem(st, sizeof st);
    return;
  }
#endif
  for (std::size_t k = 0; k < 4; ++k) {
    KeccakContext c = prefix;
    update(c, tails[k], tailSize);
    out[k] = finish(c);
    clear(c);
  }
}

MDigest digestThenUpdate(KeccakContext& ctx, const void* data, std::size_t size) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const std::size_t pt = static_cast<std::size_t>(ctx.pt);
#if defined(__x86_64__)
  if (size >= KeccakRate - pt && cpu::useAvx2()) {
    // State 0 is the padded copy, state 1 the context with its block filled;
    // states 2 and 3 ride along unused.
    const auto permuteFour = cpu::useAvx512Vl() ? permuteFourAvx512 : permuteFourAvx2;
    const std::size_t take = KeccakRate - pt;
    alignas(32) FourLanes st[25];
    for (std::size_t i = 0; i < 25; ++i) {
      st[i][0] = load64le(ctx.q + 8 * i);
      st[i][2] = st[i][3] = 0;
    }
    // The block is filled in place, eight bytes to a word; the context takes
    // state 1's permuted lanes below.
    xorBytes(ctx.q + pt, p, take);
    for (std::size_t i = 0; i < 25; ++i) st[i][1] = load64le(ctx.q + 8 * i);
    byteOf(st, 0, pt) ^= 0x01;
    byteOf(st, 0, KeccakRate - 1) ^= 0x80;
    permuteFour(st);
    MDigest out;
    for (std::size_t i = 0; i < 4; ++i) store64le(out.data.data() + 8 * i, st[i][0]);
    for (std::size_t i = 0; i < 25; ++i) store64le(ctx.q + 8 * i, st[i][1]);
    ctx.pt = 0;
    burnMem(st, sizeof st);
    update(ctx, p + take, size - take);
    return out;
  }
#endif
  KeccakContext copy = ctx;
  const MDigest out = finish(copy);
  clear(copy);
  update(ctx, p, size);
  return out;
}

void init(KeccakContext& ctx) noexcept {
  std::memset(ctx.q, 0, sizeof ctx.q);
  ctx.pt = 0;
}

void update(KeccakContext& ctx, const void* data, std::size_t size) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::size_t pt = static_cast<std::size_t>(ctx.pt);
  if (pt != 0) {
    const std::size_t take = size < KeccakRate - pt ? size : KeccakRate - pt;
    xorBytes(ctx.q + pt, p, take);
    pt += take;
    p += take;
    size -= take;
    if (pt == KeccakRate) {
      keccakF1600(ctx.q);
      pt = 0;
    }
  }
  if (size >= KeccakRate) {
    const std::size_t blocks = size / KeccakRate;
    absorbBlocks(ctx.q, p, blocks);
    p += blocks * KeccakRate;
    size -= blocks * KeccakRate;
  }
  xorBytes(ctx.q + pt, p, size);
  ctx.pt = static_cast<int64_t>(pt + size);
}

void update(KeccakContext& ctx, toolbin::ByteView data) noexcept { update(ctx, data.data(), data.size()); }
void update(KeccakContext& ctx, std::string_view text) noexcept { update(ctx, text.data(), text.size()); }

MDigest finish(KeccakContext& ctx) noexcept {
  ctx.q[ctx.pt] ^= 0x01;
  ctx.q[KeccakRate - 1] ^= 0x80;
  keccakF1600(ctx.q);
  MDigest out;
  std::memcpy(out.data.data(), ctx.q, 32);
  return out;
}

void clear(KeccakContext& ctx) noexcept { burnMem(&ctx, sizeof ctx); }

namespace detail {

// The whole cycle in one pass: full blocks straight from the input, then the
// padded last block absorbed like any other, with one dispatch decision.
MDigest keccak256OneShot(const void* data, std::size_t size) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  alignas(8) uint8_t q[200] = {};
  alignas(8) uint8_t last[KeccakRate] = {};
  const std::size_t blocks = size / KeccakRate;
  const std::size_t rest = size - blocks * KeccakRate;
  if (rest > 0) std::memcpy(last, p + blocks * KeccakRate, rest);
  last[rest] ^= 0x01;
  last[KeccakRate - 1] ^= 0x80;
  if (blocks > 0) absorbBlocks(q, p, blocks);
  absorbBlocks(q, last, 1);
  MDigest out;
  std::memcpy(out.data.data(), q, 32);
  toolbin::burnMem(q, sizeof q);
  toolbin::burnMem(last, sizeof last);
  return out;
}

}  // namespace detail

}  // namespace ciphra
