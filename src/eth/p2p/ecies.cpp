/*
 * Encrypts a message to a public key and opens it with the matching private key. Both directions
 * agree on a shared secret by ECDH, split it into two keys with deriveKeys, and share tagOf and
 * ctrXor, so a change to any of these helpers changes both sides at once. The tag is computed over
 * ciphertext: encryption must run before tagging, and decryption checks the tag before it
 * decrypts. Failures come back as EciesStatus, with library errors caught inside, because both
 * entry points are noexcept.
 */
#include "eth/p2p/ecies.hpp"

#include <cstring>

#include "ciphra/bcmode.hpp"
#include "ciphra/hmac.hpp"
#include "ciphra/sha2.hpp"
#include "ciphra/sysrand.hpp"
#include "ciphra/utils.hpp"

namespace eth::p2p {

namespace {

using ciphra::burnMem;

// Encryption key and MAC key of one message; wiped however the call ends.
struct DerivedKeys {
  // The AES-128 key is used as derived, while the MAC key is 32 bytes because it is a SHA-256
  // digest of derived material.
  uint8_t enc[16];
  uint8_t mac[32];
  DerivedKeys() = default;
  // Copying is deleted so that no second set of keys exists beyond the one the destructor wipes.
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
  ~DerivedKeys() { burnMem(this, sizeof *this); }
};

// Consumes the secret: it is wiped as soon as the KDF has run, so the caller cannot use it again.
// Of the 32 derived bytes, 0..15 become the encryption key and 16..31 are hashed into the MAC key.
void deriveKeys(keys::SharedSecret& secret, DerivedKeys& out) noexcept {
  toolbin::ByteArray<32> k = kdf(secret.data);
  burnMem(secret.data.data(), secret.data.size());
  std::memcpy(out.enc, k.data(), 16);
  ciphra::MDigest m = ciphra::sha256::digest(k.data() + 16, 16);
  std::memcpy(out.mac, m.data.data(), 32);
  burnMem(m);
  burnMem(k);
}

// The shared MAC data is authenticated but not sent, so both sides must pass the same bytes or the
// tags differ. The HMAC context is cleared because its state depends on the key.
ciphra::MDigest tagOf(const uint8_t mac[32], const uint8_t* data, std::size_t size, toolbin::ByteView sharedmac) {
  ciphra::HMAC h;
  ciphra::init(h, mac, 32);
  ciphra::update(h, data, size);
  if (!sharedmac.empty()) ciphra::update(h, sharedmac);
  const ciphra::MDigest tag = ciphra::finish(h);
  ciphra::clear(h);
  return tag;
}

// Counter mode XORs a key stream over the data, so the same call encrypts and decrypts, and n
// bytes in give n bytes out without padding.
void ctrXor(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint8_t* out, std::size_t n) {
  ciphra::CTR128 ctr{};
  ciphra::init(ctr, toolbin::ByteView(key, 16), toolbin::ByteView(iv, 16));
  ciphra::encrypt(ctr, in, out, n);
  ciphra::clear(ctr);
}

}  // namespace

const char* name(EciesStatus s) noexcept {
  switch (s) {
    case EciesStatus::Success: return "Success";
    case EciesStatus::BufferOverrun: return "BufferOverrun";
    case EciesStatus::RandomError: return "RandomError";
    case EciesStatus::EcdhError: return "EcdhError";
    case EciesStatus::WrongHeader: return "WrongHeader";
    case EciesStatus::IncorrectKey: return "IncorrectKey";
    case EciesStatus::IncorrectTag: return "IncorrectTag";
    case EciesStatus::IncompleteError: return "IncompleteError";
  }
  return "EciesStatus(unknown)";
}

// The counter is the number 1 as a big-endian 32-bit value. One SHA-256 round yields the 32 bytes
// deriveKeys needs, so the counter never advances.
toolbin::ByteArray<32> kdf(toolbin::ByteView data) noexcept {
  static constexpr uint8_t counter[4] = {0, 0, 0, 1};
  ciphra::Sha2Context ctx;
  ciphra::init(ctx);
  ciphra::update(ctx, counter, sizeof counter);
  ciphra::update(ctx, data);
  const ciphra::MDigest d = ciphra::finish(ctx);
  ciphra::clear(ctx);
  return d.data;
}

EciesStatus eciesEncrypt(toolbin::ByteView input, std::span<uint8_t> output, const keys::PublicKey& pubkey,
                         toolbin::ByteView sharedmac) noexcept {
  // An empty plaintext would make a message no decryptor accepts.
  if (input.empty()) return EciesStatus::IncompleteError;
  // A plaintext of 10 bytes needs an output of at least 123.
  if (output.size() < input.size() + EciesOverhead) return EciesStatus::BufferOverrun;
  try {
    uint8_t iv[16];
    if (ciphra::randomBytes(iv, sizeof iv) != static_cast<int64_t>(sizeof iv)) return EciesStatus::RandomError;
    // A new key pair is made for each message; its public half travels in the message so the
    // receiver can reach the same secret.
    keys::KeyPair eph;
    try {
      eph = keys::newKeyPair();
    } catch (const keys::EthKeysException&) {
      return EciesStatus::RandomError;
    }
    keys::SharedSecret secret;
    if (keys::ecdhAgree(eph.seckey, pubkey, secret) != keys::EthKeysStatus::Success) return EciesStatus::EcdhError;
    DerivedKeys dk;
    deriveKeys(secret, dk);

    const std::size_t n = input.size();
    // Offsets from here on: the marker at 0, the key at 1..64, the IV at 65..80, the ciphertext
    // from 81, and the tag right after it at 81 + n.
    output[0] = 0x04;
    keys::toRaw(eph.pubkey, output.subspan(1, 64));
    std::memcpy(output.data() + 65, iv, 16);
    ctrXor(dk.enc, iv, input.data(), output.data() + 81, n);
    // The tag starts at the IV, so the marker byte and the ephemeral key are outside its input.
    const ciphra::MDigest tag = tagOf(dk.mac, output.data() + 65, 16 + n, sharedmac);
    std::memcpy(output.data() + 81 + n, tag.data.data(), 32);
    return EciesStatus::Success;
  } catch (const toolbin::Error&) {
    // Only a library refusal of our own fresh key could land here.
    return EciesStatus::EcdhError;
  }
}

EciesStatus eciesDecrypt(toolbin::ByteView input, std::span<uint8_t> output, const keys::PrivateKey& seckey,
                         toolbin::ByteView sharedmac) noexcept {
  // The empty test must come first because input[0] is read next. A short message with a wrong
  // first byte reports WrongHeader, not IncompleteError.
  if (input.empty()) return EciesStatus::IncompleteError;
  if (input[0] != 0x04) return EciesStatus::WrongHeader;
  // Exactly 113 bytes is refused too: that would be an empty plaintext, which eciesEncrypt does
  // not produce. From here n is at least 1 and the subtraction cannot wrap.
  if (input.size() <= EciesOverhead) return EciesStatus::IncompleteError;
  const std::size_t n = input.size() - EciesOverhead;
  if (output.size() < n) return EciesStatus::BufferOverrun;
  try {
    keys::PublicKey eph;
    if (keys::recoverPublicKey(input.subspan(1, 64), eph) != keys::EthKeysStatus::Success)
      return EciesStatus::IncorrectKey;
    keys::SharedSecret secret;
    if (keys::ecdhAgree(seckey, eph, secret) != keys::EthKeysStatus::Success) return EciesStatus::EcdhError;
    DerivedKeys dk;
    deriveKeys(secret, dk);
    const ciphra::MDigest tag = tagOf(dk.mac, input.data() + 65, 16 + n, sharedmac);
    // Returning here leaves output untouched, so a caller never sees plaintext from a message
    // whose tag failed.
    if (!ciphra::equalConstTime(tag.data.data(), input.data() + 81 + n, 32)) return EciesStatus::IncorrectTag;
    ctrXor(dk.enc, input.data() + 65, input.data() + 81, output.data(), n);
    return EciesStatus::Success;
  } catch (const toolbin::Error&) {
    return EciesStatus::EcdhError;
  }
}

}  // namespace eth::p2p
