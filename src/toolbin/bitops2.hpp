// Word-level bit operations.
#pragma once

#include <array>
#include <cstdint>

namespace toolbin {

namespace detail {

constexpr uint64_t kLog2Magic = 0x03F6EAF2CD271461ULL;

// Entry ((2^(k+1) - 1) * magic) >> 58 holds k; the 64 indexes are distinct.
constexpr std::array<uint8_t, 64> makeLog2Table() {
  std::array<uint8_t, 64> t{};
  for (int k = 0; k < 64; ++k) {
    const uint64_t ones = k == 63 ? ~0ULL : (1ULL << (k + 1)) - 1;
    t[static_cast<std::size_t>((ones * kLog2Magic) >> 58)] = static_cast<uint8_t>(k);
  }
  return t;
}

inline constexpr std::array<uint8_t, 64> kLog2Table = makeLog2Table();

}  // namespace detail

// floor(log2(x)) for x != 0, by smearing the top bit down and one table
// lookup; 0 gives 0 (callers never ask).
constexpr int64_t log2trunc(uint64_t x) noexcept {
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return detail::kLog2Table[static_cast<std::size_t>((x * detail::kLog2Magic) >> 58)];
}

}  // namespace toolbin
