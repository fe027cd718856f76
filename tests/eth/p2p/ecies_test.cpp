/*
 * Exercises ECIES encryption and decryption from the caller's side: output sizes, buffer limits,
 * status codes, tag checking and the key derivation. Messages sealed by encryptTo are opened with
 * eciesDecrypt, either intact or after a deliberate change. The last test instead opens handshake
 * messages that handshakeVectors reads from a text file, so it checks agreement with outside data
 * and not just that the two directions match each other. The offsets used throughout follow one
 * layout: a 65-byte public key starting with 0x04, a 16-byte IV, the ciphertext, then a 32-byte
 * tag, which is 113 bytes of overhead.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ciphra/hash.hpp"
#include "eth/p2p/ecies.hpp"
#include "support/crypto_test_util.hpp"

using namespace eth::p2p;
using namespace eth::keys;
using cryptotest::hx;
using cryptotest::toHexLower;
using toolbin::Bytes;

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value. A
// failed encryption is therefore recorded and the buffer is still handed back to the caller.
Bytes encryptTo(const PublicKey& pk, const Bytes& m, toolbin::ByteView mac = {}) {
  Bytes out(eciesEncryptedLength(m.size()));
  EXPECT_EQ(eciesEncrypt(m, out, pk, mac), EciesStatus::Success);
  return out;
}

// Reads `name = hex` entries (values may continue on the following lines).
std::map<std::string, Bytes> handshakeVectors() {
  // If the file cannot be opened the loop never runs and the map comes back empty, which the
  // caller notices through its check that auth1 is not empty.
  std::ifstream in(std::string(RUVO_VECTORS_DIR) + "/handshake-and-discovery.txt");
  std::map<std::string, std::string> hexes;
  std::string line, current;
  bool inHandshake = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inHandshake = line == "[handshake]";
      // Forgetting the current name stops a continuation line in the new section from being
      // appended to an entry of the previous one.
      current.clear();
      continue;
    }
    // A blank or comment line also ends a value, so continuation lines must follow their entry
    // directly.
    if (!inHandshake || line.empty() || line[0] == '#') {
      current.clear();
      continue;
    }
    // Hex never contains '=', so its presence marks a new entry and its absence a continuation.
    // The name loses its trailing spaces, turning "auth1 " into "auth1"; spaces inside the value
    // stay until the whole value has been joined.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      key.erase(key.find_last_not_of(' ') + 1);
      current = key;
      hexes[current] = line.substr(eq + 1);
    } else if (!current.empty()) {
      hexes[current] += line;
    }
  }
  std::map<std::string, Bytes> out;
  for (auto& [k, v] : hexes) out[k] = hx(ciphra::stripSpaces(v));
  return out;
}

}  // namespace

TEST(Ecies, RoundTripsAndSizes) {
  const KeyPair kp = newKeyPair();
  // 15, 16 and 17 straddle the AES block size, and the size check below shows that no padding is
  // added: 17 bytes become 130, not a multiple of 16.
  for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 100u, 1000u}) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31);
    const Bytes c1 = encryptTo(kp.pubkey, m), c2 = encryptTo(kp.pubkey, m);
    EXPECT_EQ(c1.size(), n + 113);
    EXPECT_EQ(c1[0], 0x04);
    EXPECT_NE(c1, c2);  // fresh IV and ephemeral key
    for (const Bytes& c : {c1, c2}) {
      Bytes back(eciesDecryptedLength(c.size()));
      ASSERT_EQ(eciesDecrypt(c, back, kp.seckey), EciesStatus::Success);
      EXPECT_EQ(back, m);
    }
  }
}

TEST(Ecies, BuffersAreCheckedAndWrittenOnlyAsFarAsNeeded) {
  const KeyPair kp = newKeyPair();
  const Bytes m = {1, 2, 3};
  // 3 bytes of plaintext need 116 bytes of output, so 115 is one short. The 0xee fill reveals any
  // write made before the size check.
  Bytes tooSmall(m.size() + 112, 0xee);
  EXPECT_EQ(eciesEncrypt(m, tooSmall, kp.pubkey), EciesStatus::BufferOverrun);
  EXPECT_EQ(tooSmall, Bytes(m.size() + 112, 0xee));
  Bytes big(m.size() + 120, 0xee);
  ASSERT_EQ(eciesEncrypt(m, big, kp.pubkey), EciesStatus::Success);
  EXPECT_EQ(Bytes(big.end() - 7, big.end()), Bytes(7, 0xee));
  // eciesDecrypt takes no separate length, so the 7 spare bytes must be cut off first or they
  // would count as part of the message.
  const Bytes msg(big.begin(), big.begin() + 116);
  Bytes out2(2, 0xee);
  EXPECT_EQ(eciesDecrypt(msg, out2, kp.seckey), EciesStatus::BufferOverrun);
  Bytes out5(5, 0xee);
  ASSERT_EQ(eciesDecrypt(msg, out5, kp.seckey), EciesStatus::Success);
  EXPECT_EQ(out5, (Bytes{1, 2, 3, 0xee, 0xee}));
  // Empty plaintext is refused although the buffer is large enough, which matches the decrypting
  // side, where 113 bytes with no ciphertext count as incomplete.
  EXPECT_EQ(eciesEncrypt({}, big, kp.pubkey), EciesStatus::IncompleteError);
}

TEST(Ecies, StatusTable) {
  const KeyPair kp = newKeyPair();
  const Bytes good = encryptTo(kp.pubkey, Bytes(20, 7));
  Bytes offCurve = good;
  // The key fills bytes 0 to 64: the 0x04 marker, 32 bytes of x, then 32 bytes of y. Changing y
  // alone leaves a point that no longer satisfies the curve equation.
  offCurve[64] ^= 0x01;  // last byte of y
  Bytes out(64);
  // The 50-byte and 1-byte rows are both too short and wrongly marked, yet expect WrongHeader, so
  // the header byte is judged before the length. Only an empty message has no header to judge.
  const struct {
    Bytes msg;
    EciesStatus want;
  } cases[] = {
      {{}, EciesStatus::IncompleteError},
      {[] { Bytes b(113, 0); b[0] = 0x04; return b; }(), EciesStatus::IncompleteError},
      {[] { Bytes b(50, 0); b[0] = 0x05; return b; }(), EciesStatus::WrongHeader},
      {Bytes{0x05}, EciesStatus::WrongHeader},
      {offCurve, EciesStatus::IncorrectKey},
  };
  for (const auto& c : cases) EXPECT_EQ(eciesDecrypt(c.msg, out, kp.seckey), c.want) << name(c.want);
  // The same empty key gives two results depending on the buffer. 4 bytes need 117, so the 64-byte
  // buffer is rejected before the key matters, while 200 bytes let the call get as far as the key
  // agreement.
  EXPECT_EQ(eciesEncrypt(Bytes(4, 1), out, PublicKey{}), EciesStatus::BufferOverrun);
  Bytes big(200);
  EXPECT_EQ(eciesEncrypt(Bytes(4, 1), big, PublicKey{}), EciesStatus::EcdhError);
  EXPECT_STREQ(name(static_cast<EciesStatus>(42)), "EciesStatus(unknown)");
}

TEST(Ecies, AnyBitFlipOrWrongContextFailsTheTag) {
  const KeyPair kp = newKeyPair();
  const Bytes prefix = {0x01, 0x23};
  const Bytes good = encryptTo(kp.pubkey, Bytes(24, 9), prefix);
  Bytes out(good.size());
  // With 24 bytes of plaintext the IV is at 65 to 80, the ciphertext at 81 to 104 and the tag at
  // 105 to 136, so the list touches both ends of each region. It starts after the public key,
  // where a flip could be reported as IncorrectKey instead.
  const std::size_t positions[] = {65, 72, 80, 81, 90, 104, 105, 120, good.size() - 1};
  for (std::size_t pos : positions) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes bad = good;
      bad[pos] ^= bit;
      Bytes untouched(out.size(), 0xee);
      EXPECT_EQ(eciesDecrypt(bad, untouched, kp.seckey, prefix), EciesStatus::IncorrectTag) << pos;
      EXPECT_EQ(untouched, Bytes(out.size(), 0xee));  // no plaintext on a bad tag
    }
  }
  EXPECT_EQ(eciesDecrypt(good, out, kp.seckey), EciesStatus::IncorrectTag);  // no shared MAC data
  // A wrong but valid private key still produces a shared secret, just a different one, so the
  // mismatch only shows up at the tag.
  EXPECT_EQ(eciesDecrypt(good, out, newKeyPair().seckey, prefix), EciesStatus::IncorrectTag);
  EXPECT_EQ(eciesDecrypt(good, out, kp.seckey, prefix), EciesStatus::Success);
}

TEST(Ecies, KdfIsOneRoundOfConcatenationKdf) {
  const Bytes z(32, 0);
  // The round counter is a 4-byte big-endian 1 placed before the secret. One SHA-256 output
  // already gives 32 bytes, so no second round is needed.
  Bytes in = {0, 0, 0, 1};
  in.insert(in.end(), z.begin(), z.end());
  EXPECT_EQ(kdf(z), ciphra::sha256::digest(in).data);
}

TEST(Ecies, DecryptsPublishedHandshakeMessages) {
  auto v = handshakeVectors();
  // Indexing the map with an absent name inserts an empty value, so a missing vector shows up here
  // as emptiness and not as an exception.
  ASSERT_FALSE(v["auth1"].empty());
  const PrivateKey keyA = initPrivateKey(toHexLower(v["static_key_a"]));
  const PrivateKey keyB = initPrivateKey(toHexLower(v["static_key_b"]));
  // The size-prefixed messages are searched for the nonce because, unlike the legacy ones, no
  // fixed offset is assumed for it.
  const auto contains = [](const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  // Legacy form: no shared MAC data; fixed layouts whose nonces we can check.
  {
    Bytes out(eciesDecryptedLength(v["auth1"].size()));
    ASSERT_EQ(eciesDecrypt(v["auth1"], out, keyB), EciesStatus::Success);
    ASSERT_EQ(out.size(), 194u);
    // The checked fields are adjacent: the sender's 64-byte public key at 97 to 160, the 32-byte
    // nonce at 161 to 192, and one final byte that makes 194.
    EXPECT_EQ(Bytes(out.begin() + 161, out.begin() + 193), v["nonce_a"]);
    const auto rawA = getRaw(getPublicKey(keyA));
    EXPECT_EQ(Bytes(out.begin() + 97, out.begin() + 161), Bytes(rawA.begin(), rawA.end()));
  }
  {
    Bytes out(eciesDecryptedLength(v["ack1"].size()));
    ASSERT_EQ(eciesDecrypt(v["ack1"], out, keyA), EciesStatus::Success);
    ASSERT_EQ(out.size(), 97u);
    EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 96), v["nonce_b"]);
  }
  // Size-prefixed forms: the 2-byte prefix is the shared MAC data.
  const struct {
    const char* name;
    const PrivateKey* key;
    const char* nonce;
  } prefixed[] = {{"auth2", &keyB, "nonce_a"}, {"auth3", &keyB, "nonce_a"},
                  {"ack2", &keyA, "nonce_b"},  {"ack3", &keyA, "nonce_b"}};
  for (const auto& p : prefixed) {
    // This reference stays valid while v is indexed again below, since inserting into a std::map
    // does not move existing elements.
    const Bytes& all = v[p.name];
    ASSERT_GT(all.size(), 2u) << p.name;
    // The prefix is big-endian and excludes its own 2 bytes: 0x01 0x02 would announce 258 bytes in
    // a 260-byte message. The shift binds tighter than the bitwise or, so no parentheses are
    // needed.
    const std::size_t size = std::size_t{all[0]} << 8 | all[1];
    ASSERT_EQ(size, all.size() - 2) << p.name;
    const toolbin::ByteView prefix(all.data(), 2), msg(all.data() + 2, size);
    Bytes out(eciesDecryptedLength(msg.size()));
    ASSERT_EQ(eciesDecrypt(msg, out, *p.key, prefix), EciesStatus::Success) << p.name;
    EXPECT_TRUE(contains(out, v[p.nonce])) << p.name;
    EXPECT_EQ(eciesDecrypt(msg, out, *p.key), EciesStatus::IncorrectTag) << p.name;
  }
}
