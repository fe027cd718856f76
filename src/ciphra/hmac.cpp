/*
 * Keying absorbs one 64-byte pad block into each of two SHA-256 contexts; message bytes then reach
 * only the inner one, and finishing feeds its digest to the outer. A finished context needs init
 * again before reuse.
 */
#include "ciphra/hmac.hpp"

#include <cstring>

#include "ciphra/utils.hpp"

namespace ciphra {

void init(HMAC& ctx, const void* key, std::size_t size) noexcept {
  uint8_t block[64] = {};
  // A 65-byte key is replaced by its 32-byte digest, a 64-byte key is used whole, and the rest of
  // the block stays zero.
  if (size > 64) {
    init(ctx.mdctx);
    update(ctx.mdctx, key, size);
    MDigest d = finish(ctx.mdctx);
    std::memcpy(block, d.data.data(), 32);
    burnMem(d);
  } else if (size > 0) {
    std::memcpy(block, key, size);
  }
  for (int i = 0; i < 64; ++i) {
    ctx.ipad[i] = block[i] ^ 0x36;
    ctx.opad[i] = block[i] ^ 0x5c;
  }
  burnMem(block, sizeof block);
  // Restarts the inner context, which hashing a long key has already consumed.
  init(ctx.mdctx);
  update(ctx.mdctx, ctx.ipad, 64);
  init(ctx.opadctx);
  update(ctx.opadctx, ctx.opad, 64);
}

void init(HMAC& ctx, toolbin::ByteView key) noexcept { init(ctx, key.data(), key.size()); }
void init(HMAC& ctx, std::string_view key) noexcept { init(ctx, key.data(), key.size()); }

void update(HMAC& ctx, const void* data, std::size_t size) noexcept { update(ctx.mdctx, data, size); }
void update(HMAC& ctx, toolbin::ByteView data) noexcept { update(ctx.mdctx, data.data(), data.size()); }
void update(HMAC& ctx, std::string_view data) noexcept { update(ctx.mdctx, data.data(), data.size()); }

MDigest finish(HMAC& ctx) noexcept {
  MDigest inner = finish(ctx.mdctx);
  update(ctx.opadctx, inner.data.data(), inner.data.size());
  burnMem(inner);
  return finish(ctx.opadctx);
}

void clear(HMAC& ctx) noexcept { burnMem(&ctx, sizeof ctx); }

}  // namespace ciphra
