#include "ciphra/pbkdf2.hpp"

#include <cstring>

#include "ciphra/utils.hpp"

namespace ciphra {

namespace {

inline void store32be(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One HMAC over a 32-byte message, from the keyed inner and outer states:
// each side is exactly one compression of a block padded in advance.
struct FixedHmac {
  uint32_t inner[8];
  uint32_t outer[8];
  alignas(16) uint8_t block[64];  // message (32 bytes) | 0x80 | zeros | length 768 bits

  void run(const uint8_t msg[32], uint8_t out[32]) noexcept {
    uint32_t s[8];
    std::memcpy(block, msg, 32);
    std::memcpy(s, inner, sizeof s);
    detail::sha256Blocks(s, block, 1);
    for (int k = 0; k < 8; ++k) store32be(block + 4 * k, s[k]);
    std::memcpy(s, outer, sizeof s);
    detail::sha256Blocks(s, block, 1);
    for (int k = 0; k < 8; ++k) store32be(out + 4 * k, s[k]);
    toolbin::burnMem(s, sizeof s);
  }
};

}  // namespace

int64_t pbkdf2(HMAC& ctx, std::string_view password, std::string_view salt, uint64_t c,
               std::span<uint8_t> output) noexcept {
  const uint64_t glength = output.size() < 0xffffffffULL ? output.size() : 0xffffffffULL;
  if (glength == 0) {
    clear(ctx);
    return 0;
  }
  // Key once; every iteration restarts from copies of the keyed states. The
  // keyed states have absorbed exactly one block each, so their chaining
  // values are all that the fixed-size evaluations need.
  init(ctx, password);
  FixedHmac fx;
  std::memcpy(fx.inner, ctx.mdctx.state, sizeof fx.inner);
  std::memcpy(fx.outer, ctx.opadctx.state, sizeof fx.outer);
  std::memset(fx.block, 0, sizeof fx.block);
  fx.block[32] = 0x80;
  fx.block[62] = 0x03;  // (64 + 32) * 8 = 768 = 0x300 bits
  fx.block[63] = 0x00;

  uint8_t u[32], t[32];
  uint64_t offset = 0;
  for (uint32_t i = 1; offset < glength; ++i) {
    HMAC first = ctx;
    uint8_t counter[4];
    store32be(counter, i);
    update(first, salt);
    update(first, counter, 4);
    MDigest u1 = finish(first);
    clear(first);
    std::memcpy(u, u1.data.data(), 32);
    std::memcpy(t, u, 32);
    burnMem(u1);
    for (uint64_t j = 2; j <= c; ++j) {
      fx.run(u, u);
      for (int k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    const uint64_t n = glength - offset < 32 ? glength - offset : 32;
    std::memcpy(output.data() + offset, t, n);
    offset += n;
  }
  burnMem(u, sizeof u);
  burnMem(t, sizeof t);
  burnMem(&fx, sizeof fx);
  clear(ctx);
  return static_cast<int64_t>(offset);
}

}  // namespace ciphra
