/*
 * Wipes memory, compares buffers without an early exit, and converts between bytes and hex text.
 * Decoding comes in two layers: fromHex sizes a new buffer and hexToBytes fills a buffer of known
 * size, each skipping the prefix on its own. Malformed text is reported through the return value.
 */
#include "ciphra/utils.hpp"

#include <cstring>

namespace ciphra {

void burnMem(void* p, std::size_t size) noexcept {
  if (p == nullptr || size == 0) return;
  // memset plus a barrier that makes the compiler assume the zeroed memory is
  // read afterwards, so the stores cannot be dropped.
  toolbin::burnMem(p, size);
}

bool equalConstTime(const void* a, const void* b, std::size_t n) noexcept {
  // Volatile forces each byte to be read, so the loop cannot be cut short once a difference is
  // found.
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t acc = 0;
  for (std::size_t i = n; i > 0; --i) acc |= static_cast<uint8_t>(x[i - 1] ^ y[i - 1]);
  return acc == 0;
}

bool equalConstTime(ByteView a, ByteView b) noexcept {
  // Unequal lengths return at once; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return equalConstTime(a.data(), b.data(), a.size());
}

std::string stripSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(ch);
  }
  return out;
}

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int nibble(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string_view skipPrefix(std::string_view a) noexcept {
  if (a.size() >= 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) a.remove_prefix(2);
  return a;
}

}  // namespace

bool hexToBytes(std::string_view a, std::span<uint8_t> result) {
  a = skipPrefix(a);
  // The length must match exactly. After this check, a bad digit stops the loop with the earlier
  // bytes of result already overwritten.
  if (a.size() != result.size() * 2) return false;
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int hi = nibble(a[2 * i]);
    const int lo = nibble(a[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Bytes> fromHex(std::string_view a) {
  if (a.empty()) return Bytes{};
  // The prefix is two characters long, so it does not affect parity. "0x" alone gives an empty
  // result, and "0x1" gives nullopt.
  if (a.size() % 2 != 0) return std::nullopt;
  Bytes out(skipPrefix(a).size() / 2);
  // Passes the original text, since hexToBytes removes the prefix itself; passing stripped text
  // would let a second prefix through.
  if (!hexToBytes(a, out)) return std::nullopt;
  return out;
}

std::string hexChar(uint8_t c, bool lowercase) {
  const char* digits = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  return std::string{digits[c >> 4], digits[c & 15]};
}

std::string toHex(ByteView bytes, bool lowercase) {
  const char* digits = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace ciphra
