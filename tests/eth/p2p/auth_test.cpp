/*
 * Checks the handshake that opens an encrypted peer connection: building and decoding the auth and
 * ack messages, in the legacy and the size-prefixed form, and deriving the session secrets from
 * them. An initiator sends an auth, the responder decodes it and answers with an ack, and each
 * side then calls getSecrets with both messages as sent. Published vectors fix the byte format,
 * in-memory exchanges check that both sides agree, and tables of altered messages check the
 * refusals. Later groups cover builder failures, a failing random source, status names and wiping.
 */
#include "eth/p2p/auth.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "ciphra/sysrand.hpp"
#include "eth/p2p/ecies.hpp"
#include "eth/p2p/rlpx_fixtures.hpp"
#include "eth/rlp/reader.hpp"
#include "eth/rlp/writer.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using namespace eth;
using namespace eth::p2p;
using namespace rlpxtest;

// Goes through the raw form, so keys are compared by coordinates and a mismatch prints as bytes.
Bytes keyBytes(const keys::PublicKey& k) {
  const auto raw = rawKey(k);
  return Bytes(raw.begin(), raw.end());
}

Bytes arrBytes(const toolbin::ByteArray<32>& a) { return Bytes(a.begin(), a.end()); }

std::string hexOf(ByteView b) { return toolbin::toHex(b); }

// A responder holding key B, as in the published exchange.
Handshake responderB() {
  // Starts without the Eip8 flag: a responder learns the form from the auth it decodes.
  Handshake h = newHandshake({HandshakeFlag::Responder});
  h.host = vectorKeyPair("static_key_b");
  return h;
}

Handshake initiatorA() {
  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  h.host = vectorKeyPair("static_key_a");
  return h;
}

// ---------------------------------------------------------------------------
// Published vectors: other implementations' messages decode byte for byte.

struct AuthVector {
  const char* name;
  // Names the form of the message and, with it, the state the Eip8 flag must have after decoding.
  bool eip8;
  uint8_t version;  // what the handshake holds afterwards (0: left as it was)
};

TEST(AuthVectors, AuthMessagesDecodeWithKeyB) {
  const AuthVector cases[] = {{"auth1", false, 0}, {"auth2", true, 4}, {"auth3", true, 56}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = responderB();
    // A legacy message carries no version, so starting from 0 shows that decoding one leaves the
    // field alone.
    h.version = 0;
    ASSERT_EQ(decodeAuthMessage(h, vec(c.name)), AuthStatus::Success);
    EXPECT_EQ(h.flags.contains(HandshakeFlag::Eip8), c.eip8);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(keyBytes(h.remoteHPubkey), keyBytes(vectorKeyPair("static_key_a").pubkey));
    EXPECT_EQ(keyBytes(h.remoteEPubkey), keyBytes(vectorKeyPair("ephemeral_key_a").pubkey));
    EXPECT_EQ(arrBytes(h.initiatorNonce), vec("nonce_a"));
    if (c.eip8) {
      // The prefix counts only what follows it, so the expected length, prefix included, is the
      // size of the whole message.
      EXPECT_EQ(h.expectedLength, static_cast<int64_t>(vec(c.name).size()));
    }
  }
}

TEST(AuthVectors, AckMessagesDecodeWithKeyA) {
  const AuthVector cases[] = {{"ack1", false, 0}, {"ack2", true, 4}, {"ack3", true, 57}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = initiatorA();
    // Drops the Eip8 flag that initiatorA sets, so its state afterwards comes from decoding the
    // ack.
    h.flags = HandshakeFlags{HandshakeFlag::Initiator};
    h.version = 0;
    ASSERT_EQ(decodeAckMessage(h, vec(c.name)), AuthStatus::Success);
    EXPECT_EQ(h.flags.contains(HandshakeFlag::Eip8), c.eip8);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(keyBytes(h.remoteEPubkey), keyBytes(vectorKeyPair("ephemeral_key_b").pubkey));
    EXPECT_EQ(arrBytes(h.responderNonce), vec("nonce_b"));
  }
}

// B, with the published ephemeral key and nonce, derives the published
// secrets; A derives the same keys, and A's egress MAC equals B's ingress.
TEST(AuthVectors, SecretsOfBothSidesMatchPublishedValues) {
  Handshake b = responderB();
  // newHandshake draws a random ephemeral key and nonce. The published secrets hold only for the
  // published ones, so both are replaced before getSecrets runs.
  b.ephemeral = vectorKeyPair("ephemeral_key_b");
  std::memcpy(b.responderNonce.data(), vec("nonce_b").data(), 32);
  // Decoding has to come first: it supplies the peer's ephemeral key and the initiator nonce that
  // getSecrets needs.
  ASSERT_EQ(decodeAuthMessage(b, vec("auth2")), AuthStatus::Success);
  ConnectionSecret sb;
  ASSERT_EQ(getSecrets(b, vec("auth2"), vec("ack2"), sb), AuthStatus::Success);
  EXPECT_EQ(arrBytes(sb.aesKey), vec("aes_secret"));
  EXPECT_EQ(arrBytes(sb.macKey), vec("mac_secret"));
  // A copy takes the test text, so the running MAC state in sb stays as derived.
  ciphra::KeccakContext ingress = sb.ingressMac;
  ciphra::update(ingress, std::string_view("foo"));
  EXPECT_EQ(digestHex(ingress), hexOf(vec("ingress_mac_foo")));

  Handshake a = initiatorA();
  a.ephemeral = vectorKeyPair("ephemeral_key_a");
  std::memcpy(a.initiatorNonce.data(), vec("nonce_a").data(), 32);
  ASSERT_EQ(decodeAckMessage(a, vec("ack2")), AuthStatus::Success);
  ConnectionSecret sa;
  ASSERT_EQ(getSecrets(a, vec("auth2"), vec("ack2"), sa), AuthStatus::Success);
  EXPECT_EQ(arrBytes(sa.aesKey), vec("aes_secret"));
  EXPECT_EQ(arrBytes(sa.macKey), vec("mac_secret"));
  ciphra::KeccakContext egress = sa.egressMac;
  ciphra::update(egress, std::string_view("foo"));
  // A's outgoing state must give the value published for B's incoming one, since each side's
  // egress is the other's ingress.
  EXPECT_EQ(digestHex(egress), hexOf(vec("ingress_mac_foo")));
  EXPECT_EQ(digestHex(sa.ingressMac), digestHex(sb.egressMac));
}

// ---------------------------------------------------------------------------
// Two sides in memory.

TEST(AuthExchange, BothFormsAgreeOnKeysAndCrossedMacStates) {
  for (bool eip8 : {true, false}) {
    SCOPED_TRACE(eip8 ? "size-prefixed" : "legacy");
    Exchange x;
    runExchange(eip8, x);
    // A fatal assertion inside runExchange returns only from that function, so the test has to
    // stop itself before using a half-filled exchange.
    if (HasFatalFailure()) return;
    EXPECT_EQ(x.responder.flags.contains(HandshakeFlag::Eip8), eip8);
    EXPECT_EQ(x.initiator.flags.contains(HandshakeFlag::Eip8), eip8);
    if (!eip8) {
      // Legacy messages have fixed lengths; the size-prefixed ones vary with their random padding
      // and are bounded in the next test.
      EXPECT_EQ(x.auth.size(), LegacyAuthLength);
      EXPECT_EQ(x.ack.size(), LegacyAckLength);
    }
    EXPECT_EQ(keyBytes(x.responder.remoteHPubkey), keyBytes(x.initiator.host.pubkey));
    EXPECT_EQ(x.initiatorSecret.aesKey, x.responderSecret.aesKey);
    EXPECT_EQ(x.initiatorSecret.macKey, x.responderSecret.macKey);
    EXPECT_NE(x.initiatorSecret.aesKey, x.initiatorSecret.macKey);
    EXPECT_EQ(digestHex(x.initiatorSecret.egressMac), digestHex(x.responderSecret.ingressMac));
    EXPECT_EQ(digestHex(x.initiatorSecret.ingressMac), digestHex(x.responderSecret.egressMac));
    // The two directions must start from different states, or one side's traffic could pass as the
    // other's.
    EXPECT_NE(digestHex(x.initiatorSecret.egressMac), digestHex(x.initiatorSecret.ingressMac));
  }
}

// Size-prefixed messages are never of the legacy length, and their first two
// bytes are the length of what follows.
TEST(AuthExchange, SizePrefixedLengthsStayInRange) {
  Handshake r = newHandshake({HandshakeFlag::Responder, HandshakeFlag::Eip8});
  r.host = keys::newKeyPair();
  // No auth is decoded here, so the key that the ack is encrypted to is set by hand.
  r.remoteHPubkey = keys::newKeyPair().pubkey;
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  i.host = keys::newKeyPair();
  Bytes out(MaxAuthMessageLength);
  bool sawShortAck = false;
  // Padding is drawn anew for each message, so many rounds are needed to see the spread of
  // lengths.
  for (int round = 0; round < 150; ++round) {
    std::size_t n = 0;
    ASSERT_EQ(authMessage(i, r.host.pubkey, out, n), AuthStatus::Success);
    // 308 is one more than the 307 bytes of a legacy auth, so length alone keeps the two forms
    // apart.
    EXPECT_GE(n, 308u);
    EXPECT_LE(n, 539u);
    // The prefix is big-endian and leaves itself out: a 400-byte message starts with 01 8E, which
    // is 398, and 398 + 2 = 400.
    EXPECT_EQ((std::size_t{out[0]} << 8 | out[1]) + 2, n);
    ASSERT_EQ(ackMessage(r, out, n), AuthStatus::Success);
    EXPECT_GE(n, 217u);
    EXPECT_LE(n, 472u);
    EXPECT_EQ((std::size_t{out[0]} << 8 | out[1]) + 2, n);
    // Any length below 241 counts as short; one in 150 rounds is enough.
    sawShortAck = sawShortAck || n < 217 + 24;
  }
  // Ack padding is not floored like the auth's: short ones do occur.
  EXPECT_TRUE(sawShortAck);
}

TEST(AuthExchange, ResponderAnswersWithOwnVersionAndInitiatorStoresPeers) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  // An auth announcing version 5 from a fresh initiator to the same responder key.
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8}, 5);
  i.host = keys::newKeyPair();
  Handshake r = newHandshake({HandshakeFlag::Responder});
  r.host = x.responder.host;
  Bytes auth(MaxAuthMessageLength);
  std::size_t n = 0;
  ASSERT_EQ(authMessage(i, r.host.pubkey, auth, n), AuthStatus::Success);
  auth.resize(n);
  ASSERT_EQ(decodeAuthMessage(r, auth), AuthStatus::Success);
  EXPECT_EQ(r.version, 5);
  // Decoding stored the initiator's version 5 in this field, and the ack announces whatever it
  // holds, so it must be set back before answering.
  r.version = HandshakeVersion;  // what the session does
  Bytes ack(MaxAckMessageLength);
  ASSERT_EQ(ackMessage(r, ack, n), AuthStatus::Success);
  ack.resize(n);
  ASSERT_EQ(decodeAckMessage(i, ack), AuthStatus::Success);
  // The ack in turn replaces the initiator's own 5 with the responder's version.
  EXPECT_EQ(i.version, 4);
}

// ---------------------------------------------------------------------------
// Lengths, prefixes and incomplete input.

TEST(AuthDecode, IncompleteInputAndExpectedLength) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  const Bytes& auth = x.auth;
  // The steps below need an auth longer than the legacy length, so that 307 bytes are still only
  // part of it.
  ASSERT_GT(auth.size(), LegacyAuthLength);

  Handshake r = newHandshake({HandshakeFlag::Responder});
  r.host = x.responder.host;
  // Below the legacy length the decoder cannot try either form yet, so it asks for 307 bytes
  // first.
  EXPECT_EQ(decodeAuthMessage(r, ByteView(auth).first(306)), AuthStatus::IncompleteError);
  EXPECT_EQ(r.expectedLength, 307);
  // With 307 bytes the legacy attempt runs and fails. The prefix is then read, and the expected
  // length grows to the full message while the Eip8 flag stays clear.
  EXPECT_EQ(decodeAuthMessage(r, ByteView(auth).first(307)), AuthStatus::IncompleteError);
  EXPECT_EQ(r.expectedLength, static_cast<int64_t>(auth.size()));
  EXPECT_FALSE(r.flags.contains(HandshakeFlag::Eip8));
  // An incomplete result leaves the handshake usable: the same record decodes the message once all
  // its bytes are there.
  ASSERT_EQ(decodeAuthMessage(r, auth), AuthStatus::Success);
  EXPECT_TRUE(r.flags.contains(HandshakeFlag::Eip8));

  // The same for the ack on the initiator's side.
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  i.host = x.initiator.host;
  // The ack takes the same two steps, with 210 bytes as its legacy length.
  EXPECT_EQ(decodeAckMessage(i, ByteView(x.ack).first(209)), AuthStatus::IncompleteError);
  EXPECT_EQ(i.expectedLength, 210);
  EXPECT_EQ(decodeAckMessage(i, ByteView(x.ack).first(210)), AuthStatus::IncompleteError);
  EXPECT_EQ(i.expectedLength, static_cast<int64_t>(x.ack.size()));
  EXPECT_EQ(decodeAckMessage(i, x.ack), AuthStatus::Success);
  // Bytes after the announced size are ignored.
  Bytes longer = x.ack;
  longer.push_back(0xAA);
  EXPECT_EQ(decodeAckMessage(i, longer), AuthStatus::Success);
}

TEST(AuthDecode, SizePrefixIsAuthenticatedAndBounded) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  const std::size_t size = (std::size_t{x.auth[0]} << 8) | x.auth[1];
  // A smaller announced size still fits the input, so only the tag notices.
  for (std::size_t newSize : {size - 1, size - 0x100 < 114 ? std::size_t{114} : size - 0x100}) {
    // The second size is 256 less but at least 114, just above the refused sizes tried below: a
    // 308-byte auth announces 306, and 306 - 256 = 50 becomes 114.
    Bytes m = x.auth;
    m[0] = static_cast<uint8_t>(newSize >> 8);
    m[1] = static_cast<uint8_t>(newSize);
    Handshake r = newHandshake({HandshakeFlag::Responder});
    r.host = x.responder.host;
    // The prefix is part of the authenticated data, so changing it breaks the tag even though the
    // bytes after it are untouched.
    EXPECT_EQ(decodeAuthMessage(r, m), AuthStatus::EciesError) << newSize;
  }
  // Sizes that cannot hold an ECIES message at all.
  for (unsigned small : {0u, 50u, 113u}) {
    // 400 bytes are more than either legacy length and any size announced here, so the refusal
    // cannot be a request for more input.
    Bytes m(400, 0x11);
    m[0] = 0;
    m[1] = static_cast<uint8_t>(small);
    Handshake r = newHandshake({HandshakeFlag::Responder});
    r.host = x.responder.host;
    EXPECT_EQ(decodeAuthMessage(r, m), AuthStatus::EciesError) << small;
    // The expected length is set from the prefix even when the announced size is then refused.
    EXPECT_EQ(r.expectedLength, static_cast<int64_t>(small) + 2);
    Handshake i = newHandshake({HandshakeFlag::Initiator});
    i.host = x.initiator.host;
    EXPECT_EQ(decodeAckMessage(i, m), AuthStatus::EciesError) << small;
  }
}

// A peer may pad its size-prefixed auth to exactly the legacy length: the
// legacy attempt fails, the second attempt succeeds, and the ack follows the
// size-prefixed form.
TEST(AuthDecode, SizePrefixedAuthOfLegacyLength) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  Bytes plain = openEip8(x.responder.host.seckey, x.auth);
  // resize may cut or extend the random padding. The RLP list sits at the front and what follows
  // it is ignored, so the body still decodes.
  plain.resize(PlainAuthMessageEIP8Length + 23, 0x5A);
  const Bytes m = sealEip8(x.responder.host.pubkey, plain);
  ASSERT_EQ(m.size(), LegacyAuthLength);
  Handshake r = newHandshake({HandshakeFlag::Responder});
  r.host = x.responder.host;
  ASSERT_EQ(decodeAuthMessage(r, m), AuthStatus::Success);
  EXPECT_TRUE(r.flags.contains(HandshakeFlag::Eip8));
  Bytes ack(MaxAckMessageLength);
  std::size_t n = 0;
  ASSERT_EQ(ackMessage(r, ack, n), AuthStatus::Success);
  // The answer follows the flag set by the second attempt, not the length of the auth.
  EXPECT_NE(n, LegacyAckLength);
  EXPECT_EQ((std::size_t{ack[0]} << 8 | ack[1]) + 2, n);
}

// ---------------------------------------------------------------------------
// Bodies of the wrong shape, rebuilt from a real auth and sealed again.

struct Elem {
  Bytes bytes;
  bool raw = false;  // already RLP-encoded
};

Bytes listOf(const std::vector<Elem>& elems) {
  eth::rlp::RlpWriter w;
  // The header announces the element count, so exactly that many items must be appended.
  w.startList(static_cast<int64_t>(elems.size()));
  for (const auto& e : elems) {
    if (e.raw) {
      w.appendRawList(ByteView(e.bytes));
    } else {
      w.appendBlob(ByteView(e.bytes));
    }
  }
  return w.takeOutput();
}

std::vector<Elem> authElems(const Bytes& plain) {
  const auto r = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(ByteView(plain)));
  std::vector<Elem> out;
  // The four items are the signature, the static public key, the nonce and the version, in that
  // order; the table below replaces them by index.
  for (int64_t i = 0; i < 4; ++i) out.push_back({r.listElem(i).toBytes().toSeq()});
  return out;
}

TEST(AuthDecode, BodyShapeTable) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  const auto good = authElems(openEip8(x.responder.host.seckey, x.auth));
  // Enough padding to keep the message longer than a legacy auth.
  const Bytes pad(200, 0x00);

  struct Case {
    const char* what;
    std::function<Bytes()> body;
    AuthStatus want;
  };
  auto with = [&](std::size_t i, Bytes b) {
    // Works on a copy, so one case cannot leak its change into the next.
    auto e = good;
    e[i].bytes = std::move(b);
    return listOf(e);
  };
  // The literal bodies are RLP headers: 83 is a 3-byte string, not a list; F9 10 00 announces a
  // list of 4096 bytes, far more than the 200 of padding; C8 opens an 8-byte list whose item B9 FF
  // FF claims 65535. A recovery id of 7 is above the highest valid one, 3. The extra elements must
  // be accepted, so that later versions can add fields.
  const Case cases[] = {
      {"fifth element", [&] { auto e = good; e.push_back({Bytes{1, 2, 3}}); return listOf(e); },
       AuthStatus::Success},
      {"nested extra list", [&] { auto e = good; e.push_back({Bytes{0x01}, true}); return listOf(e); },
       AuthStatus::Success},
      {"version of two bytes", [&] { return with(3, Bytes{4, 4}); }, AuthStatus::InvalidAuth},
      {"empty version", [&] { return with(3, Bytes{}); }, AuthStatus::InvalidAuth},
      {"64-byte signature", [&] { return with(0, Bytes(64, 1)); }, AuthStatus::InvalidAuth},
      {"three elements", [&] { auto e = good; e.pop_back(); return listOf(e); },
       AuthStatus::InvalidAuth},
      {"not a list", [&] { return Bytes{0x83, 1, 2, 3}; }, AuthStatus::InvalidAuth},
      {"list past the end", [&] { return Bytes{0xF9, 0x10, 0x00, 0x80}; }, AuthStatus::RlpError},
      {"item past the end", [&] { return Bytes{0xC8, 0xB9, 0xFF, 0xFF}; }, AuthStatus::RlpError},
      {"key not on the curve", [&] { return with(1, Bytes(64, 0xFF)); }, AuthStatus::InvalidPubKey},
      {"recovery id out of range", [&] { auto b = good[0].bytes; b[64] = 7; return with(0, b); },
       AuthStatus::SignatureError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes plain = c.body();
    plain.insert(plain.end(), pad.begin(), pad.end());
    Handshake r = newHandshake({HandshakeFlag::Responder});
    r.host = x.responder.host;
    const auto before = r.initiatorNonce;
    // Each body is sealed properly, so decryption succeeds and the result comes from the check on
    // the contents.
    const auto st = decodeAuthMessage(r, sealEip8(r.host.pubkey, plain));
    // Names read better than numbers in a failure report. The std::string makes this a comparison
    // of text rather than of two pointers.
    EXPECT_EQ(name(st), std::string(name(c.want)));
    if (st != AuthStatus::Success) {
      // A refused auth must not leave part of itself in the handshake.
      EXPECT_EQ(r.initiatorNonce, before);
      EXPECT_FALSE(r.flags.contains(HandshakeFlag::Eip8));
    }
  }
}

TEST(AuthDecode, AckBodyShapeTable) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  const Bytes plain = openEip8(x.initiator.host.seckey, x.ack);
  const auto r0 = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(ByteView(plain)));
  std::vector<Elem> good;
  // An ack has three items: the ephemeral public key, the nonce and the version.
  for (int64_t i = 0; i < 3; ++i) good.push_back({r0.listElem(i).toBytes().toSeq()});
  auto with = [&](std::size_t i, Bytes b) {
    auto e = good;
    e[i].bytes = std::move(b);
    return listOf(e);
  };
  struct Case {
    const char* what;
    Bytes body;
    AuthStatus want;
  };
  // In the last case F8 F0 announces a list of 240 bytes. With the padding added below, the body
  // has 3 + 120 = 123 bytes, so the list runs past its end.
  const Case cases[] = {
      {"as sent", listOf(good), AuthStatus::Success},
      {"version 57", with(2, Bytes{57}), AuthStatus::Success},
      {"63-byte key", with(0, Bytes(63, 1)), AuthStatus::InvalidAck},
      {"empty version", with(2, Bytes{}), AuthStatus::InvalidAck},
      {"key not on the curve", with(0, Bytes(64, 0xFF)), AuthStatus::InvalidPubKey},
      {"list past the end", Bytes{0xF8, 0xF0, 0x80}, AuthStatus::RlpError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake i = newHandshake({HandshakeFlag::Initiator});
    i.host = x.initiator.host;
    Bytes plain = c.body;
    plain.resize(plain.size() + 120, 0x00);  // longer than a legacy ack
    const auto st = decodeAckMessage(i, sealEip8(i.host.pubkey, plain));
    EXPECT_EQ(name(st), std::string(name(c.want)));
    // As with the auth, only a successful decode may switch the handshake to the size-prefixed
    // form.
    EXPECT_EQ(i.flags.contains(HandshakeFlag::Eip8), st == AuthStatus::Success);
  }
}

// Legacy bodies: keyhash and flag are not examined, a bad key is refused.
TEST(AuthDecode, LegacyAuthFields) {
  Exchange x;
  runExchange(false, x);
  if (HasFatalFailure()) return;
  // The legacy body is 65 bytes of signature, 32 of key hash, 64 of static key, 32 of nonce and 1
  // flag byte: 65 + 32 + 64 + 32 + 1 = 194. The offsets in the table follow from this.
  Bytes body(194);
  ASSERT_EQ(eciesDecrypt(x.auth, body, x.responder.host.seckey, ByteView{}),
            EciesStatus::Success);
  struct Case {
    const char* what;
    std::size_t offset;
    uint8_t value;
    AuthStatus want;
  };
  const Case cases[] = {
      {"wrong keyhash", 65, 0xFF, AuthStatus::Success},
      {"non-zero flag", 193, 0x01, AuthStatus::Success},
      {"bad static key", 97, 0xFF, AuthStatus::InvalidPubKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = body;
    if (c.want == AuthStatus::InvalidPubKey) {
      // Overwrites all 64 bytes of the static key, because coordinates of all FF lie outside the
      // field and cannot form a point.
      std::fill(b.begin() + 97, b.begin() + 161, c.value);
    } else {
      // XOR with a non-zero value is sure to change the byte, whatever the exchange put there.
      b[c.offset] ^= c.value;
    }
    Bytes m(LegacyAuthLength);
    // Encrypted again after the change, so the tag is valid and the field itself decides the
    // outcome.
    ASSERT_EQ(eciesEncrypt(b, m, x.responder.host.pubkey, ByteView{}),
              EciesStatus::Success);
    Handshake r = newHandshake({HandshakeFlag::Responder});
    r.host = x.responder.host;
    EXPECT_EQ(decodeAuthMessageV4(r, m), c.want);
    if (c.want == AuthStatus::Success) {
      // The general decoder must reach the same result through its legacy attempt and leave the
      // Eip8 flag clear, which the ack below depends on.
      EXPECT_EQ(decodeAuthMessage(r, m), AuthStatus::Success);
      EXPECT_FALSE(r.flags.contains(HandshakeFlag::Eip8));
      // A legacy auth is answered with a legacy ack.
      Bytes ack(MaxAckMessageLength);
      std::size_t n = 0;
      EXPECT_EQ(ackMessage(r, ack, n), AuthStatus::Success);
      EXPECT_EQ(n, LegacyAckLength);
    }
  }
}

// A message for someone else, or garbage of the right length, never decodes.
TEST(AuthDecode, WrongKeyAndGarbage) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  Handshake other = newHandshake({HandshakeFlag::Responder});
  other.host = keys::newKeyPair();
  // The tag cannot be verified with another static key, so both decoders stop at the ECIES layer.
  EXPECT_EQ(decodeAuthMessage(other, x.auth), AuthStatus::EciesError);
  Handshake otherI = newHandshake({HandshakeFlag::Initiator});
  otherI.host = keys::newKeyPair();
  EXPECT_EQ(decodeAckMessage(otherI, x.ack), AuthStatus::EciesError);
  // 307 bytes of garbage: the legacy attempt fails, then the first two bytes
  // read as a size larger than the input.
  Bytes junk(LegacyAuthLength, 0x04);
  EXPECT_EQ(decodeAuthMessage(other, junk), AuthStatus::IncompleteError);
  // 04 04 reads as 1028, and with the prefix itself 1030 bytes are expected, more than the 307
  // given.
  EXPECT_EQ(other.expectedLength, 0x0404 + 2);
}

// ---------------------------------------------------------------------------
// Builders' failures.

TEST(AuthBuild, BufferTooSmallLeavesOutlenZero) {
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  i.host = keys::newKeyPair();
  const auto peer = keys::newKeyPair();
  struct Case {
    const char* what;
    bool eip8;
    bool ack;
    std::size_t capacity;
  };
  // Each capacity lies just below what its form needs: a size-prefixed auth takes at least 308
  // bytes and a size-prefixed ack at least 217.
  const Case cases[] = {
      {"size-prefixed auth in a legacy-sized buffer", true, false, LegacyAuthLength},
      {"legacy auth", false, false, LegacyAuthLength - 1},
      {"legacy ack", false, true, LegacyAckLength - 1},
      {"size-prefixed ack", true, true, 216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake h = i;
    if (!c.eip8) h.flags.excl(HandshakeFlag::Eip8);
    // An ack is encrypted to this key, so setting it leaves the capacity as the only reason to
    // fail.
    h.remoteHPubkey = peer.pubkey;
    Bytes out(c.capacity);
    // An odd starting value shows that the call itself writes the zero.
    std::size_t n = 12345;
    const auto st = c.ack ? ackMessage(h, out, n) : authMessage(h, peer.pubkey, out, n);
    EXPECT_EQ(st, AuthStatus::BufferOverrun);
    EXPECT_EQ(n, 0u);
  }
}

TEST(AuthBuild, UnusableKeysGiveStatuses) {
  const auto peer = keys::newKeyPair();
  Bytes out(MaxAuthMessageLength);
  std::size_t n = 1;
  // No host key set: the static ECDH is refused.
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  EXPECT_EQ(authMessage(i, peer.pubkey, out, n), AuthStatus::EcdhError);
  EXPECT_EQ(n, 0u);
  // An ack before any auth: there is no one to encrypt to.
  Handshake r = newHandshake({HandshakeFlag::Responder});
  r.host = keys::newKeyPair();
  EXPECT_EQ(ackMessage(r, out, n), AuthStatus::EciesError);
  EXPECT_EQ(n, 0u);
  // Secrets before the peer's ephemeral key is known.
  ConnectionSecret s;
  // Filled with a marker so that the checks below can show that a failed derivation writes
  // nothing.
  s.aesKey.fill(0xA5);
  EXPECT_EQ(getSecrets(r, ByteView{}, ByteView{}, s), AuthStatus::EcdhError);
  EXPECT_EQ(s.aesKey[0], 0xA5);
  EXPECT_EQ(s.aesKey[31], 0xA5);
}

// Calls that only a wrong caller makes are programming errors, not statuses.
TEST(AuthBuild, PreconditionsAreAssertions) {
  Handshake i = newHandshake({HandshakeFlag::Initiator});
  Handshake r = newHandshake({HandshakeFlag::Responder});
  const auto peer = keys::newKeyPair();
  Bytes out(MaxAuthMessageLength);
  std::size_t n = 0;
  // Zero bytes of full length would fail to decrypt, so the exceptions below show that the role is
  // checked before the contents.
  const Bytes m(LegacyAuthLength, 0);
  // The size-prefixed builders insist on the Eip8 flag, which neither handshake has; the legacy
  // decoders insist on the role that receives the message.
  EXPECT_THROW(authMessageEIP8(i, peer.pubkey, out, n), toolbin::AssertionDefect);
  EXPECT_THROW(ackMessageEIP8(r, out, n), toolbin::AssertionDefect);
  EXPECT_THROW(decodeAuthMessageV4(i, m), toolbin::AssertionDefect);
  EXPECT_THROW(decodeAckMessageV4(r, m), toolbin::AssertionDefect);
}

// ---------------------------------------------------------------------------
// A failing random source.

int goodDraws = 0;
long flakyGetrandom(void* buf, std::size_t len, unsigned flags) {
  // Probe calls are answered without using up a draw, so the count given to breakRandom covers
  // real requests only.
  if (flags & 1u) return 1;  // the probe
  // The test comes before the decrement: with goodDraws at 1, the first request succeeds and the
  // second fails.
  if (goodDraws-- > 0) {
    std::memset(buf, 0x2B, len);  // a valid secret key, and harmless nonces
    return static_cast<long>(len);
  }
  errno = EIO;
  return -1;
}

// Lets `good` draws through, then fails every draw (the device fallback too).
struct FailingRandom : ::testing::Test {
  void breakRandom(int good) {
    goodDraws = good;
    // The generator remembers the result of its probe, so it is reset to make the next draw start
    // afresh with the hook in place.
    ciphra::detail::resetSystemRngForTests();
    ciphra::detail::setGetrandomForTests(&flakyGetrandom);
    ciphra::detail::setUrandomPathForTests("/nonexistent/urandom");
  }
  void TearDown() override {
    ciphra::detail::setGetrandomForTests(nullptr);
    ciphra::detail::setUrandomPathForTests(nullptr);
    ciphra::detail::resetSystemRngForTests();
  }
};

TEST_F(FailingRandom, NewHandshakeRaisesWhenTheNonceCannotBeDrawn) {
  // newHandshake draws the ephemeral key before the nonce, so one good draw moves the failure to
  // the nonce.
  breakRandom(1);  // the ephemeral key only
  try {
    (void)newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
    FAIL() << "no AuthException";
  } catch (const AuthException& e) {
    EXPECT_STREQ(e.what(), "Could not obtain random data!");
    // The null result shows that a handler for recoverable errors would not catch this exception.
    EXPECT_EQ(dynamic_cast<const toolbin::CatchableError*>(&e), nullptr);
  }
}

TEST_F(FailingRandom, PaddingDrawFailureIsRandomError) {
  Handshake i = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  i.host = keys::newKeyPair();
  Handshake r = newHandshake({HandshakeFlag::Responder, HandshakeFlag::Eip8});
  const auto peer = keys::newKeyPair();
  r.remoteHPubkey = peer.pubkey;
  // Comes after the handshakes and keys are made, as those need random bytes themselves; what is
  // left to fail is the draw inside each builder.
  breakRandom(0);
  Bytes out(MaxAuthMessageLength);
  std::size_t n = 7;
  EXPECT_EQ(authMessage(i, peer.pubkey, out, n), AuthStatus::RandomError);
  EXPECT_EQ(n, 0u);
  // Set again, since the auth call has already zeroed it and the ack must be seen to do so on its
  // own.
  n = 7;
  EXPECT_EQ(ackMessage(r, out, n), AuthStatus::RandomError);
  EXPECT_EQ(n, 0u);
}

// ---------------------------------------------------------------------------
// Names and wiping.

TEST(AuthStatusNames, EveryMemberHasItsName) {
  const std::pair<AuthStatus, const char*> names[] = {
      {AuthStatus::Success, "Success"},           {AuthStatus::RandomError, "RandomError"},
      {AuthStatus::EcdhError, "EcdhError"},       {AuthStatus::BufferOverrun, "BufferOverrun"},
      {AuthStatus::SignatureError, "SignatureError"}, {AuthStatus::EciesError, "EciesError"},
      {AuthStatus::InvalidPubKey, "InvalidPubKey"}, {AuthStatus::InvalidAuth, "InvalidAuth"},
      {AuthStatus::InvalidAck, "InvalidAck"},     {AuthStatus::RlpError, "RlpError"},
      {AuthStatus::IncompleteError, "IncompleteError"},
  };
  for (const auto& [s, n] : names) EXPECT_STREQ(name(s), n);
  // A value outside the enum must still give printable text here, while the log formatter below
  // shows its number instead.
  EXPECT_STREQ(name(static_cast<AuthStatus>(200)), "AuthStatus(unknown)");
  std::string text;
  scrivel::appendValueText(text, AuthStatus::InvalidAck);
  EXPECT_EQ(text, "InvalidAck");
  // appendValueText adds to the string, so the earlier name has to be removed first.
  text.clear();
  scrivel::appendValueText(text, static_cast<AuthStatus>(200));
  EXPECT_EQ(text, "200 (invalid data!)");
}

template <class T>
bool allZero(const T& v) {
  // Looks at the bytes of the object itself, padding included, and does not follow pointers.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  for (std::size_t i = 0; i < sizeof v; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(AuthWipe, BurnMemClearsSecrets) {
  Exchange x;
  runExchange(true, x);
  if (HasFatalFailure()) return;
  // Both private keys and both nonces must be gone. The secrets are a separate record and need
  // their own call.
  burnMem(x.initiator);
  EXPECT_TRUE(allZero(x.initiator.host.seckey));
  EXPECT_TRUE(allZero(x.initiator.ephemeral.seckey));
  EXPECT_TRUE(allZero(x.initiator.initiatorNonce));
  EXPECT_TRUE(allZero(x.initiator.responderNonce));
  burnMem(x.initiatorSecret);
  EXPECT_TRUE(allZero(x.initiatorSecret.aesKey));
  EXPECT_TRUE(allZero(x.initiatorSecret.macKey));
  // The MAC states are checked too: they are derived from the secrets and would allow frames to be
  // authenticated.
  EXPECT_TRUE(allZero(x.initiatorSecret.egressMac));
  EXPECT_TRUE(allZero(x.initiatorSecret.ingressMac));
}

}  // namespace
