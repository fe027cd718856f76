// Conversions of StUint: big-endian bytes and decimal or hexadecimal text.
#pragma once

#include <algorithm>
#include <bit>
#include <type_traits>
#include <cstdint>
#include <string>

#include "bigword/bigword.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace bigword {

static_assert(std::endian::native == std::endian::little, "the memory form assumes little-endian words");
static_assert(sizeof(StUint<256>) == 32 && std::is_trivially_copyable_v<StUint<256>>);

// The value's bytes in memory: byte k holds bits 8k .. 8k+7.
template <std::size_t N>
uint8_t* memoryBytes(StUint<N>& x) noexcept {
  return reinterpret_cast<uint8_t*>(&x.data);
}
template <std::size_t N>
const uint8_t* memoryBytes(const StUint<N>& x) noexcept {
  return reinterpret_cast<const uint8_t*>(&x.data);
}

// Fills `out` from exactly N/8 big-endian bytes (asserted): the first byte is
// the most significant.
template <std::size_t N>
void initFromBytesBE(StUint<N>& out, toolbin::ByteView bytes) {
  TB_ASSERT(bytes.size() == N / 8, "the length equals the width in bytes");
  // The memory form is the number in little-endian order.
  for (std::size_t i = 0; i < N / 8; ++i) memoryBytes(out)[N / 8 - 1 - i] = bytes[i];
}

template <std::size_t N = 256>
StUint<N> readUintBE(toolbin::ByteView bytes) {
  StUint<N> v;
  initFromBytesBE(v, bytes);
  return v;
}

// Most significant byte first.
template <std::size_t N>
toolbin::ByteArray<N / 8> toByteArrayBE(const StUint<N>& x) {
  toolbin::ByteArray<N / 8> out{};
  const uint8_t* mem = memoryBytes(x);
  for (std::size_t i = 0; i < N / 8; ++i) out[N / 8 - 1 - i] = mem[i];
  return out;
}

// Digits in radix 10 or 16 (lower case), most significant first, no prefix;
// zero is "0". Other radixes 2..16 work the same way.
template <std::size_t N>
std::string toString(const StUint<N>& num, uint64_t radix = 10) {
  TB_ASSERT(radix >= 2 && radix <= 16);
  static constexpr char kDigits[] = "0123456789abcdef";
  const StUint<N> base = stuint<N>(radix);
  std::string text;
  StUint<N> v = num;
  do {
    const auto [q, r] = divmod(v, base);
    text.push_back(kDigits[truncate(r)]);
    v = q;
  } while (!isZero(v));
  std::reverse(text.begin(), text.end());
  return text;
}

template <std::size_t N>
std::string toHex(const StUint<N>& num) {
  return toString(num, 16);
}

}  // namespace bigword
