// The node's RPC key store: key pairs and symmetric keys by identifier, so
// that applications refer to keys by id instead of sending them with every
// post or filter.
//
// Memory only, no limit on the number of entries; every key added is stored
// under a fresh random identifier and is never changed, only removed. The
// keys wipe themselves when their entry is removed or the store goes.
#pragma once

#include <string_view>
#include <unordered_map>

#include "eth/keys.hpp"
#include "horlo/rc.hpp"
#include "json_rpc/router.hpp"
#include "ostrel/rpc/hexstrings.hpp"
#include "ostrel/rpc/key_hexstrings.hpp"
#include "toolbin/errors.hpp"

namespace ostrel {

using eth::keys::KeyPair;

// A key could not be made (random source or key derivation failed).
TB_DECLARE_ERROR(KeyGenerationError, toolbin::CatchableError);

// PBKDF2-HMAC-SHA256 iterations of password keys: 0xFF4C, not 65536 (other
// nodes derive the same keys from the same passwords with this count).
inline constexpr uint64_t passwordKeyIterations = 65356;

class WhisperKeys : public horlo::RcObject {
public:
  std::unordered_map<Identifier, KeyPair, IdentifierHash> asymKeys;
  std::unordered_map<Identifier, SymKey, IdentifierHash> symKeys;
};
using WhisperKeysRef = horlo::Rc<WhisperKeys>;

// An empty store (each table sized for 64 entries).
WhisperKeysRef newRuvoKeys();

// ---- the operations behind the key methods ---------------------------------

Identifier newKeyPair(WhisperKeys& keys);
// The same key added twice is stored twice, under two ids.
Identifier addPrivateKey(WhisperKeys& keys, const PrivateKey& key);
// ValueError "Invalid key id" when the id names no key pair.
void deleteKeyPair(WhisperKeys& keys, const Identifier& id);
bool hasKeyPair(const WhisperKeys& keys, const Identifier& id);
// KeyError "key not found: <id>" when the id names no key pair.
const KeyPair& keyPair(const WhisperKeys& keys, const Identifier& id);

// KeyGenerationError "Failed generating key" when the random source fails.
Identifier newSymKey(WhisperKeys& keys);
Identifier addSymKey(WhisperKeys& keys, const SymKey& key);
// PBKDF2-HMAC-SHA256 of the password's bytes, empty salt, 32 bytes; the
// same password gives the same key under a new id each time.
Identifier generateSymKeyFromPassword(WhisperKeys& keys, std::string_view password);
bool hasSymKey(const WhisperKeys& keys, const Identifier& id);
// KeyError "key not found: <id>".
const SymKey& symKey(const WhisperKeys& keys, const Identifier& id);
// ValueError "Invalid key id".
void deleteSymKey(WhisperKeys& keys, const Identifier& id);

// The key PBKDF2 derives from a password; KeyGenerationError when it fails.
SymKey passwordKey(std::string_view password);

// Registers the twelve key methods, shh_newKeyPair to shh_deleteSymKey, on
// `router`; they share `keys`.
void registerKeyMethods(json_rpc::RpcRouter& router, const WhisperKeysRef& keys);

}  // namespace ostrel
