// Keccak-256 (the pre-standard Keccak with 0x01 padding, as Ethereum uses it;
// not SHA3-256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ciphra/hash.hpp"
#include "toolbin/bytes.hpp"

namespace ciphra {

inline constexpr std::size_t KeccakRate = 136;

// Byte i of `q` is byte i % 8 of lane i / 8 (little-endian lanes). A plain
// value: copying a context forks the running hash.
struct KeccakContext {
  alignas(8) uint8_t q[200];
  int64_t pt;
};

void init(KeccakContext& ctx) noexcept;
void update(KeccakContext& ctx, const void* data, std::size_t size) noexcept;
void update(KeccakContext& ctx, toolbin::ByteView data) noexcept;
void update(KeccakContext& ctx, std::string_view text) noexcept;
// Pads and permutes; the context is consumed. To take an intermediate digest,
// finish a copy.
MDigest finish(KeccakContext& ctx) noexcept;
void clear(KeccakContext& ctx) noexcept;

// Four digests at once: out[k] is the digest of what `prefix` absorbed
// followed by the `tailSize` bytes at tails[k]; `prefix` is left as it was. The
// four permutations run side by side in AVX2 lanes where the processor has
// them (independent trials such as proof-of-work nonces).
void finishFour(const KeccakContext& prefix, const uint8_t* const tails[4], std::size_t tailSize,
                MDigest out[4]) noexcept;

// The digest of what `ctx` has absorbed so far (as finishing a copy would
// give it), then `ctx` absorbs `data`. When the data fills the current block,
// the digest's permutation and the absorbing one run side by side in vector
// lanes where the processor has them.
MDigest digestThenUpdate(KeccakContext& ctx, const void* data, std::size_t size) noexcept;

// The Keccak-f[1600] permutation over the context's 200-byte state.
void keccakTransform(uint8_t* q) noexcept;
inline void keccakTransform(KeccakContext& ctx) noexcept { keccakTransform(ctx.q); }

namespace detail {
// Same result as init, update, finish and clear on a fresh context.
MDigest keccak256OneShot(const void* data, std::size_t size) noexcept;
}  // namespace detail

}  // namespace ciphra
