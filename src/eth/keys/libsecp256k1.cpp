/*
 * Wraps the libsecp256k1 calls for making and parsing keys, signing, recovering signers and ECDH.
 * Operations fetch the calling thread's context, which is created on first use and sits beside
 * that thread's last error text. Failures come out in two ways: functions returning EthKeysStatus
 * leave their text, if any, in that record, while getPublicKey, toRaw and getRaw move it into a
 * Secp256k1Exception. Whoever wants the text after an Error must read it on the same thread,
 * before another call replaces it.
 */
#include "eth/keys/libsecp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "ciphra/sysrand.hpp"
#include "ciphra/utils.hpp"

namespace eth::keys {

namespace {

// The lib() casts view our byte arrays as library objects, so PublicKey::data and Signature::data
// must have exactly the library's sizes.
static_assert(sizeof(secp256k1_pubkey) == 64);
static_assert(sizeof(secp256k1_ecdsa_recoverable_signature) == 65);

// A random 32-byte value is almost never zero or beyond the curve order, so using up the attempts
// points to the random source, not to bad luck.
constexpr int MaxRandomAttempts = 16;

struct EthKeysContext {
  secp256k1_context* context = nullptr;
  std::string error;

  EthKeysContext() = default;
  // Not copyable: the object owns its context, and the library holds its address as callback data.
  EthKeysContext(const EthKeysContext&) = delete;
  EthKeysContext& operator=(const EthKeysContext&) = delete;
  ~EthKeysContext() {
    if (context != nullptr) secp256k1_context_destroy(context);
  }
};

// Returning normally lets the library carry on after a refused argument, usually to return 0, so
// callers must check results. `data` is the thread's EthKeysContext, as registered in getContext.
void recordCallback(const char* message, void* data) {
  auto* ctx = static_cast<EthKeysContext*>(data);
  ctx->error = message ? message : "";
}

thread_local EthKeysContext tContext;

EthKeysContext& getContext() {
  if (tContext.context == nullptr) {
    tContext.context = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (tContext.context == nullptr) throw Secp256k1Exception("Could not create the secp256k1 context");
    // The library's default callbacks abort the process, so both are replaced before the context
    // is handed out.
    secp256k1_context_set_illegal_callback(tContext.context, recordCallback, &tContext);
    secp256k1_context_set_error_callback(tContext.context, recordCallback, &tContext);
    tContext.error.clear();
  }
  return tContext;
}

secp256k1_context* ctx() { return getContext().context; }

// The refusal rule: move the recorded message into the raised error.
[[noreturn]] void raiseRefusal() {
  EthKeysContext& c = getContext();
  std::string m = std::move(c.error);
  // A moved-from string has no guaranteed content, hence the explicit clear. The library calls
  // back only for illegal arguments and internal errors; a plain 0, as for an out-of-range private
  // key, records no text.
  c.error.clear();
  throw Secp256k1Exception(std::move(m));
}

secp256k1_pubkey* lib(PublicKey& k) { return reinterpret_cast<secp256k1_pubkey*>(k.data.data()); }
const secp256k1_pubkey* lib(const PublicKey& k) { return reinterpret_cast<const secp256k1_pubkey*>(k.data.data()); }
secp256k1_ecdsa_recoverable_signature* lib(Signature& s) {
  return reinterpret_cast<secp256k1_ecdsa_recoverable_signature*>(s.data.data());
}
const secp256k1_ecdsa_recoverable_signature* lib(const Signature& s) {
  return reinterpret_cast<const secp256k1_ecdsa_recoverable_signature*>(s.data.data());
}

// Replaces the library's default hash of the shared point: x is copied out as it is and y is
// dropped. The returned 1 tells secp256k1_ecdh that this step succeeded.
int copyX(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  return 1;
}

}  // namespace

PrivateKey::~PrivateKey() { ciphra::burnMem(data.data(), data.size()); }
SharedSecret::~SharedSecret() { ciphra::burnMem(data.data(), data.size()); }

bool operator==(const PrivateKey& a, const PrivateKey& b) noexcept {
  return ciphra::equalConstTime(a.data.data(), b.data.data(), KeyLength);
}

const char* name(EthKeysStatus s) noexcept {
  switch (s) {
    case EthKeysStatus::Success: return "Success";
    case EthKeysStatus::Error: return "Error";
  }
  return "EthKeysStatus(unknown)";
}

secp256k1_context_struct* getSecpContext() { return ctx(); }
void setErrorMsg(std::string_view m) { getContext().error.assign(m); }
// Reading leaves the text in place, unlike raiseRefusal, so it means something only right after a
// failure.
std::string libsecp256k1ErrorMsg() { return getContext().error; }

PrivateKey newPrivateKey() {
  secp256k1_context* c = ctx();
  PrivateKey key;
  for (int attempt = 0; attempt < MaxRandomAttempts; ++attempt) {
    // A short draw and an out-of-range scalar each cost one attempt. The verify call accepts
    // values from 1 up to the curve order minus 1.
    if (ciphra::randomBytes(key.data) == static_cast<int64_t>(KeyLength) &&
        secp256k1_ec_seckey_verify(c, key.data.data()) == 1)
      return key;
  }
  throw EthKeysException("Could not generate a private key: the random source failed");
}

KeyPair newKeyPair() {
  KeyPair kp;
  kp.seckey = newPrivateKey();
  kp.pubkey = getPublicKey(kp.seckey);
  return kp;
}

PublicKey getPublicKey(const PrivateKey& seckey) {
  PublicKey pk;
  if (secp256k1_ec_pubkey_create(ctx(), lib(pk), seckey.data.data()) != 1) raiseRefusal();
  return pk;
}

PrivateKey initPrivateKey(std::string_view hexstr) {
  std::string digits = ciphra::stripSpaces(hexstr);
  std::optional<toolbin::Bytes> bytes = ciphra::fromHex(digits);
  ciphra::burnMem(digits.data(), digits.size());
  PrivateKey key;
  // Longer input is cut, not refused: 66 hex digits give 33 bytes, of which the first 32 count.
  // Fewer than 32 bytes are invalid.
  bool ok = bytes.has_value() && bytes->size() >= KeyLength;
  if (ok) {
    std::memcpy(key.data.data(), bytes->data(), KeyLength);
    ok = secp256k1_ec_seckey_verify(ctx(), key.data.data()) == 1;
  }
  // Wiped ahead of the throw, so a rejected key leaves no copy in this buffer either.
  if (bytes) ciphra::burnMem(bytes->data(), bytes->size());
  if (!ok) throw EthKeysException("Invalid private key!");
  return key;
}

PublicKey initPublicKey(std::string_view hexstr) {
  const std::optional<toolbin::Bytes> bytes = ciphra::fromHex(ciphra::stripSpaces(hexstr));
  PublicKey pk;
  if (!bytes || recoverPublicKey(*bytes, pk) != EthKeysStatus::Success) throw EthKeysException("Invalid public key!");
  return pk;
}

// Lengths of 34 to 63 bytes, and those below 33, are refused. A 65-byte serialized key is read as
// raw x|y too, so its lead byte 04 must be dropped by the caller. After Error, do not rely on the
// old content of `pubkey`.
EthKeysStatus recoverPublicKey(ByteView data, PublicKey& pubkey) {
  secp256k1_context* c = ctx();
  if (data.size() >= RawPublicKeySize) {
    uint8_t full[65];
    // The library parses an uncompressed point only with a lead byte, which the raw form lacks.
    full[0] = 0x04;
    std::memcpy(full + 1, data.data(), RawPublicKeySize);
    return secp256k1_ec_pubkey_parse(c, lib(pubkey), full, sizeof full) == 1 ? EthKeysStatus::Success
                                                                              : EthKeysStatus::Error;
  }
  if (data.size() == CompressedPubKeyLength)
    return secp256k1_ec_pubkey_parse(c, lib(pubkey), data.data(), data.size()) == 1 ? EthKeysStatus::Success
                                                                                     : EthKeysStatus::Error;
  setErrorMsg("Invalid public key!");
  return EthKeysStatus::Error;
}

void toRaw(const PublicKey& pubkey, std::span<uint8_t> data, bool compressed) {
  secp256k1_context* c = ctx();
  if (compressed) {
    TB_ASSERT(data.size() >= CompressedPubKeyLength);
    std::size_t len = CompressedPubKeyLength;
    if (secp256k1_ec_pubkey_serialize(c, data.data(), &len, lib(pubkey), SECP256K1_EC_COMPRESSED) != 1)
      raiseRefusal();
    return;
  }
  TB_ASSERT(data.size() >= RawPublicKeySize);
  uint8_t full[65];
  std::size_t len = sizeof full;
  if (secp256k1_ec_pubkey_serialize(c, full, &len, lib(pubkey), SECP256K1_EC_UNCOMPRESSED) != 1) raiseRefusal();
  // Skips the lead byte 04 at full[0], the reverse of what recoverPublicKey adds.
  std::memcpy(data.data(), full + 1, RawPublicKeySize);
}

ByteArray<RawPublicKeySize> getRaw(const PublicKey& pubkey) {
  ByteArray<RawPublicKeySize> out{};
  toRaw(pubkey, out);
  return out;
}

ByteArray<RawSignatureSize> getRaw(const Signature& sig) {
  ByteArray<RawSignatureSize> out{};
  int recid = 0;
  if (secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), out.data(), &recid, lib(sig)) != 1)
    raiseRefusal();
  // r and s fill bytes 0 to 63; the recovery id, 0 to 3, goes last, where recoverSignatureKey
  // looks for it.
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

EthKeysStatus signRawMessage(ByteView data, const PrivateKey& seckey, Signature& signature) {
  secp256k1_context* c = ctx();
  if (data.size() != KeyLength) {
    setErrorMsg("Size of message to sign must be KeyLength bytes!");
    return EthKeysStatus::Error;
  }
  // Signing into a local leaves the caller's `signature` unchanged on failure.
  Signature out;
  if (secp256k1_ecdsa_sign_recoverable(c, lib(out), data.data(), seckey.data.data(), nullptr, nullptr) != 1)
    return EthKeysStatus::Error;
  signature = out;
  return EthKeysStatus::Success;
}

EthKeysStatus recoverSignatureKey(ByteView data, ByteView msg, PublicKey& pubkey) {
  secp256k1_context* c = ctx();
  if (msg.size() < KeyLength) {
    setErrorMsg("Size of message to sign must be KeyLength bytes!");
    return EthKeysStatus::Error;
  }
  if (data.size() < RawSignatureSize) {
    setErrorMsg("Invalid signature!");
    return EthKeysStatus::Error;
  }
  Signature sig;
  // A recovery id above 3 is an illegal argument to the library: the callback records its text and
  // the call returns 0.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(c, lib(sig), data.data(), data[64]) != 1)
    return EthKeysStatus::Error;
  if (secp256k1_ecdsa_recover(c, lib(pubkey), lib(sig), msg.data()) != 1) {
    // The library reports a failed recovery by its result alone, so the text is set by hand.
    setErrorMsg("Signature verification has been failed!");
    return EthKeysStatus::Error;
  }
  return EthKeysStatus::Success;
}

EthKeysStatus ecdhAgree(const PrivateKey& seckey, const PublicKey& pubkey, SharedSecret& secret) {
  secp256k1_context* c = ctx();
  // secp256k1_ecdh ignores a refused key object once the illegal-argument
  // callback returns (it expects that callback to abort), so an empty key
  // would yield a bogus secret: check the object first.
  uint8_t probe[CompressedPubKeyLength];
  std::size_t probeLen = sizeof probe;
  if (secp256k1_ec_pubkey_serialize(c, probe, &probeLen, lib(pubkey), SECP256K1_EC_COMPRESSED) != 1)
    return EthKeysStatus::Error;
  uint8_t x[KeyLength];
  const int ok = secp256k1_ecdh(c, x, lib(pubkey), seckey.data.data(), copyX, nullptr);
  if (ok == 1) std::memcpy(secret.data.data(), x, KeyLength);
  // The scratch copy of the secret is wiped whether or not the agreement succeeded.
  ciphra::burnMem(x, sizeof x);
  return ok == 1 ? EthKeysStatus::Success : EthKeysStatus::Error;
}

}  // namespace eth::keys
