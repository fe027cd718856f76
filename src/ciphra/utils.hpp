// Memory wiping, constant-time comparison and the hex text forms used by the
// key parsers and printers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolbin/bytes.hpp"

namespace ciphra {

using toolbin::ByteArray;
using toolbin::Bytes;
using toolbin::ByteView;

// Zeroes `size` bytes at `p` so that the stores cannot be elided (a memset
// the compiler must assume is read afterwards). A null `p` is a no-op.
void burnMem(void* p, std::size_t size) noexcept;

template <class T>
inline void burnMem(T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "burnMem(T&) wipes plain values only");
  burnMem(static_cast<void*>(&value), sizeof value);
}

// True when the `n` bytes at `a` and `b` are equal; the running time depends
// only on `n`, never on where the buffers differ.
bool equalConstTime(const void* a, const void* b, std::size_t n) noexcept;
bool equalConstTime(ByteView a, ByteView b) noexcept;  // false for different lengths

// Keeps only the ASCII letters and digits of `s`.
std::string stripSpaces(std::string_view s);

// The bytes a hex text stands for, after an optional 0x / 0X prefix; nullopt
// for an odd-length text (prefix included) or a non-hex character.
std::optional<Bytes> fromHex(std::string_view a);

// Decodes the hex digits of `a` (after an optional prefix) into `result`,
// which must hold exactly half their number; false on a non-hex character.
bool hexToBytes(std::string_view a, std::span<uint8_t> result);

// Two hex digits of one byte, high nibble first.
std::string hexChar(uint8_t c, bool lowercase = false);
std::string toHex(ByteView bytes, bool lowercase = false);

}  // namespace ciphra
