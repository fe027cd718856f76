/*
 * Checks the encoding of a message payload both ways: encode lays out flags, length, payload,
 * padding and signature and may then encrypt the whole, and decode must undo it or refuse with a
 * given log line. Most expected sizes follow from that layout, with default padding rounding the
 * plain form up to a multiple of 256 before any encryption overhead is added. AES-GCM is compared
 * with OpenSSL's output as well as with its own decryption, so an error made alike in both
 * directions would still show. Refusals are told apart by captured log text, since the result
 * alone is just an empty optional.
 */
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <string>

#include "ciphra/hash.hpp"
#include "ciphra/sysrand.hpp"

namespace wt = eth::p2p::whisper_types;
using toolbin::Bytes;
using toolbin::ByteView;

namespace {

// Neighbouring key bytes differ, so code that mixed up their order would give another result; the
// sum wraps at 256.
wt::SymKey symKey(uint8_t seed) {
  wt::SymKey k;
  for (std::size_t i = 0; i < k.data.size(); ++i) k.data[i] = static_cast<uint8_t>(seed + i);
  return k;
}

Bytes bytes(std::size_t n, uint8_t seed = 1) {
  Bytes b(n);
  // Steps by 7, which is odd, so the pattern runs through all 256 byte values before it repeats:
  // 1, 8, 15 and so on for the default seed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

wt::Payload payload(Bytes data) {
  wt::Payload p;
  p.payload = std::move(data);
  return p;
}

// Runs `f` and returns what it logged.
template <class F>
std::string logged(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// AES-256-GCM by OpenSSL, laid out as ciphertext | tag | IV.
Bytes opensslGcm(ByteView plain, const wt::SymKey& key, const toolbin::ByteArray<12>& iv) {
  // The extra 28 bytes are the 16-byte tag and the 12-byte IV that follow the ciphertext.
  Bytes out(plain.size() + 28);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  // GCM has no final block to write, but this call completes the tag, so it must come before the
  // tag is fetched.
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  std::copy(iv.begin(), iv.end(), out.begin() + static_cast<std::ptrdiff_t>(plain.size() + 16));
  return out;
}

// Makes the system random source fail on this thread while it lives.
struct BrokenRandomSource {
  // Stands in for getrandom and fails as on a system without that call. The fallback path then has
  // to fail too, so it is pointed at a file that doesn't exist.
  static long refuse(void*, std::size_t, unsigned) {
    errno = ENOSYS;
    return -1;
  }
  BrokenRandomSource() {
    ciphra::detail::setGetrandomForTests(&refuse);
    ciphra::detail::setUrandomPathForTests("/nonexistent/urandom");
    // Reset after both replacements are in place, so that the generator starts again from the
    // failing sources and not from state it already had.
    ciphra::detail::resetSystemRngForTests();
  }
  // Restores the defaults from the destructor, so that a failed ASSERT, which leaves the test
  // early, can't spoil the random source for later tests.
  ~BrokenRandomSource() {
    ciphra::detail::setGetrandomForTests(nullptr);
    ciphra::detail::setUrandomPathForTests(nullptr);
    ciphra::detail::resetSystemRngForTests();
  }
};

}  // namespace

TEST(PayloadCodec, LengthBytesAndDefaultPadding) {
  struct Case {
    std::size_t len;
    uint8_t lenBytes;
  } cases[] = {{0, 1}, {1, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {(1u << 24) - 1, 3}};
  for (const auto& c : cases) {
    const Bytes data = bytes(c.len);
    const auto plain = wt::encode(payload(data));
    ASSERT_TRUE(plain) << c.len;
    EXPECT_EQ((*plain)[0], c.lenBytes) << c.len;
    EXPECT_EQ(plain->size() % 256, 0u) << c.len;
    // The length is stored low byte first: 256 is written as 0x00, 0x01.
    for (uint8_t i = 0; i < c.lenBytes; ++i) EXPECT_EQ((*plain)[1 + i], static_cast<uint8_t>(c.len >> (8 * i)));
    const auto back = wt::decode(ByteView(*plain), std::nullopt, std::nullopt);
    ASSERT_TRUE(back) << c.len;
    EXPECT_EQ(back->payload, data);
    EXPECT_FALSE(back->src);
    ASSERT_TRUE(back->padding);
    // Padding has no length field of its own; it is whatever remains after flags, length and
    // payload. For an empty payload that is 256 - 1 - 1 = 254 bytes.
    EXPECT_EQ(back->padding->size(), plain->size() - 1 - c.lenBytes - c.len);
  }
}

TEST(PayloadCodec, EmptyPayloadGetsAWholeBlockOfPadding) {
  const auto plain = wt::encode(payload({}));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 256u);
  EXPECT_EQ((*plain)[0], 0x01);
  EXPECT_EQ((*plain)[1], 0x00);
  // A dataLen that is a multiple of 256 still gets 256 padding bytes.
  const auto full = wt::encode(payload(bytes(254)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 512u);
}

TEST(PayloadCodec, OversizedPayloadIsRefused) {
  std::optional<Bytes> out;
  // One byte more than the three length bytes can express.
  const std::string log = logged([&] { out = wt::encode(payload(Bytes(std::size_t{1} << 24))); });
  EXPECT_FALSE(out);
  EXPECT_NE(log.find("Payload exceeds max length"), std::string::npos);
}

TEST(PayloadCodec, RandomSourceFailuresRefuseTheEncoding) {
  // Made before the random source is broken, as generating keys needs randomness too.
  const auto kp = eth::keys::newKeyPair();
  BrokenRandomSource broken;
  struct Case {
    bool givenPadding;
    int key;  // 0 none, 1 symmetric, 2 public
    const char* log;
  } cases[] = {
      {false, 0, "Generation of random padding failed"},
      {true, 1, "Generation of random IV failed"},
      {true, 2, "Encryption failed"},
  };
  for (const auto& c : cases) {
    wt::Payload p = payload({1, 2, 3});
    // With padding given, the encoder gets past the padding step, so the failure comes from the IV
    // or the public-key encryption instead.
    if (c.givenPadding) p.padding = Bytes{};
    if (c.key == 1) p.symKey = symKey(1);
    if (c.key == 2) p.dst = kp.pubkey;
    std::optional<Bytes> out;
    const std::string log = logged([&] { out = wt::encode(p); });
    EXPECT_FALSE(out) << c.log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // Nothing random is needed for a plain form with given padding.
  wt::Payload plain = payload({1, 2, 3});
  plain.padding = Bytes{};
  EXPECT_TRUE(wt::encode(plain));
}

TEST(PayloadCodec, GivenPaddingIsUsedExactly) {
  wt::Payload p = payload({7, 8, 9});
  p.padding = Bytes{};
  const auto none = wt::encode(p);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Bytes{0x01, 0x03, 7, 8, 9}));
  const auto back = wt::decode(ByteView(*none), std::nullopt, std::nullopt);
  ASSERT_TRUE(back);
  // Empty padding leaves no trace in the encoded form, so it comes back as unset and not as an
  // empty value.
  EXPECT_FALSE(back->padding);

  p.padding = Bytes{0xAA, 0xBB};
  const auto some = wt::encode(p);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (Bytes{0x01, 0x03, 7, 8, 9, 0xAA, 0xBB}));
}

TEST(PayloadCodec, SignedPayloadCarriesRecoverableSignature) {
  const auto kp = eth::keys::newKeyPair();
  wt::Payload p = payload({0x42});
  p.src = kp.seckey;
  const auto plain = wt::encode(p);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 256u);
  // 0x05 is the signature flag 0x04 together with 0x01 for one length byte.
  EXPECT_EQ((*plain)[0], 0x05);
  const auto back = wt::decode(ByteView(*plain), std::nullopt, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, Bytes{0x42});
  ASSERT_TRUE(back->src);
  EXPECT_EQ(*back->src, kp.pubkey);
  ASSERT_TRUE(back->padding);
  // The signature counts towards the rounding: 1 + 1 + 1 + 65 = 68, and 256 - 68 leaves 188 bytes
  // of padding.
  EXPECT_EQ(back->padding->size(), 188u);

  // Signed with no padding: the signature follows the payload directly.
  p.padding = Bytes{};
  const auto tight = wt::encode(p);
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->size(), 3u + 65u);
  const auto tightBack = wt::decode(ByteView(*tight), std::nullopt, std::nullopt);
  ASSERT_TRUE(tightBack);
  EXPECT_EQ(*tightBack->src, kp.pubkey);
  EXPECT_FALSE(tightBack->padding);

  // A changed byte under the signature gives another (or no) signer.
  Bytes changed = *plain;
  // Index 2 is the single payload byte, after flags and length. The signature flag stays set, so
  // if decoding succeeds there is a signer to compare.
  changed[2] ^= 1;
  const auto forged = wt::decode(ByteView(changed), std::nullopt, std::nullopt);
  if (forged) {
    EXPECT_NE(*forged->src, kp.pubkey);
  }
}

TEST(PayloadCodec, PlainDecodeFailures) {
  Bytes badSig{0x05, 0x00};
  // The flags announce a signature and a zero length, and the 65 bytes of 0xFF are long enough to
  // be read as one, so decoding gets as far as recovering the key.
  badSig.resize(2 + 65, 0xFF);
  struct Case {
    Bytes plain;
    const char* log;
  } cases[] = {
      {{}, "Missing flags or payload length"},
      {{0x01}, "Missing flags or payload length"},
      {{0x03, 0x01}, "Missing payload length"},
      {{0x02, 0x05}, "Missing payload length"},
      {{0x01, 0x05, 1, 2}, "Missing payload"},
      {{0x03, 0xFF, 0xFF, 0xFF}, "Missing payload"},
      {Bytes(1 + 64, 0x04), "Missing expected signature"},
      {badSig, "Failed to recover signature key"},
  };
  // The low two flag bits say how many length bytes to expect: 0x03 with one byte after it lacks
  // two. The 65 bytes of 0x04 announce a signature and no length, which leaves 64 bytes, one too
  // few.
  for (const auto& c : cases) {
    std::optional<wt::DecodedPayload> out;
    const std::string log = logged([&] { out = wt::decode(ByteView(c.plain), std::nullopt, std::nullopt); });
    EXPECT_FALSE(out) << c.log;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.log << " not in " << log;
  }
}

TEST(PayloadCodec, NoLengthBytesMeansEmptyPayloadAndPadding) {
  const Bytes plain{0x00, 9, 8, 7};
  const auto out = wt::decode(ByteView(plain), std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->payload.empty());
  EXPECT_EQ(out->padding, (Bytes{9, 8, 7}));
  // Flag bits beyond length and signature are ignored.
  const Bytes flagged{0xF9, 0x01, 0x33};
  const auto out2 = wt::decode(ByteView(flagged), std::nullopt, std::nullopt);
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->payload, Bytes{0x33});
}

TEST(AesGcm, MatchesOpenSslAndRoundTrips) {
  const auto key = symKey(3);
  const toolbin::ByteArray<12> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The sizes lie around the 16-byte AES block, where a partial last block is easily mishandled.
  for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 256u, 1000u}) {
    const Bytes plain = bytes(n);
    const Bytes sealed = wt::encryptAesGcm(ByteView(plain), key, iv);
    EXPECT_EQ(sealed, opensslGcm(ByteView(plain), key, iv)) << n;
    EXPECT_EQ(wt::decryptAesGcm(ByteView(sealed), key), plain) << n;
  }
}

TEST(AesGcm, ShortInputsAreRefused) {
  const auto key = symKey(3);
  // Tag and IV take 28 bytes, so an input of exactly 28 has no ciphertext and is refused like the
  // shorter ones; 29 is the least that can be opened.
  for (std::size_t n : {0u, 1u, 27u, 28u}) {
    const Bytes cipher(n, 0x11);
    std::optional<Bytes> out;
    const std::string log = logged([&] { out = wt::decryptAesGcm(ByteView(cipher), key); });
    EXPECT_FALSE(out) << n;
    EXPECT_NE(log.find("cipher missing tag/iv"), std::string::npos) << n;
    const std::string log2 = logged([&] { EXPECT_FALSE(wt::decode(ByteView(cipher), std::nullopt, key)); });
    EXPECT_NE(log2.find("Couldn't decrypt using symmetric key"), std::string::npos) << n;
  }
}

TEST(AesGcm, AnyChangedByteFailsTheTagAndLogsNoComputedTag) {
  const auto key = symKey(9);
  const Bytes plain = bytes(40);
  const Bytes sealed = wt::encryptAesGcm(ByteView(plain), key, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // Covers all 68 bytes: ciphertext at 0 to 39, tag at 40 to 55, IV at 56 to 67. A change in any
  // of the three must end in the same mismatch.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x80;
    std::optional<Bytes> out;
    const std::string log = logged([&] { out = wt::decryptAesGcm(ByteView(changed), key); });
    EXPECT_FALSE(out) << i;
    EXPECT_NE(log.find("cipher tag mismatch"), std::string::npos) << i;
    EXPECT_EQ(log.find("tag2"), std::string::npos) << log;
  }
  EXPECT_FALSE(wt::decryptAesGcm(ByteView(sealed), symKey(10)));
}

TEST(PayloadCodec, SymmetricRoundTrip) {
  wt::Payload p = payload(bytes(300));
  p.symKey = symKey(5);
  const auto data = wt::encode(p);
  ASSERT_TRUE(data);
  // 1 + 2 + 300 = 303 is padded to 512, and tag and IV add 28.
  EXPECT_EQ(data->size(), 512u + 28u);
  const auto back = wt::decode(ByteView(*data), std::nullopt, symKey(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_FALSE(wt::decode(ByteView(*data), std::nullopt, symKey(6)));
  // Without a key the bytes are read as a plain form: never the payload.
  const auto raw = wt::decode(ByteView(*data), std::nullopt, std::nullopt);
  if (raw) {
    EXPECT_NE(raw->payload, p.payload);
  }
}

TEST(PayloadCodec, AsymmetricRoundTripAndFailures) {
  const auto kp = eth::keys::newKeyPair();
  const auto other = eth::keys::newKeyPair();
  wt::Payload p = payload(bytes(10));
  p.dst = kp.pubkey;
  p.symKey = symKey(1);  // ignored: dst wins
  const auto data = wt::encode(p);
  ASSERT_TRUE(data);
  // 1 + 1 + 10 = 12 is padded to 256; encrypting to a public key adds 113.
  EXPECT_EQ(data->size(), 256u + 113u);
  // Both keys given: only the private key is tried.
  const auto back = wt::decode(ByteView(*data), kp.seckey, symKey(77));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, p.payload);

  std::string log = logged([&] { EXPECT_FALSE(wt::decode(ByteView(*data), other.seckey, std::nullopt)); });
  EXPECT_NE(log.find("Couldn't decrypt using asymmetric key"), std::string::npos);
  // At exactly the overhead of 113 bytes the decryption is tried and fails; one byte less is
  // turned away earlier, with a different message.
  Bytes exact(113, 0x04);
  log = logged([&] { EXPECT_FALSE(wt::decode(ByteView(exact), kp.seckey, std::nullopt)); });
  EXPECT_NE(log.find("Couldn't decrypt using asymmetric key"), std::string::npos);
  Bytes tiny(112, 0x04);
  log = logged([&] { EXPECT_FALSE(wt::decode(ByteView(tiny), kp.seckey, std::nullopt)); });
  EXPECT_NE(log.find("Not enough data to decrypt"), std::string::npos);

  // A symmetric message decoded with both keys: the symmetric key is not tried.
  wt::Payload sp = payload(bytes(10));
  sp.symKey = symKey(1);
  const auto sdata = wt::encode(sp);
  ASSERT_TRUE(sdata);
  EXPECT_FALSE(wt::decode(ByteView(*sdata), kp.seckey, symKey(1)));
}

TEST(PayloadCodec, RoundTripTable) {
  const auto signer = eth::keys::newKeyPair();
  const auto recipient = eth::keys::newKeyPair();
  // Runs all 18 combinations of signing, encryption and padding. The payload length changes with
  // the kind of key: 17, 117 or 217 bytes.
  for (int signedIt = 0; signedIt < 2; ++signedIt) {
    for (int keyKind = 0; keyKind < 3; ++keyKind) {
      for (int padKind = 0; padKind < 3; ++padKind) {
        wt::Payload p = payload(bytes(static_cast<std::size_t>(17 + keyKind * 100)));
        if (signedIt) p.src = signer.seckey;
        if (keyKind == 1) p.symKey = symKey(4);
        if (keyKind == 2) p.dst = recipient.pubkey;
        if (padKind == 1) p.padding = Bytes{};
        // Given padding is kept as it is, with no rounding, so the 33 bytes must come back
        // exactly, even when a signature follows them.
        if (padKind == 2) p.padding = bytes(33, 5);
        const auto data = wt::encode(p);
        ASSERT_TRUE(data);
        std::optional<wt::PrivateKey> dst;
        std::optional<wt::SymKey> sym;
        if (keyKind == 1) sym = symKey(4);
        if (keyKind == 2) dst = recipient.seckey;
        const auto back = wt::decode(ByteView(*data), dst, sym);
        // On failure this prints the three loop values in a row: 102 means signed, no key, and
        // given padding.
        ASSERT_TRUE(back) << signedIt << keyKind << padKind;
        EXPECT_EQ(back->payload, p.payload);
        EXPECT_EQ(back->src.has_value(), signedIt == 1);
        if (signedIt) {
          EXPECT_EQ(*back->src, signer.pubkey);
        }
        if (padKind == 1) {
          EXPECT_FALSE(back->padding);
        }
        if (padKind == 2) {
          EXPECT_EQ(back->padding, p.padding);
        }
        if (padKind == 0) {
          EXPECT_TRUE(back->padding);
        }
      }
    }
  }
}
