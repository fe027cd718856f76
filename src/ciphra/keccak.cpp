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
#else
void permuteBmi(uint8_t* st) noexcept { permuteLc(st); }
#endif

#undef KECCAK_RC
#undef LANE_STORE
#undef LANE_LOAD
#undef ROTL64

// One copy of the permutation serves every path: a short loop stays in the
// processor's cache of decoded instructions, where 24 written-out rounds do not.
inline void keccakF1600(uint8_t* q) noexcept {
  if (cpu::useBmi())
    permuteBmi(q);
  else
    permuteLc(q);
}

inline void xorBlock(uint8_t* q, const uint8_t* in) noexcept {
  for (std::size_t i = 0; i < KeccakRate; i += 8) store64le(q + i, load64le(q + i) ^ load64le(in + i));
}

inline void absorbBlocks(uint8_t* q, const uint8_t* in, std::size_t blocks) noexcept {
  const bool bmi = cpu::useBmi();
  for (; blocks > 0; --blocks, in += KeccakRate) {
    xorBlock(q, in);
    if (bmi)
      permuteBmi(q);
    else
      permuteLc(q);
  }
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
