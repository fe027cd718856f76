/*
 * Converts checked hex texts to key types and back. Each reader first runs the shared text test,
 * so a malformed text raises HexTextError before the conversion sees it; for private and public
 * keys the key library then has its own say.
 */
#include "ostrel/rpc/key_hexstrings.hpp"

#include "toolbin/byteutils.hpp"

namespace ostrel {

PrivateKey toPrivateKey(std::string_view text) { return eth::keys::initPrivateKey(text.substr(2)); }
// Dropping four characters removes the prefix and the two digits after it, leaving the 128 digits
// of x and y out of 132.
PublicKey toPublicKey(std::string_view text) { return eth::keys::initPublicKey(text.substr(4)); }

SymKey toSymKey(std::string_view text) {
  SymKey key;
  // The bounds are the first and last index to fill, hence size() - 1; the whole key is written.
  toolbin::hexToByteArray(text, key.data, 0, static_cast<int64_t>(key.data.size()) - 1);
  return key;
}

}  // namespace ostrel

namespace eth::keys {

using json_rpc::Json;

void fromJson(const Json& n, const std::string& argName, PrivateKey& result) {
  constexpr bool secret = true;
  const std::string& text = ostrel::checkedHexText(n, argName, &ostrel::isValidPrivateKey, " as a private key ", secret);
  result = ostrel::toPrivateKey(text);
}

void fromJson(const Json& n, const std::string& argName, PublicKey& result) {
  result = ostrel::toPublicKey(ostrel::checkedHexText(n, argName, &ostrel::isValidPublicKey, " as a public key "));
}

Json toJson(const PublicKey& key) { return Json("0x04" + toString(key)); }
Json toJson(const PrivateKey& key) { return Json("0x" + secretToHex(key)); }

}  // namespace eth::keys

namespace eth::p2p::whisper_types {

using json_rpc::Json;

void fromJson(const Json& n, const std::string& argName, SymKey& result) {
  constexpr bool secret = true;
  const std::string& text = ostrel::checkedHexText(n, argName, &ostrel::isValidSymKey, " as a symmetric key ", secret);
  result = ostrel::toSymKey(text);
}

Json toJson(const SymKey& key) { return Json("0x" + toolbin::toHex(key.data)); }

}  // namespace eth::p2p::whisper_types
