// Byte-order helpers for fixed-width words.
#pragma once

#include <cstdint>

#include "toolbin/bytes.hpp"

namespace toolbin {

constexpr uint64_t swapBytes(uint64_t x) noexcept { return __builtin_bswap64(x); }
constexpr uint32_t swapBytes(uint32_t x) noexcept { return __builtin_bswap32(x); }

// Most significant byte first.
constexpr ByteArray<8> toBytesBE(uint64_t x) noexcept {
  ByteArray<8> out{};
  for (int j = 7; j >= 0; --j, x >>= 8) out[static_cast<std::size_t>(j)] = static_cast<uint8_t>(x);
  return out;
}

// Least significant byte first.
constexpr ByteArray<4> toBytesLE(uint32_t x) noexcept {
  ByteArray<4> out{};
  for (std::size_t j = 0; j < 4; ++j, x >>= 8) out[j] = static_cast<uint8_t>(x);
  return out;
}

// The first byte is the least significant.
constexpr uint32_t fromBytesLE(const ByteArray<4>& b) noexcept {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The first byte is the most significant.
constexpr uint64_t fromBytesBE(const ByteArray<8>& b) noexcept {
  uint64_t x = 0;
  for (uint8_t v : b) x = x << 8 | v;
  return x;
}

}  // namespace toolbin
