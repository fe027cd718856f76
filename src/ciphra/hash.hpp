// The 32-byte digest type and the one-shot Keccak-256 and SHA-256 digests.
#pragma once

#include <cstdint>
#include <string_view>

#include "scrivel/value_text.hpp"
#include "toolbin/bytes.hpp"

namespace ciphra {

struct MDigest {
  toolbin::ByteArray<32> data{};
};

// Constant time: visits all 32 bytes whatever they hold.
bool operator==(const MDigest& a, const MDigest& b) noexcept;

// Log text: the record form of `data`, its bytes in decimal.
inline void formatLogValue(std::string& out, const MDigest& d) {
  scrivel::appendRecord(out, scrivel::field("data", d.data));
}

// Hash kinds; `keccak256::digest(data)` / `sha256::digest(data)` run a fresh
// context over `data` and wipe it before returning.
struct keccak256 {
  static MDigest digest(toolbin::ByteView data) noexcept;
  static MDigest digest(const void* data, std::size_t size) noexcept;
  static MDigest digest(std::string_view text) noexcept;
};

struct sha256 {
  static MDigest digest(toolbin::ByteView data) noexcept;
  static MDigest digest(const void* data, std::size_t size) noexcept;
  static MDigest digest(std::string_view text) noexcept;
};

}  // namespace ciphra
