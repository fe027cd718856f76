// The RLPx key exchange: the auth and ack messages in their legacy (fixed
// length) and size-prefixed RLP forms, and the connection secrets derived
// from a completed exchange.
//
// Nothing here does I/O. Builders write into caller buffers and decoders read
// received bytes; every outcome is an AuthStatus, so bad peer input never
// raises. The session drives one Handshake per connection attempt:
//
//   dialling:  newHandshake({Initiator, Eip8}); h.host = node keys;
//              authMessage -> send; read h.expectedLength bytes;
//              decodeAckMessage (on IncompleteError read up to the new
//              h.expectedLength and decode the whole buffer again);
//              getSecrets(h, sentAuth, receivedAck, secret).
//   accepting: newHandshake({Responder}); h.host = node keys;
//              read h.expectedLength bytes; decodeAuthMessage (same
//              IncompleteError round); h.version = 4; ackMessage -> send;
//              getSecrets(h, receivedAuth, sentAck, secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "ciphra/keccak.hpp"
#include "eth/keys.hpp"
#include "eth/p2p/ecies.hpp"
#include "scrivel/value_text.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace eth::p2p {

using toolbin::ByteArray;
using toolbin::ByteView;

inline constexpr std::size_t LegacyAuthLength = 307;            // 194-byte body + ECIES
inline constexpr std::size_t LegacyAckLength = 210;             // 97-byte body + ECIES
inline constexpr std::size_t PlainAuthMessageEIP8Length = 169;  // RLP body, version < 0x80
inline constexpr std::size_t PlainAckMessageEIP8Length = 102;
inline constexpr std::size_t AuthMessageV4Length = 194;
inline constexpr std::size_t AckMessageV4Length = 97;
inline constexpr uint8_t HandshakeVersion = 4;
// Output buffer sizes that hold any message the builders produce.
inline constexpr std::size_t MaxAuthMessageLength = 539;  // 2 + 113 + 169 + 255
inline constexpr std::size_t MaxAckMessageLength = 472;   // 2 + 113 + 102 + 255

enum class HandshakeFlag : uint8_t { Initiator = 0, Responder = 1, Eip8 = 2 };
const char* name(HandshakeFlag f) noexcept;

// A small set of HandshakeFlag.
class HandshakeFlags {
public:
  constexpr HandshakeFlags() noexcept = default;
  constexpr HandshakeFlags(std::initializer_list<HandshakeFlag> fs) noexcept {
    for (auto f : fs) incl(f);
  }
  constexpr bool contains(HandshakeFlag f) const noexcept { return (bits & bit(f)) != 0; }
  constexpr void incl(HandshakeFlag f) noexcept { bits = static_cast<uint8_t>(bits | bit(f)); }
  constexpr void excl(HandshakeFlag f) noexcept { bits = static_cast<uint8_t>(bits & ~bit(f)); }
  friend constexpr bool operator==(HandshakeFlags, HandshakeFlags) noexcept = default;

private:
  static constexpr uint8_t bit(HandshakeFlag f) noexcept {
    return static_cast<uint8_t>(1u << static_cast<uint8_t>(f));
  }
  uint8_t bits = 0;
};

// Member names appear in the session's error messages ("Error: EciesError").
enum class AuthStatus : uint8_t {
  Success = 0,
  RandomError = 1,
  EcdhError = 2,
  BufferOverrun = 3,
  SignatureError = 4,
  EciesError = 5,
  InvalidPubKey = 6,
  InvalidAuth = 7,
  InvalidAck = 8,
  RlpError = 9,
  IncompleteError = 10,
};
// The member name; a value outside the enumeration gives "AuthStatus(unknown)".
const char* name(AuthStatus s) noexcept;
// Log text: the member's name, or "N (invalid data!)" for a value outside it.
inline void formatLogValue(std::string& out, AuthStatus s) {
  const auto v = static_cast<uint8_t>(s);
  scrivel::appendEnumText(out, v <= 10 ? name(s) : "", v);
}

// newHandshake could not draw its nonce. Not recoverable, like the key errors.
TB_DECLARE_ERROR(AuthException, toolbin::Error);

// The state of one key exchange. Its private keys and nonces are wiped when
// it dies. Fields are public: the session fills `host`, and tests with fixed
// keys replace `ephemeral` and the own nonce after newHandshake.
struct Handshake {
  uint8_t version = 0;
  HandshakeFlags flags;
  keys::KeyPair host{};
  keys::KeyPair ephemeral{};
  keys::PublicKey remoteHPubkey{};
  keys::PublicKey remoteEPubkey{};
  ByteArray<32> initiatorNonce{};
  ByteArray<32> responderNonce{};
  int64_t expectedLength = 0;

  Handshake() = default;
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  ~Handshake();
};

// The secrets of one connection; initSecretState (eth/p2p/rlpxcrypt.hpp)
// copies them into the frame cipher state. Wiped when it dies; burnMem wipes
// it earlier.
struct ConnectionSecret {
  ByteArray<32> aesKey{};
  ByteArray<32> macKey{};
  ciphra::KeccakContext egressMac{};
  ciphra::KeccakContext ingressMac{};

  ConnectionSecret() = default;
  ConnectionSecret(const ConnectionSecret&) = default;
  ConnectionSecret& operator=(const ConnectionSecret&) = default;
  ~ConnectionSecret();
};

void burnMem(Handshake& h) noexcept;
void burnMem(ConnectionSecret& s) noexcept;

// A fresh handshake with a new ephemeral key pair and the own nonce; the
// expected length of the peer's first message is that of its legacy form.
// Raises AuthException "Could not obtain random data!" when the random source
// fails.
Handshake newHandshake(HandshakeFlags flags, uint8_t version = HandshakeVersion);

// Builders: outlen is 0 on every failure and the message length on Success.
// The builders' "EIP8" and the decoders' "Eip8" are the system's own spellings.
// The auth builders set h.remoteHPubkey = pubkey once the signature is made.
AuthStatus authMessage(Handshake& h, const keys::PublicKey& pubkey, std::span<uint8_t> output,
                       std::size_t& outlen);
AuthStatus authMessageEIP8(Handshake& h, const keys::PublicKey& pubkey, std::span<uint8_t> output,
                           std::size_t& outlen);  // needs Eip8
AuthStatus authMessagePreEIP8(Handshake& h, const keys::PublicKey& pubkey,
                              std::span<uint8_t> output, std::size_t& outlen);
AuthStatus ackMessage(Handshake& h, std::span<uint8_t> output, std::size_t& outlen);
AuthStatus ackMessageEIP8(Handshake& h, std::span<uint8_t> output,
                          std::size_t& outlen);  // needs Eip8
AuthStatus ackMessagePreEIP8(Handshake& h, std::span<uint8_t> output, std::size_t& outlen);

// Decoders of received messages, dispatching on the length: fewer bytes than
// the legacy form is IncompleteError; exactly the legacy length is tried as
// legacy first, then as size-prefixed; more is size-prefixed only. A
// size-prefixed decode sets h.expectedLength from the prefix whatever the
// outcome, and on success adds Eip8 to h.flags.
AuthStatus decodeAuthMessage(Handshake& h, ByteView input);  // responder
AuthStatus decodeAckMessage(Handshake& h, ByteView input);   // initiator

// The single-form decoders under the two above. They are safe on any input,
// but only the dispatchers apply the legacy-first rule. The legacy auth
// decoder needs Responder in h.flags, the legacy ack decoder Initiator.
AuthStatus decodeAuthMessageV4(Handshake& h, ByteView m);
AuthStatus decodeAuthMessageEip8(Handshake& h, ByteView m);
AuthStatus decodeAckMessageV4(Handshake& h, ByteView m);
AuthStatus decodeAckMessageEip8(Handshake& h, ByteView m);

// Derives the connection secrets from a completed handshake and the exact
// bytes of the auth and the ack as they crossed the wire (size prefix
// included). Each side's egress MAC state equals the other side's ingress
// state. EcdhError leaves `secret` untouched.
AuthStatus getSecrets(const Handshake& h, ByteView authmsg, ByteView ackmsg,
                      ConnectionSecret& secret);

}  // namespace eth::p2p
