/*
 * Signs messages and turns keys into hex text on top of the libsecp256k1 wrapper; a signing that
 * fails there becomes an exception carrying the message recorded for the thread.
 */
#include "eth/keys.hpp"

#include "ciphra/hash.hpp"
#include "ciphra/utils.hpp"

namespace eth::keys {

Signature signMessage(const PrivateKey& seckey, ByteView data) {
  const ciphra::MDigest hash = ciphra::keccak256::digest(data);
  Signature sig;
  if (signRawMessage(hash.data, seckey, sig) != EthKeysStatus::Success) throw EthKeysException(ekErrorMsg());
  return sig;
}

std::string ekErrorMsg() { return libsecp256k1ErrorMsg(); }

std::string toString(const PublicKey& pubkey) { return ciphra::toHex(getRaw(pubkey), true); }

std::string secretToHex(const PrivateKey& seckey) { return ciphra::toHex(seckey.data, true); }

}  // namespace eth::keys
