// Shared fixtures of the handshake and frame tests: the public handshake
// vectors, fixed keys, and a complete in-memory exchange between two sides.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "eth/keys.hpp"
#include "eth/p2p/auth.hpp"
#include "eth/p2p/rlpxcrypt.hpp"
#include "toolbin/bytes.hpp"

namespace rlpxtest {

using toolbin::Bytes;
using toolbin::ByteView;

// The [handshake] section of the published vectors, every value decoded from hex.
const std::map<std::string, Bytes>& handshakeVectors();
const Bytes& vec(const std::string& name);

eth::keys::KeyPair keyPairFromSecret(ByteView secret);
eth::keys::KeyPair vectorKeyPair(const std::string& name);
toolbin::ByteArray<64> rawKey(const eth::keys::PublicKey& k);

// The hex of the first 32 bytes of the digest of a running state, taken on a copy.
std::string digestHex(const ciphra::KeccakContext& m);

// Both sides of one handshake, run through the real builders and decoders.
struct Exchange {
  eth::p2p::Handshake initiator;
  eth::p2p::Handshake responder;
  Bytes auth;
  Bytes ack;
  eth::p2p::ConnectionSecret initiatorSecret;
  eth::p2p::ConnectionSecret responderSecret;
};

// Runs auth, ack and both getSecrets; `eip8` picks the form the initiator
// sends. Fails the current test (and returns early) on any non-Success status.
void runExchange(bool eip8, Exchange& out);

// Seals a plaintext as a size-prefixed message to `to`: 2-byte size, then
// ECIES with the size as shared MAC data.
Bytes sealEip8(const eth::keys::PublicKey& to, ByteView plain);
// Opens a size-prefixed message with `key` (asserts success).
Bytes openEip8(const eth::keys::PrivateKey& key, ByteView msg);

}  // namespace rlpxtest
