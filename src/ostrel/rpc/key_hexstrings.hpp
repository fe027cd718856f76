// The key-typed hex text of the RPC interface, which needs the key library:
// readers and writers of private, public and symmetric keys, and the records
// as the node reads and writes them, with eth::keys::PublicKey fields.
//
// Kept apart from hexstrings.hpp so that the client side (tamsel), which
// carries the hex types and the records, links no key library.
//
// The readers and writers stand in the keys' own namespaces, so that the
// templates of hexstrings.hpp and rpc_types.hpp (optional values, sequences,
// records, unpackArg), declared before them, find them by argument-dependent
// lookup. A wrong JSON kind raises the kind error and a text that fails its
// test HexTextError, both recoverable; the key library's refusals
// (EthKeysException) are not.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "eth/keys.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "ostrel/rpc/hexstrings.hpp"
#include "ostrel/rpc/rpc_types.hpp"

namespace eth::keys {

// Raises EthKeysException "Invalid private key!" for a key the library refuses.
void fromJson(const json_rpc::Json& n, const std::string& argName, PrivateKey& result);
// Raises EthKeysException "Invalid public key!" for a point not on the curve.
void fromJson(const json_rpc::Json& n, const std::string& argName, PublicKey& result);
json_rpc::Json toJson(const PublicKey& key);   // "0x04" and 128 digits
json_rpc::Json toJson(const PrivateKey& key);  // "0x" and 64 digits (key export only)

}  // namespace eth::keys

namespace eth::p2p::whisper_types {

void fromJson(const json_rpc::Json& n, const std::string& argName, SymKey& result);
json_rpc::Json toJson(const SymKey& key);  // "0x" and 64 digits (key export only)

}  // namespace eth::p2p::whisper_types

namespace ostrel {

using eth::keys::PrivateKey;
using eth::keys::PublicKey;
using eth::p2p::whisper_types::SymKey;
// So that ostrel::fromJson and ostrel::toJson name the key overloads too.
using eth::keys::fromJson;
using eth::keys::toJson;
using eth::p2p::whisper_types::fromJson;
using eth::p2p::whisper_types::toJson;

static_assert(std::is_same_v<Topic, eth::p2p::whisper_types::Topic>, "the API's topic is the envelope's");

// ---- conversions of texts that passed their test ---------------------------

// Raises EthKeysException "Invalid private key!" for a key the curve library refuses.
PrivateKey toPrivateKey(std::string_view text);
// The two digits after the prefix are skipped unread. Raises EthKeysException
// "Invalid public key!" for a point not on the curve.
PublicKey toPublicKey(std::string_view text);
SymKey toSymKey(std::string_view text);

// ---- the records as the node reads and writes them ---------------------------

using WhisperFilterOptions = BasicWhisperFilterOptions<PublicKey>;
using WhisperPostMessage = BasicWhisperPostMessage<PublicKey>;
using WhisperFilterMessage = BasicWhisperFilterMessage<PublicKey>;

}  // namespace ostrel
