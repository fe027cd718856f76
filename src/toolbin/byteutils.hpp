// Hex text of byte arrays: lower-case printing without prefix, and parsing
// that accepts an optional "0x"/"0X" prefix and digits of either case.
//
// Callers validate outside text (prefix, even length, exact size) before
// decoding; the assertions here guard that contract. A non-hex digit is
// reported as a recoverable ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace toolbin {

// Two lower-case digits per byte, high nibble first; no prefix.
std::string toHexAux(ByteView ba);
// The same text; the name other modules use.
inline std::string toHex(ByteView ba) { return toHexAux(ba); }

// Value 0..15 of one hex digit; ValueError "<c>is not a hexademical character" otherwise.
uint8_t readHexChar(char c);

// Decodes the digits for output positions fromIdx..toIdx (inclusive). The
// digits of position i stand at text positions 2i and 2i+1 after the prefix.
// Asserts that the positions lie in `output` and that the text holds at
// least 2 * (toIdx - fromIdx + 1) digits after the prefix.
void hexToByteArray(std::string_view hexStr, std::span<uint8_t> output, int64_t fromIdx,
                    int64_t toIdx);

// Decodes a whole N-byte array; digits after the first 2N are ignored.
template <std::size_t N>
ByteArray<N> hexToByteArray(std::string_view hexStr) {
  ByteArray<N> out{};
  hexToByteArray(hexStr, std::span<uint8_t>(out), 0, static_cast<int64_t>(N) - 1);
  return out;
}

// Decodes every digit of the text; asserts that its length (prefix included) is even.
Bytes hexToSeqByte(std::string_view hexStr);

}  // namespace toolbin
