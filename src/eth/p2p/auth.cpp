/*
 * Builds and opens the two RLPx handshake messages, auth and ack, in the legacy fixed-length form
 * and the size-prefixed EIP-8 form, and derives the session secrets from them. A Handshake carries
 * the state: newHandshake draws this side's ephemeral key and nonce, and the decoders add what the
 * peer sent. The initiator calls authMessage, then decodeAckMessage; the responder calls
 * decodeAuthMessage, then ackMessage, which encrypts to the static key found in the auth.
 * getSecrets comes last on both sides, since it needs both nonces and the peer's ephemeral key.
 */
#include "eth/p2p/auth.hpp"

#include <cstring>
#include <initializer_list>
#include <memory>

#include "ciphra/hash.hpp"
#include "ciphra/sysrand.hpp"
#include "ciphra/utils.hpp"
#include "eth/rlp/object_serialization.hpp"
#include "toolbin/ranges/typedranges.hpp"

namespace eth::p2p {

namespace {

using toolbin::Bytes;

constexpr std::size_t SignatureLength = 65;
constexpr std::size_t RawKeyLength = 64;
constexpr std::size_t NonceLength = 32;

// Offsets in the legacy bodies.
constexpr std::size_t AuthSigOff = 0;
// Each offset is the end of the field before it: 65 signature bytes, then 32 of key hash end at
// 97, 64 of public key at 161 and 32 of nonce at 193, where one flag byte closes a 194-byte body.
// The ack runs 64, 96 and ends at 97 bytes.
constexpr std::size_t AuthKeyhashOff = 65;
constexpr std::size_t AuthPubkeyOff = 97;
constexpr std::size_t AuthNonceOff = 161;
constexpr std::size_t AuthFlagOff = 193;
constexpr std::size_t AckPubkeyOff = 0;
constexpr std::size_t AckNonceOff = 64;
constexpr std::size_t AckFlagOff = 96;

// A run of random draws for the padding length: a working source needs one or
// two; a source that keeps answering 0..23 is broken, not unlucky.
constexpr int MaxPaddingDraws = 1000;

// Scratch that held secret material is wiped on every path out.
template <class T>
struct Wiped {
  // Starts zeroed. The wrapper cannot be copied, so there is one place to wipe.
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { ciphra::burnMem(value); }
};

// Sized once, at construction: growing `value` later could move the bytes and leave an unwiped
// copy in the old block.
struct WipedBytes {
  Bytes value;
  explicit WipedBytes(std::size_t n) : value(n) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { ciphra::burnMem(value.data(), value.size()); }
};

ByteView view(const uint8_t* p, std::size_t n) { return ByteView(p, n); }

template <std::size_t N>
ByteView view(const ByteArray<N>& a) {
  return ByteView(a.data(), a.size());
}

// A short draw counts as failure, so a partly filled buffer never serves as nonce or padding.
bool fullDraw(void* p, std::size_t n) {
  return ciphra::randomBytes(p, n) == static_cast<int64_t>(n);
}

// Big-endian, as readEip8 expects: 500 is 0x01F4 and is written as 01 F4.
void putSize(uint8_t* out, std::size_t size) {
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size);
}

// The auth signature: the initiator's ephemeral key signs S xor initiatorNonce,
// S being the static-static ECDH. Whoever knows S can recover the ephemeral
// public key from the signature.
AuthStatus signAuth(Handshake& h, const keys::PublicKey& pubkey, ByteArray<65>& sigRaw) {
  keys::SharedSecret s;  // wipes itself
  if (keys::ecdhAgree(h.host.seckey, pubkey, s) != keys::EthKeysStatus::Success)
    return AuthStatus::EcdhError;
  Wiped<ByteArray<32>> msg;
  // The XOR yields exactly the 32 bytes signRawMessage insists on. The responder rebuilds the same
  // value from its own ECDH and the nonce in the message.
  for (std::size_t i = 0; i < 32; ++i) msg.value[i] = s.data[i] ^ h.initiatorNonce[i];
  keys::Signature sig{};
  if (keys::signRawMessage(view(msg.value), h.ephemeral.seckey, sig) !=
      keys::EthKeysStatus::Success)
    return AuthStatus::SignatureError;
  sigRaw = keys::getRaw(sig);
  // authMessagePreEIP8 encrypts to this field rather than to its argument, so signAuth has to run
  // before that step.
  h.remoteHPubkey = pubkey;
  return AuthStatus::Success;
}

// Recovers the initiator's ephemeral key from an auth signature.
AuthStatus recoverAuthSigner(const Handshake& h, const keys::PublicKey& remoteStatic,
                             ByteView signature, ByteView nonce, keys::PublicKey& out) {
  keys::SharedSecret s;  // wipes itself
  if (keys::ecdhAgree(h.host.seckey, remoteStatic, s) != keys::EthKeysStatus::Success)
    return AuthStatus::EcdhError;
  Wiped<ByteArray<32>> msg;
  // ECDH gives both ends the same S, so this is the message signAuth signed. Recovery has no
  // expected key to compare with: a different S or nonce tends to yield some other key, and the
  // two sides' secrets then disagree.
  for (std::size_t i = 0; i < 32; ++i) msg.value[i] = s.data[i] ^ nonce[i];
  if (keys::recoverSignatureKey(signature, view(msg.value), out) != keys::EthKeysStatus::Success)
    return AuthStatus::SignatureError;
  return AuthStatus::Success;
}

// Writes size prefix, then ECIES(pubkey, body || padding) with the prefix as
// shared MAC data. `minPadding` keeps size-prefixed auths longer than a
// legacy one, so that the receiver's length dispatch never mistakes them.
AuthStatus writeEip8(const keys::PublicKey& pubkey, const Bytes& body, int minPadding,
                     std::span<uint8_t> output, std::size_t& outlen) {
  // One byte gives 0 to 255, and draws below minPadding are repeated. With a minimum of 24, a draw
  // of 10 is thrown away and 200 is taken; a negative minimum takes the first draw, even 0. A
  // minimum above 255 could never be met and would end in RandomError.
  uint8_t padLen = 0;
  int draws = 0;
  do {
    if (++draws > MaxPaddingDraws || !fullDraw(&padLen, 1)) return AuthStatus::RandomError;
  } while (static_cast<int>(padLen) < minPadding);

  WipedBytes plain(body.size() + padLen);
  std::memcpy(plain.value.data(), body.data(), body.size());
  // The padding starts right after the body. Its length is not sent, because the RLP list itself
  // tells the receiver where the body ends.
  if (padLen != 0 && !fullDraw(plain.value.data() + body.size(), padLen))
    return AuthStatus::RandomError;

  const std::size_t size = EciesOverhead + plain.value.size();
  const std::size_t total = size + 2;
  if (output.size() < total) return AuthStatus::BufferOverrun;
  // The prefix must be in place before encryption, which authenticates its two bytes. It counts
  // the encrypted part without itself, hence total = size + 2.
  putSize(output.data(), size);
  if (eciesEncrypt(view(plain.value.data(), plain.value.size()), output.subspan(2, size), pubkey,
                   view(output.data(), 2)) != EciesStatus::Success)
    return AuthStatus::EciesError;
  outlen = total;
  return AuthStatus::Success;
}

// Opens a size-prefixed message and hands the first RLP item of its
// plaintext, which must be a list, to `parse`. Whatever the RLP reader raises
// on the way is RlpError. The plaintext is wiped afterwards.
template <class Parse>
AuthStatus readEip8(Handshake& h, ByteView m, AuthStatus wrongShape, Parse&& parse) {
  if (m.size() < 2) return AuthStatus::IncompleteError;
  const std::size_t size = (std::size_t{m[0]} << 8) | m[1];
  // Set ahead of the length check, so that on IncompleteError the caller knows how much to read: a
  // prefix of 01 F4 announces 500 bytes and makes expectedLength 502.
  h.expectedLength = static_cast<int64_t>(size) + 2;
  if (m.size() < size + 2) return AuthStatus::IncompleteError;
  // A size no larger than the overhead leaves no plaintext, and a smaller one would make the
  // subtraction below wrap around.
  if (size <= EciesOverhead) return AuthStatus::EciesError;
  // Shared with the reader's range; this handle keeps the right to wipe it.
  const auto plain = std::make_shared<Bytes>(size - EciesOverhead);
  AuthStatus st = AuthStatus::Success;
  if (eciesDecrypt(m.subspan(2, size), std::span<uint8_t>(*plain), h.host.seckey, m.first(2)) !=
      EciesStatus::Success) {
    st = AuthStatus::EciesError;
  } else {
    try {
      // Only the first item counts (the padding follows it), and lists
      // longer than needed are accepted for forward compatibility.
      const auto r =
          rlp::rlpFromBytes(toolbin::toImmutableRange(std::shared_ptr<const Bytes>(plain)));
      // `parse` gets views into `plain`, so it must copy whatever it keeps before the wipe below.
      st = r.isList() ? parse(r) : wrongShape;
    } catch (const toolbin::CatchableError&) {
      st = AuthStatus::RlpError;
    }
  }
  ciphra::burnMem(plain->data(), plain->size());
  return st;
}

// True when `list` has at least as many items as `lengths` and item i is a
// byte string of exactly lengths[i] bytes.
bool hasBlobs(const rlp::Rlp& list, std::initializer_list<int64_t> lengths) {
  // Extra items pass, missing ones do not. The exact lengths checked below are what allow the
  // decoders to copy 32 nonce bytes and read the version at index 0 without further tests.
  if (list.listLen() < static_cast<int64_t>(lengths.size())) return false;
  int64_t i = 0;
  for (const int64_t len : lengths) {
    const rlp::Rlp item = list.listElem(i++);
    if (!item.isBlob() || item.blobLen() != len) return false;
  }
  return true;
}

// The payload of item i; it points into the plaintext, which outlives it.
ByteView blob(const rlp::Rlp& list, int64_t i) { return list.listElem(i).toBytes().view(); }

// The length dispatch shared by both decoders: exactly the legacy length is
// tried as legacy first and then as size-prefixed; more is size-prefixed only.
template <class Legacy, class Eip8>
AuthStatus decodeEither(Handshake& h, ByteView input, std::size_t legacyLength, Legacy&& legacy,
                        Eip8&& eip8) {
  if (input.size() < legacyLength) return AuthStatus::IncompleteError;
  // A failed legacy attempt is not final at this length: the input may be the start of a longer
  // size-prefixed message. The second decoder then reads the prefix, and its status is the one
  // returned.
  if (input.size() == legacyLength && legacy(h, input) == AuthStatus::Success)
    return AuthStatus::Success;
  const auto st = eip8(h, input);
  // Remembered so that ackMessage answers a size-prefixed auth in the same form.
  if (st == AuthStatus::Success) h.flags.incl(HandshakeFlag::Eip8);
  return st;
}

}  // namespace

const char* name(HandshakeFlag f) noexcept {
  switch (f) {
    case HandshakeFlag::Initiator: return "Initiator";
    case HandshakeFlag::Responder: return "Responder";
    case HandshakeFlag::Eip8: return "Eip8";
  }
  return "HandshakeFlag(unknown)";
}

const char* name(AuthStatus s) noexcept {
  switch (s) {
    case AuthStatus::Success: return "Success";
    case AuthStatus::RandomError: return "RandomError";
    case AuthStatus::EcdhError: return "EcdhError";
    case AuthStatus::BufferOverrun: return "BufferOverrun";
    case AuthStatus::SignatureError: return "SignatureError";
    case AuthStatus::EciesError: return "EciesError";
    case AuthStatus::InvalidPubKey: return "InvalidPubKey";
    case AuthStatus::InvalidAuth: return "InvalidAuth";
    case AuthStatus::InvalidAck: return "InvalidAck";
    case AuthStatus::RlpError: return "RlpError";
    case AuthStatus::IncompleteError: return "IncompleteError";
  }
  return "AuthStatus(unknown)";
}

// Clears the private keys and both nonces, which feed the session secrets. Public keys, flags and
// version stay, but the object can no longer take part in a handshake.
void burnMem(Handshake& h) noexcept {
  ciphra::burnMem(h.host.seckey.data);
  ciphra::burnMem(h.ephemeral.seckey.data);
  ciphra::burnMem(h.initiatorNonce);
  ciphra::burnMem(h.responderNonce);
}

// Overwrites the whole object as raw bytes, MAC states included, so ConnectionSecret must not gain
// members that own memory, such as a string.
void burnMem(ConnectionSecret& s) noexcept { ciphra::burnMem(static_cast<void*>(&s), sizeof s); }

Handshake::~Handshake() { burnMem(*this); }
ConnectionSecret::~ConnectionSecret() { burnMem(*this); }

// Draws only this side's nonce; the other one arrives with the peer's message. expectedLength
// starts as the shortest input the matching decoder accepts: a legacy ack for the initiator, a
// legacy auth otherwise. `host` is not set here and must hold the static key pair before a message
// is built or opened.
Handshake newHandshake(HandshakeFlags flags, uint8_t version) {
  Handshake h;
  h.flags = flags;
  h.version = version;
  h.ephemeral = keys::newKeyPair();
  ByteArray<32>* nonce = nullptr;
  if (flags.contains(HandshakeFlag::Initiator)) {
    h.expectedLength = static_cast<int64_t>(LegacyAckLength);
    nonce = &h.initiatorNonce;
  } else {
    h.expectedLength = static_cast<int64_t>(LegacyAuthLength);
    nonce = &h.responderNonce;
  }
  if (!fullDraw(nonce->data(), nonce->size())) throw AuthException("Could not obtain random data!");
  return h;
}

// The item order (signature, static key, nonce, version) and sizes must match the check in
// decodeAuthMessageEip8. outlen stays 0 unless the whole message was written.
AuthStatus authMessageEIP8(Handshake& h, const keys::PublicKey& pubkey, std::span<uint8_t> output,
                           std::size_t& outlen) {
  TB_ASSERT(h.flags.contains(HandshakeFlag::Eip8));
  outlen = 0;
  ByteArray<65> sig{};
  if (auto st = signAuth(h, pubkey, sig); st != AuthStatus::Success) return st;

  const auto hostRaw = keys::getRaw(h.host.pubkey);
  const uint8_t ver[1] = {h.version};
  auto w = rlp::initRlpList(4);
  w.appendBlob(view(sig));
  w.appendBlob(view(hostRaw));
  w.appendBlob(view(h.initiatorNonce));
  w.appendBlob(ByteView(ver, 1));
  // With a version below 128 the items take 67, 66, 33 and 1 bytes and the list header 2, so the
  // body has 169. Against the 194-byte legacy body the minimum padding is 194 - 169 - 2 + 1 = 24;
  // the ECIES overhead is in both lengths and cancels out.
  Bytes body = w.takeOutput();
  // The padding keeps the message longer than a legacy auth, so the
  // receiver's length dispatch never reads it as one.
  const int minPadding =
      static_cast<int>(LegacyAuthLength) - static_cast<int>(body.size() + EciesOverhead + 2) + 1;
  const auto st = writeEip8(pubkey, body, minPadding, output, outlen);
  ciphra::burnMem(body.data(), body.size());
  return st;
}

// Fills the body by offset and encrypts it without size prefix or shared MAC data. The result is
// exactly LegacyAuthLength bytes, the length by which decodeEither picks the legacy decoder.
AuthStatus authMessagePreEIP8(Handshake& h, const keys::PublicKey& pubkey,
                              std::span<uint8_t> output, std::size_t& outlen) {
  outlen = 0;
  ByteArray<65> sig{};
  if (auto st = signAuth(h, pubkey, sig); st != AuthStatus::Success) return st;

  Wiped<ByteArray<AuthMessageV4Length>> body;
  uint8_t* b = body.value.data();
  std::memcpy(b + AuthSigOff, sig.data(), SignatureLength);
  const auto ephRaw = keys::getRaw(h.ephemeral.pubkey);
  // Hashes the raw x|y form, not the library's internal layout of the key.
  const auto keyhash = ciphra::keccak256::digest(view(ephRaw));
  std::memcpy(b + AuthKeyhashOff, keyhash.data.data(), 32);
  const auto hostRaw = keys::getRaw(h.host.pubkey);
  std::memcpy(b + AuthPubkeyOff, hostRaw.data(), RawKeyLength);
  std::memcpy(b + AuthNonceOff, h.initiatorNonce.data(), NonceLength);
  b[AuthFlagOff] = 0;

  if (output.size() < LegacyAuthLength) return AuthStatus::BufferOverrun;
  if (eciesEncrypt(view(body.value), output.first(LegacyAuthLength), h.remoteHPubkey, ByteView{}) !=
      EciesStatus::Success)
    return AuthStatus::EciesError;
  outlen = LegacyAuthLength;
  return AuthStatus::Success;
}

AuthStatus authMessage(Handshake& h, const keys::PublicKey& pubkey, std::span<uint8_t> output,
                       std::size_t& outlen) {
  if (h.flags.contains(HandshakeFlag::Eip8)) return authMessageEIP8(h, pubkey, output, outlen);
  return authMessagePreEIP8(h, pubkey, output, outlen);
}

// On the responder's side a decoded auth must come first, because it supplies h.remoteHPubkey, the
// key the ack is encrypted to.
AuthStatus ackMessageEIP8(Handshake& h, std::span<uint8_t> output, std::size_t& outlen) {
  TB_ASSERT(h.flags.contains(HandshakeFlag::Eip8));
  const auto ephRaw = keys::getRaw(h.ephemeral.pubkey);
  const uint8_t ver[1] = {h.version};
  auto w = rlp::initRlpList(3);
  w.appendBlob(view(ephRaw));
  w.appendBlob(view(h.responderNonce));
  w.appendBlob(ByteView(ver, 1));
  // The items take 66, 33 and 1 bytes plus a 2-byte header, 102 in all for a version below 128.
  // That exceeds the 97-byte legacy body already: the minimum becomes 97 - 102 - 2 + 1 = -6, so
  // the first draw is taken.
  Bytes body = w.takeOutput();
  outlen = 0;
  // A size-prefixed ack is always longer than a legacy one, whatever padding.
  const int minPadding =
      static_cast<int>(LegacyAckLength) - static_cast<int>(body.size() + EciesOverhead + 2) + 1;
  const auto st = writeEip8(h.remoteHPubkey, body, minPadding, output, outlen);
  ciphra::burnMem(body.data(), body.size());
  return st;
}

// The ephemeral key travels in the body itself, whereas an auth leaves it to be recovered from the
// signature. As in ackMessageEIP8, h.remoteHPubkey must be known.
AuthStatus ackMessagePreEIP8(Handshake& h, std::span<uint8_t> output, std::size_t& outlen) {
  outlen = 0;
  Wiped<ByteArray<AckMessageV4Length>> body;
  uint8_t* b = body.value.data();
  const auto ephRaw = keys::getRaw(h.ephemeral.pubkey);
  std::memcpy(b + AckPubkeyOff, ephRaw.data(), RawKeyLength);
  std::memcpy(b + AckNonceOff, h.responderNonce.data(), NonceLength);
  b[AckFlagOff] = 0;
  if (output.size() < LegacyAckLength) return AuthStatus::BufferOverrun;
  if (eciesEncrypt(view(body.value), output.first(LegacyAckLength), h.remoteHPubkey, ByteView{}) !=
      EciesStatus::Success)
    return AuthStatus::EciesError;
  outlen = LegacyAckLength;
  return AuthStatus::Success;
}

AuthStatus ackMessage(Handshake& h, std::span<uint8_t> output, std::size_t& outlen) {
  if (h.flags.contains(HandshakeFlag::Eip8)) return ackMessageEIP8(h, output, outlen);
  return ackMessagePreEIP8(h, output, outlen);
}

// The legacy body has no version field, so h.version keeps its value. Bytes beyond
// LegacyAuthLength are not looked at.
AuthStatus decodeAuthMessageV4(Handshake& h, ByteView m) {
  TB_ASSERT(h.flags.contains(HandshakeFlag::Responder));
  if (m.size() < LegacyAuthLength) return AuthStatus::IncompleteError;
  Wiped<ByteArray<AuthMessageV4Length>> body;
  if (eciesDecrypt(m.first(LegacyAuthLength), std::span<uint8_t>(body.value), h.host.seckey,
                   ByteView{}) != EciesStatus::Success)
    return AuthStatus::EciesError;
  const uint8_t* b = body.value.data();
  keys::PublicKey remoteStatic{};
  if (keys::recoverPublicKey(view(b + AuthPubkeyOff, RawKeyLength), remoteStatic) !=
      keys::EthKeysStatus::Success)
    return AuthStatus::InvalidPubKey;
  // The keyhash and flag fields are not examined: peers are known to fill
  // them loosely, and the signature already binds the ephemeral key.
  const auto st = recoverAuthSigner(h, remoteStatic, view(b + AuthSigOff, SignatureLength),
                                    view(b + AuthNonceOff, NonceLength), h.remoteEPubkey);
  if (st != AuthStatus::Success) return st;
  // Stored only after the signer was recovered, so a failed legacy attempt leaves the nonce and
  // static key alone for the size-prefixed attempt that may follow.
  std::memcpy(h.initiatorNonce.data(), b + AuthNonceOff, NonceLength);
  h.remoteHPubkey = remoteStatic;
  return AuthStatus::Success;
}

AuthStatus decodeAuthMessageEip8(Handshake& h, ByteView m) {
  return readEip8(h, m, AuthStatus::InvalidAuth, [&h](const rlp::Rlp& r) {
    if (!hasBlobs(r, {65, 64, 32, 1})) return AuthStatus::InvalidAuth;
    keys::PublicKey remoteStatic{};
    if (keys::recoverPublicKey(blob(r, 1), remoteStatic) != keys::EthKeysStatus::Success)
      return AuthStatus::InvalidPubKey;
    const ByteView nonce = blob(r, 2);
    const auto st = recoverAuthSigner(h, remoteStatic, blob(r, 0), nonce, h.remoteEPubkey);
    if (st != AuthStatus::Success) return st;
    std::memcpy(h.initiatorNonce.data(), nonce.data(), NonceLength);
    h.remoteHPubkey = remoteStatic;
    // The peer's version replaces the one given to newHandshake, and ackMessageEIP8 will send this
    // value back.
    h.version = blob(r, 3)[0];
    return AuthStatus::Success;
  });
}

AuthStatus decodeAuthMessage(Handshake& h, ByteView input) {
  return decodeEither(h, input, LegacyAuthLength, decodeAuthMessageV4, decodeAuthMessageEip8);
}

AuthStatus decodeAckMessageV4(Handshake& h, ByteView m) {
  TB_ASSERT(h.flags.contains(HandshakeFlag::Initiator));
  if (m.size() < LegacyAckLength) return AuthStatus::IncompleteError;
  Wiped<ByteArray<AckMessageV4Length>> body;
  if (eciesDecrypt(m.first(LegacyAckLength), std::span<uint8_t>(body.value), h.host.seckey,
                   ByteView{}) != EciesStatus::Success)
    return AuthStatus::EciesError;
  const uint8_t* b = body.value.data();
  // Parsed straight into the handshake, so remoteEPubkey is meaningful only when this decoder
  // returns Success.
  if (keys::recoverPublicKey(view(b + AckPubkeyOff, RawKeyLength), h.remoteEPubkey) !=
      keys::EthKeysStatus::Success)
    return AuthStatus::InvalidPubKey;
  std::memcpy(h.responderNonce.data(), b + AckNonceOff, NonceLength);
  return AuthStatus::Success;
}

AuthStatus decodeAckMessageEip8(Handshake& h, ByteView m) {
  return readEip8(h, m, AuthStatus::InvalidAck, [&h](const rlp::Rlp& r) {
    if (!hasBlobs(r, {64, 32, 1})) return AuthStatus::InvalidAck;
    if (keys::recoverPublicKey(blob(r, 0), h.remoteEPubkey) != keys::EthKeysStatus::Success)
      return AuthStatus::InvalidPubKey;
    // blob() gives a view into plaintext that readEip8 wipes on return, hence the copy.
    std::memcpy(h.responderNonce.data(), blob(r, 1).data(), NonceLength);
    h.version = blob(r, 2)[0];
    return AuthStatus::Success;
  });
}

AuthStatus decodeAckMessage(Handshake& h, ByteView input) {
  return decodeEither(h, input, LegacyAckLength, decodeAckMessageV4, decodeAckMessageEip8);
}

// Both sides must pass the same two messages byte for byte, or their MAC states will differ.
// `secret` is written only at the end, so it is unchanged on EcdhError.
AuthStatus getSecrets(const Handshake& h, ByteView authmsg, ByteView ackmsg,
                      ConnectionSecret& secret) {
  keys::SharedSecret e;  // wipes itself
  if (keys::ecdhAgree(h.ephemeral.seckey, h.remoteEPubkey, e) != keys::EthKeysStatus::Success)
    return AuthStatus::EcdhError;
  const ByteView ev(e.data.data(), e.data.size());

  Wiped<ciphra::KeccakContext> ctx;
  // Hashes a followed by b. The one context is restarted for each call and cleared after it, and
  // the digest is wiped once copied out.
  auto hashPair = [&](ByteView a, ByteView b, ByteArray<32>& out) {
    ciphra::init(ctx.value);
    ciphra::update(ctx.value, a);
    ciphra::update(ctx.value, b);
    auto d = ciphra::finish(ctx.value);
    out = d.data;
    ciphra::burnMem(d);
    ciphra::clear(ctx.value);
  };

  Wiped<ByteArray<32>> nonces, shared, aes, mac;
  // Each result feeds the next: nonces, then shared, aes and mac, the last three each hashed with
  // the ECDH secret in front. The responder's nonce goes first whatever the local role, otherwise
  // the two sides would derive different keys.
  hashPair(view(h.responderNonce), view(h.initiatorNonce), nonces.value);
  hashPair(ev, view(nonces.value), shared.value);
  hashPair(ev, view(shared.value), aes.value);
  hashPair(ev, view(aes.value), mac.value);

  // Each MAC state starts from mac xor the nonce of the side that did not
  // write the message, then absorbs that message.
  Wiped<ByteArray<32>> x;
  Wiped<ciphra::KeccakContext> a, b;
  for (std::size_t i = 0; i < 32; ++i) x.value[i] = mac.value[i] ^ h.responderNonce[i];
  ciphra::init(a.value);
  ciphra::update(a.value, view(x.value));
  ciphra::update(a.value, authmsg);
  for (std::size_t i = 0; i < 32; ++i) x.value[i] = mac.value[i] ^ h.initiatorNonce[i];
  ciphra::init(b.value);
  ciphra::update(b.value, view(x.value));
  ciphra::update(b.value, ackmsg);

  secret.aesKey = aes.value;
  secret.macKey = mac.value;
  // What one side sends, the other receives. State `a` absorbed the auth, so it is egress for the
  // initiator, who wrote it, and ingress for the responder; `b` absorbed the ack and goes the
  // other way round. Neither was finished, so both can go on absorbing data.
  if (h.flags.contains(HandshakeFlag::Initiator)) {
    secret.egressMac = a.value;
    secret.ingressMac = b.value;
  } else {
    secret.egressMac = b.value;
    secret.ingressMac = a.value;
  }
  return AuthStatus::Success;
}

}  // namespace eth::p2p
