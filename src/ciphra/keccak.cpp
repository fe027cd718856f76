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

#define ROTL64(x, n) (((x) << (n)) | ((x) >> (64 - (n))))
// With Absorb, the first 17 lanes take the next input block on the way in.
#define LANE_LOAD(i) (load64le(st + 8 * (i)) ^ ((Absorb && (i) < 17) ? load64le(in + 8 * (i)) : 0))
#define LANE_STORE(i, v) store64le(st + 8 * (i), (v))

// Portable form: six lanes stay complemented through the rounds so that chi
// needs few NOT operations.
#define KECCAK_FUNCTION \
  template <bool Absorb> \
  inline __attribute__((always_inline)) void permuteLc(uint8_t* st, const uint8_t* in) noexcept
#include "ciphra/detail/keccak_f1600_lc.inc"
#undef KECCAK_FUNCTION

// For processors with BMI1/BMI2: and-not and non-destructive rotates make the
// complementing unnecessary.
#if defined(__x86_64__)
#define CIPHRA_BMI __attribute__((target("bmi,bmi2")))
#define KECCAK_FUNCTION \
  template <bool Absorb> \
  CIPHRA_BMI inline __attribute__((always_inline)) void permutePlain(uint8_t* st, const uint8_t* in) noexcept
#include "ciphra/detail/keccak_f1600_plain.inc"
#undef KECCAK_FUNCTION
#endif

#undef LANE_STORE
#undef LANE_LOAD
#undef ROTL64

void absorbBlocksLc(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept {
  for (; blocks > 0; --blocks, in += KeccakRate) permuteLc<true>(q, in);
}
void permuteOnceLc(uint8_t* q) noexcept { permuteLc<false>(q, nullptr); }

#if defined(__x86_64__)
CIPHRA_BMI void absorbBlocksBmi(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept {
  for (; blocks > 0; --blocks, in += KeccakRate) permutePlain<true>(q, in);
}
CIPHRA_BMI void permuteOnceBmi(uint8_t* q) noexcept { permutePlain<false>(q, nullptr); }
#else
void absorbBlocksBmi(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept { absorbBlocksLc(q, in, blocks); }
void permuteOnceBmi(uint8_t* q) noexcept { permuteOnceLc(q); }
#endif

inline void keccakF1600(uint8_t* q) noexcept {
  if (cpu::useBmi())
    permuteOnceBmi(q);
  else
    permuteOnceLc(q);
}

inline void absorbBlocks(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept {
  if (cpu::useBmi())
    absorbBlocksBmi(q, in, blocks);
  else
    absorbBlocksLc(q, in, blocks);
}

}  // namespace

void keccakTransform(uint8_t* q) noexcept { keccakF1600(q); }

void init(KeccakContext& ctx) noexcept {
  std::memset(ctx.q, 0, sizeof ctx.q);
  ctx.pt = 0;
}

void update(KeccakContext& ctx, const void* data, std::size_t size) noexcept {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::size_t pt = static_cast<std::size_t>(ctx.pt);
  if (pt != 0) {
    const std::size_t take = size < KeccakRate - pt ? size : KeccakRate - pt;
    for (std::size_t i = 0; i < take; ++i) ctx.q[pt + i] ^= p[i];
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
  for (std::size_t i = 0; i < size; ++i) ctx.q[pt + i] ^= p[i];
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
  if (cpu::useBmi()) {
    if (blocks > 0) absorbBlocksBmi(q, p, blocks);
    absorbBlocksBmi(q, last, 1);
  } else {
    if (blocks > 0) absorbBlocksLc(q, p, blocks);
    absorbBlocksLc(q, last, 1);
  }
  MDigest out;
  std::memcpy(out.data.data(), q, 32);
  toolbin::burnMem(q, sizeof q);
  toolbin::burnMem(last, sizeof last);
  return out;
}

}  // namespace detail

}  // namespace ciphra
