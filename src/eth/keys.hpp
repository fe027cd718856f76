// The key API the rest of the system uses: types and operations of
// eth/keys/libsecp256k1 plus message signing and the text forms.
#pragma once

#include <string>

#include "eth/keys/libsecp256k1.hpp"

namespace eth::keys {

// Signs the Keccak-256 digest of `data`; raises EthKeysException with the
// thread's last recorded library message on failure.
Signature signMessage(const PrivateKey& seckey, ByteView data);

// The thread's last recorded key-library message (empty when none).
std::string ekErrorMsg();

// 128 lower-case hex digits of the raw x|y form.
std::string toString(const PublicKey& pubkey);
// 64 lower-case hex digits of a private key: the one explicit way to show a
// secret (key export); never use it for logs.
std::string secretToHex(const PrivateKey& seckey);

}  // namespace eth::keys
