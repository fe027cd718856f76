/*
 * Both hash kinds route their view and text overloads into the pointer-and-size form, which
 * returns a 32-byte digest; Keccak runs as a single-pass routine, SHA-256 through a local context
 * wiped before returning.
 */
#include "ciphra/hash.hpp"

#include "ciphra/keccak.hpp"
#include "ciphra/sha2.hpp"
#include "ciphra/utils.hpp"

namespace ciphra {

bool operator==(const MDigest& a, const MDigest& b) noexcept {
  return equalConstTime(a.data.data(), b.data.data(), a.data.size());
}

MDigest keccak256::digest(const void* data, std::size_t size) noexcept {
  return detail::keccak256OneShot(data, size);
}
MDigest keccak256::digest(toolbin::ByteView data) noexcept { return digest(data.data(), data.size()); }
MDigest keccak256::digest(std::string_view text) noexcept { return digest(text.data(), text.size()); }

MDigest sha256::digest(const void* data, std::size_t size) noexcept {
  Sha2Context ctx;
  init(ctx);
  // Empty input, whose pointer may be null, skips the update, leaving only padding to be hashed.
  if (size > 0) update(ctx, data, size);
  const MDigest out = finish(ctx);
  clear(ctx);
  return out;
}
MDigest sha256::digest(toolbin::ByteView data) noexcept { return digest(data.data(), data.size()); }
MDigest sha256::digest(std::string_view text) noexcept { return digest(text.data(), text.size()); }

}  // namespace ciphra
