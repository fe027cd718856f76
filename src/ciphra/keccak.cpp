#include "ciphra/keccak.hpp"

#include <bit>
#include <cstring>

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
#define LANE_LOAD(i) load64le(st + 8 * (i))
#define LANE_STORE(i, v) store64le(st + 8 * (i), (v))
#include "ciphra/detail/keccak_f1600.inc"
#undef LANE_STORE
#undef LANE_LOAD
#undef ROTL64

// XORs one full rate block into the state, lane by lane, and permutes.
inline void absorbBlock(uint8_t* q, const uint8_t* in) noexcept {
  for (int i = 0; i < 17; ++i) store64le(q + 8 * i, load64le(q + 8 * i) ^ load64le(in + 8 * i));
  keccakF1600(q);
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
  while (size >= KeccakRate) {
    absorbBlock(ctx.q, p);
    p += KeccakRate;
    size -= KeccakRate;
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

}  // namespace ciphra
