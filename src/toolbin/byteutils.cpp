/*
 * Converts between bytes and hex text. Both decoders first skip an optional prefix, then combine
 * two digits per byte through the digit reader, whose ValueError passes straight to the caller.
 * Broken length or index contracts raise an AssertionDefect instead.
 */
#include "toolbin/byteutils.hpp"

namespace toolbin {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// No digits are lost by skipping the prefix, since 'x' is not a hex digit.
std::size_t prefixLen(std::string_view s) {
  return (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
}

}  // namespace

std::string toHexAux(ByteView ba) {
  std::string out(ba.size() * 2, '\0');
  for (std::size_t i = 0; i < ba.size(); ++i) {
    out[2 * i] = kDigits[ba[i] >> 4];
    out[2 * i + 1] = kDigits[ba[i] & 0x0F];
  }
  return out;
}

uint8_t readHexChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  std::string msg(1, c);
  msg += "is not a hexademical character";
  throw ValueError(std::move(msg));
}

void hexToByteArray(std::string_view hexStr, std::span<uint8_t> output, int64_t fromIdx,
                    int64_t toIdx) {
  const std::size_t sIdx = prefixLen(hexStr);
  const auto outLen = static_cast<int64_t>(output.size());
  // An empty output fails here, because no fromIdx can be both non-negative and below zero length.
  TB_ASSERT(0 <= fromIdx && fromIdx <= toIdx && fromIdx < outLen && toIdx < outLen);
  const int64_t sz = toIdx - fromIdx + 1;
  TB_ASSERT(static_cast<int64_t>(hexStr.size() - sIdx) >= 2 * sz);
  // Digits are taken at the positions they would have if the text covered the
  // whole array; the text must then reach the last digit that is read.
  TB_ASSERT(static_cast<int64_t>(hexStr.size() - sIdx) >= 2 * (toIdx + 1),
            "text ends before the digits of the decoded positions");
  // With "0xaabbcc" and positions 1..2, reading starts at text index 4 and yields bb, cc. A bad
  // digit throws midway, leaving the bytes already decoded in output.
  for (int64_t i = fromIdx; i <= toIdx; ++i) {
    const std::size_t at = sIdx + 2 * static_cast<std::size_t>(i);
    const uint8_t hi = readHexChar(hexStr[at]);
    const uint8_t lo = readHexChar(hexStr[at + 1]);
    output[static_cast<std::size_t>(i)] = static_cast<uint8_t>(hi * 16 + lo);
  }
}

Bytes hexToSeqByte(std::string_view hexStr) {
  // The prefix is two characters long, so the parity is the same with or without it; "0x" alone
  // decodes to no bytes.
  TB_ASSERT(hexStr.size() % 2 == 0);
  const std::size_t sIdx = prefixLen(hexStr);
  const std::size_t n = (hexStr.size() - sIdx) / 2;
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t hi = readHexChar(hexStr[sIdx + 2 * i]);
    const uint8_t lo = readHexChar(hexStr[sIdx + 2 * i + 1]);
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace toolbin
