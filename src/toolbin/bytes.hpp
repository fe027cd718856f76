// The byte types every layer shares, and the wipe used for secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace toolbin {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
template <std::size_t N>
using ByteArray = std::array<uint8_t, N>;

// Overwrites memory with zeros in a way the optimiser cannot drop, for buffers
// that held keys, shared secrets or key-derivation output.
inline void burnMem(void* p, std::size_t n) noexcept {
  if (n == 0) return;
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

template <class T>
inline void burnMem(T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "burnMem(T&) wipes plain values only");
  ::toolbin::burnMem(&value, sizeof value);
}

inline void burnMem(Bytes& bytes) noexcept { ::toolbin::burnMem(bytes.data(), bytes.size()); }

}  // namespace toolbin
