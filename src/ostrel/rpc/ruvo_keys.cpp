/*
 * Holds the RPC key store's two tables, key pairs and symmetric keys, and exposes them on the
 * JSON-RPC router. A request reaches a thin shh handler, which calls the matching store operation
 * on the shared WhisperKeys. Adding a key returns a new identifier, and later calls pass that
 * identifier back to find, test or remove the key. Failures leave as exceptions: KeyError from a
 * lookup, ValueError from a removal, KeyGenerationError when the key bytes can't be produced.
 */
#include "ostrel/rpc/ruvo_keys.hpp"

#include "ciphra/hmac.hpp"
#include "ciphra/pbkdf2.hpp"
#include "ciphra/sysrand.hpp"
#include "ostrel/rpc/detail/method.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"

namespace ostrel {

namespace {

constexpr size_t initialTableSize = 64;

Identifier freshId() { return Identifier{eth::p2p::whisper_types::generateRandomID()}; }

// Serves both tables. The result is a reference into the table, not a copy: it survives later
// insertions, even a rehash, but dangles once its entry is erased.
template <class Table>
const typename Table::mapped_type& lookup(const Table& table, const Identifier& id) {
  const auto it = table.find(id);
  if (it == table.end()) throw toolbin::KeyError("key not found: " + id.value);
  return it->second;
}

// Erase reports how many entries went, 0 or 1 in these maps, so a single search both deletes and
// detects an unknown id. Deleting the same id twice therefore raises ValueError the second time.
template <class Table>
void take(Table& table, const Identifier& id) {
  // Erasing destroys the key, which wipes it.
  if (table.erase(id) == 0) throw toolbin::ValueError("Invalid key id");
}

}  // namespace

WhisperKeysRef newRuvoKeys() {
  WhisperKeysRef keys(new WhisperKeys());
  // Spares rehashing while the tables are small; it is no upper bound, and they grow past it as
  // needed.
  keys->asymKeys.reserve(initialTableSize);
  keys->symKeys.reserve(initialTableSize);
  return keys;
}

Identifier newKeyPair(WhisperKeys& keys) {
  Identifier id = freshId();
  keys.asymKeys.emplace(id, eth::keys::newKeyPair());
  return id;
}

Identifier addPrivateKey(WhisperKeys& keys, const PrivateKey& key) {
  Identifier id = freshId();
  // The public half is computed from the private key rather than taken from the caller, so the two
  // stored halves belong together.
  keys.asymKeys.emplace(id, KeyPair{key, eth::keys::getPublicKey(key)});
  return id;
}

void deleteKeyPair(WhisperKeys& keys, const Identifier& id) { take(keys.asymKeys, id); }
bool hasKeyPair(const WhisperKeys& keys, const Identifier& id) { return keys.asymKeys.contains(id); }
const KeyPair& keyPair(const WhisperKeys& keys, const Identifier& id) { return lookup(keys.asymKeys, id); }

Identifier newSymKey(WhisperKeys& keys) {
  Identifier id = freshId();
  SymKey key;
  // A short read counts as a failure too. The throw comes before the emplace, so a partly filled
  // key never enters the table.
  if (ciphra::randomBytes(key.data.data(), key.data.size()) != static_cast<int64_t>(key.data.size()))
    throw KeyGenerationError("Failed generating key");
  keys.symKeys.emplace(id, key);
  return id;
}

Identifier addSymKey(WhisperKeys& keys, const SymKey& key) {
  Identifier id = freshId();
  keys.symKeys.emplace(id, key);
  return id;
}

SymKey passwordKey(std::string_view password) {
  ciphra::HMAC ctx;  // wiped by pbkdf2
  SymKey key;
  // The returned count must match the size of key.data; a negative or smaller count ends in the
  // throw below instead of an incomplete key.
  const int64_t n = ciphra::pbkdf2(ctx, password, {}, passwordKeyIterations, key.data);
  if (n != static_cast<int64_t>(key.data.size())) throw KeyGenerationError("Failed generating key");
  return key;
}

Identifier generateSymKeyFromPassword(WhisperKeys& keys, std::string_view password) {
  // Derived first, so a failure leaves the table as it was. The call returns only after the whole
  // iteration count has run.
  const SymKey key = passwordKey(password);
  Identifier id = freshId();
  keys.symKeys.emplace(id, key);
  return id;
}

bool hasSymKey(const WhisperKeys& keys, const Identifier& id) { return keys.symKeys.contains(id); }
const SymKey& symKey(const WhisperKeys& keys, const Identifier& id) { return lookup(keys.symKeys, id); }
void deleteSymKey(WhisperKeys& keys, const Identifier& id) { take(keys.symKeys, id); }

// ---- method bodies -----------------------------------------------------------

namespace {

Identifier shhnewKeyPair(WhisperKeys& keys) { return newKeyPair(keys); }
Identifier shhaddPrivateKey(WhisperKeys& keys, const PrivateKey& key) { return addPrivateKey(keys, key); }
// Answers true or throws: an unknown id leaves as the ValueError of deleteKeyPair, never as false.
bool shhdeleteKeyPair(WhisperKeys& keys, const Identifier& id) {
  deleteKeyPair(keys, id);
  return true;
}
bool shhhasKeyPair(WhisperKeys& keys, const Identifier& id) { return hasKeyPair(keys, id); }
// Returned by value, so the answer no longer depends on the entry that keyPair refers to.
PublicKey shhgetPublicKey(WhisperKeys& keys, const Identifier& id) { return keyPair(keys, id).pubkey; }
PrivateKey shhgetPrivateKey(WhisperKeys& keys, const Identifier& id) { return keyPair(keys, id).seckey; }
Identifier shhnewSymKey(WhisperKeys& keys) { return newSymKey(keys); }
Identifier shhaddSymKey(WhisperKeys& keys, const SymKey& key) { return addSymKey(keys, key); }
Identifier shhgenerateSymKeyFromPassword(WhisperKeys& keys, const SecretText& password) {
  return generateSymKeyFromPassword(keys, password.value);
}
bool shhhasSymKey(WhisperKeys& keys, const Identifier& id) { return hasSymKey(keys, id); }
SymKey shhgetSymKey(WhisperKeys& keys, const Identifier& id) { return symKey(keys, id); }
bool shhdeleteSymKey(WhisperKeys& keys, const Identifier& id) {
  deleteSymKey(keys, id);
  return true;
}

}  // namespace

// The braces name the request parameters that follow the store argument, in the handler's order. A
// changed handler signature needs its list changed with it.
void registerKeyMethods(json_rpc::RpcRouter& router, const WhisperKeysRef& keys) {
  using detail::addMethod;
  addMethod<&shhnewKeyPair>(router, "shh_newKeyPair", {}, keys);
  addMethod<&shhaddPrivateKey>(router, "shh_addPrivateKey", {"key"}, keys);
  addMethod<&shhdeleteKeyPair>(router, "shh_deleteKeyPair", {"id"}, keys);
  addMethod<&shhhasKeyPair>(router, "shh_hasKeyPair", {"id"}, keys);
  addMethod<&shhgetPublicKey>(router, "shh_getPublicKey", {"id"}, keys);
  addMethod<&shhgetPrivateKey>(router, "shh_getPrivateKey", {"id"}, keys);
  addMethod<&shhnewSymKey>(router, "shh_newSymKey", {}, keys);
  addMethod<&shhaddSymKey>(router, "shh_addSymKey", {"key"}, keys);
  addMethod<&shhgenerateSymKeyFromPassword>(router, "shh_generateSymKeyFromPassword", {"password"}, keys);
  addMethod<&shhhasSymKey>(router, "shh_hasSymKey", {"id"}, keys);
  addMethod<&shhgetSymKey>(router, "shh_getSymKey", {"id"}, keys);
  addMethod<&shhdeleteSymKey>(router, "shh_deleteSymKey", {"id"}, keys);
}

}  // namespace ostrel
