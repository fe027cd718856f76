// SHA-256 (FIPS 180-4). The compression uses the processor's SHA instructions
// when present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ciphra/hash.hpp"
#include "toolbin/bytes.hpp"

namespace ciphra {

// A plain value: copying a context forks the running hash.
struct Sha2Context {
  uint32_t count[2];  // bytes absorbed: [0] low word, [1] high word
  uint32_t state[8];
  alignas(16) uint8_t buffer[64];
};

void init(Sha2Context& ctx) noexcept;
void update(Sha2Context& ctx, const void* data, std::size_t size) noexcept;
void update(Sha2Context& ctx, toolbin::ByteView data) noexcept;
void update(Sha2Context& ctx, std::string_view text) noexcept;
MDigest finish(Sha2Context& ctx) noexcept;  // consumes the context
void clear(Sha2Context& ctx) noexcept;

// Compresses one 64-byte block into the eight state words.
void sha256Transform(uint32_t state[8], const uint8_t block[64]) noexcept;

namespace detail {
// `blocks` consecutive 64-byte blocks; the portable and the SHA-NI forms.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept;
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept;
void sha256Blocks(uint32_t state[8], const uint8_t* data, std::size_t blocks) noexcept;
}  // namespace detail

}  // namespace ciphra
