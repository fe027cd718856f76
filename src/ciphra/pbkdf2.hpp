// PBKDF2 over HMAC-SHA256 (RFC 8018).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ciphra/hmac.hpp"

namespace ciphra {

// Fills `output` (at most 2^32 - 1 bytes of it) with PBKDF2-HMAC-SHA256 of
// `password` and `salt` over `c` iterations (0 acts as 1), using `ctx` as
// work space, which is wiped on return. Returns the number of bytes written.
int64_t pbkdf2(HMAC& ctx, std::string_view password, std::string_view salt, uint64_t c,
               std::span<uint8_t> output) noexcept;

}  // namespace ciphra
