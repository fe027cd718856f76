// HMAC-SHA256 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ciphra/hash.hpp"
#include "ciphra/sha2.hpp"

namespace ciphra {

// Caller-owned state; wipe it with clear() when done.
struct HMAC {
  Sha2Context mdctx;    // inner hash, fed with ipad
  Sha2Context opadctx;  // outer hash, fed with opad
  uint8_t ipad[64];
  uint8_t opad[64];
};

void init(HMAC& ctx, const void* key, std::size_t size) noexcept;
void init(HMAC& ctx, toolbin::ByteView key) noexcept;
void init(HMAC& ctx, std::string_view key) noexcept;
void update(HMAC& ctx, const void* data, std::size_t size) noexcept;
void update(HMAC& ctx, toolbin::ByteView data) noexcept;
void update(HMAC& ctx, std::string_view data) noexcept;
MDigest finish(HMAC& ctx) noexcept;  // consumes both inner contexts
void clear(HMAC& ctx) noexcept;

}  // namespace ciphra
