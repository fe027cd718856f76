// secp256k1 keys, recoverable signatures and ECDH through libsecp256k1, with
// one library context per thread whose callbacks record the library's error
// messages instead of aborting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "eth/keys/key_errors.hpp"
#include "scrivel/value_text.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

struct secp256k1_context_struct;

namespace eth::keys {

using toolbin::ByteArray;
using toolbin::ByteView;

inline constexpr std::size_t KeyLength = 32;
inline constexpr std::size_t RawPublicKeySize = 64;
inline constexpr std::size_t CompressedPubKeyLength = 33;
inline constexpr std::size_t RawSignatureSize = 65;

// A secret scalar, big-endian. Wiped when it dies; it has no printer, no
// stream operator and no log formatter (see secretToHex for the explicit form).
struct PrivateKey {
  ByteArray<KeyLength> data{};

  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();
};
bool operator==(const PrivateKey& a, const PrivateKey& b) noexcept;  // constant time

// The library's public-key object (its own 64-byte layout, not the raw x|y
// form). Equal keys always hold equal bytes, so it compares and hashes by
// them. An all-zero object holds no key and is refused by every operation.
struct PublicKey {
  ByteArray<64> data{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct KeyPair {
  PrivateKey seckey;
  PublicKey pubkey;
};

// The library's recoverable-signature object; getRaw gives r|s|recid.
struct Signature {
  ByteArray<65> data{};
  friend bool operator==(const Signature&, const Signature&) = default;
};

// The x coordinate of the ECDH shared point, unhashed. Wiped when it dies.
struct SharedSecret {
  ByteArray<KeyLength> data{};

  SharedSecret() = default;
  SharedSecret(const SharedSecret&) = default;
  SharedSecret& operator=(const SharedSecret&) = default;
  ~SharedSecret();
};

// Printing or logging a secret by accident must not compile.
std::ostream& operator<<(std::ostream&, const PrivateKey&) = delete;
std::ostream& operator<<(std::ostream&, const SharedSecret&) = delete;
std::ostream& operator<<(std::ostream&, const KeyPair&) = delete;
void formatLogValue(std::string&, const PrivateKey&) = delete;
void formatLogValue(std::string&, const SharedSecret&) = delete;
void formatLogValue(std::string&, const KeyPair&) = delete;

enum class EthKeysStatus : uint8_t { Success = 0, Error = 1 };
const char* name(EthKeysStatus s) noexcept;
// Log text: the member's name, or "N (invalid data!)" for a value outside it.
inline void formatLogValue(std::string& out, EthKeysStatus s) {
  const auto v = static_cast<uint8_t>(s);
  scrivel::appendEnumText(out, v <= 1 ? name(s) : "", v);
}

// The calling thread's library context, created on first use.
secp256k1_context_struct* getSecpContext();
void setErrorMsg(std::string_view m);
std::string libsecp256k1ErrorMsg();

// A random valid key. A failing random source is retried a few times, then
// EthKeysException is raised.
PrivateKey newPrivateKey();
KeyPair newKeyPair();
// Raises Secp256k1Exception when the library refuses the key.
PublicKey getPublicKey(const PrivateKey& seckey);

// Text parsers: letters and digits only count, optional 0x prefix. Raise
// EthKeysException "Invalid private key!" / "Invalid public key!".
PrivateKey initPrivateKey(std::string_view hexstr);
PublicKey initPublicKey(std::string_view hexstr);

// Parses 64 or more bytes as raw x|y (first 64 count) or exactly 33 bytes as
// a compressed key.
EthKeysStatus recoverPublicKey(ByteView data, PublicKey& pubkey);
// Raw x|y (64 bytes) or compressed (33 bytes) into `data`; raises
// Secp256k1Exception when the library refuses the key.
void toRaw(const PublicKey& pubkey, std::span<uint8_t> data, bool compressed = false);
ByteArray<RawPublicKeySize> getRaw(const PublicKey& pubkey);
ByteArray<RawSignatureSize> getRaw(const Signature& sig);

// Signs a 32-byte hash (RFC 6979 nonce).
EthKeysStatus signRawMessage(ByteView data, const PrivateKey& seckey, Signature& signature);
// The signer of a raw 65-byte signature over a 32-byte hash.
EthKeysStatus recoverSignatureKey(ByteView data, ByteView msg, PublicKey& pubkey);
// The x coordinate of seckey * pubkey; `secret` is untouched on failure.
EthKeysStatus ecdhAgree(const PrivateKey& seckey, const PublicKey& pubkey, SharedSecret& secret);

}  // namespace eth::keys
