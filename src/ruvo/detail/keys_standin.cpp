// TEMPORARY: stands in for the key layer until it lands; removed then.
#include "ruvo/detail/keys_standin.hpp"

#include <secp256k1.h>
#include <sys/random.h>

namespace ruvo::standin {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
const secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}
}  // namespace

// Drops separators, strips one optional prefix, then decodes hex pairs. Text of odd length or
// under 64 digits throws before any byte is decoded.
PrivateKey initPrivateKey(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Letters beyond f are kept on purpose, so hexVal rejects them below instead of their being
    // skipped like punctuation: "ab:cd" becomes "abcd", while "zz" stays and fails.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) digits += c;
  }
  std::string_view d = digits;
  if (d.starts_with("0x") || d.starts_with("0X")) d.remove_prefix(2);
  if (d.size() % 2 || d.size() < 64) throw EthKeysException("Invalid private key!");
  PrivateKey k;
  for (size_t i = 0; i < d.size(); i += 2) {
    const int hi = hexVal(d[i]), lo = hexVal(d[i + 1]);
    if (hi < 0 || lo < 0) throw EthKeysException("Invalid private key!");
    if (i / 2 < 32) k.data[i / 2] = uint8_t(hi * 16 + lo);
  }
  toolbin::burnMem(digits.data(), digits.size());
  // 32 well-formed bytes are not yet a key: zero and values at or above the curve order are
  // refused here.
  if (!secp256k1_ec_seckey_verify(ctx(), k.data.data())) throw EthKeysException("Invalid private key!");
  return k;
}

PublicKey getPublicKey(const PrivateKey& key) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx(), &pk, key.data.data())) throw EthKeysException("pubkey");
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(ctx(), out, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  PublicKey p;
  // The uncompressed form is 65 bytes, a format byte and then the two 32-byte coordinates; index i
  // + 1 skips the format byte.
  for (size_t i = 0; i < 64; ++i) p.data[i] = out[i + 1];
  return p;
}

KeyPair newKeyPair() {
  KeyPair kp;
  for (;;) {
    // Draws again until all 32 bytes arrived and form a valid secret key, so getPublicKey below
    // gets a usable one.
    if (getrandom(kp.seckey.data.data(), 32, 0) == 32 && secp256k1_ec_seckey_verify(ctx(), kp.seckey.data.data())) break;
  }
  kp.pubkey = getPublicKey(kp.seckey);
  return kp;
}

std::string toHex(const PublicKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : key.data) {
    // High half first: 0xAF gives index 10, 'a', then index 15, 'f'.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace ruvo::standin
