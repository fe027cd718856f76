/*
 * Checks the key, signature and key-agreement functions over libsecp256k1, together with the hex
 * helpers they are fed through. Keys are parsed from text or bytes, used to sign, recover or
 * agree, and compared in raw form. Functions that return a status must leave their output alone on
 * failure and record a message that ekErrorMsg gives back, while the text parsers and signMessage
 * throw. One test swaps the process-wide random source and has to restore it before it ends.
 */
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ciphra/hash.hpp"
#include "ciphra/sysrand.hpp"
#include "eth/keys.hpp"
#include "support/crypto_test_util.hpp"

using namespace eth::keys;
using cryptotest::hx;
using cryptotest::toHexLower;

namespace {

const std::string kSecret = "b71204b21829f3c605517ef443efa3498f6ff36396a949d22954f1046eccf67b";

// Runs fn and returns the message of its EthKeysException. If nothing is thrown, the marker text
// makes the caller's comparison fail legibly; exceptions of other types pass through.
std::string expectThrowMessage(auto&& fn) {
  try {
    fn();
  } catch (const EthKeysException& e) {
    return e.what();
  }
  return "<no EthKeysException>";
}

}  // namespace

// Holds when a formatLogValue call compiles for T. Argument-dependent lookup also finds overloads
// in T's own namespace.
template <class T>
concept Loggable = requires(std::string& out, const T& v) { formatLogValue(out, v); };

// Checked at compile time: giving a secret type a log formatter breaks the build of this test.
TEST(Keys, SecretsHaveNoLogText) {
  static_assert(!Loggable<PrivateKey>);
  static_assert(!Loggable<SharedSecret>);
  static_assert(!Loggable<KeyPair>);
  static_assert(Loggable<EthKeysStatus>);
}

TEST(Keys, ExceptionsAreNotRecoverableErrors) {
  static_assert(std::is_base_of_v<toolbin::Error, EthKeysException>);
  // A handler for CatchableError must not swallow these errors, so neither type may derive from
  // it.
  static_assert(!std::is_base_of_v<toolbin::CatchableError, EthKeysException>);
  static_assert(!std::is_base_of_v<toolbin::CatchableError, Secp256k1Exception>);
  EXPECT_STREQ(name(EthKeysStatus::Success), "Success");
  EXPECT_STREQ(name(EthKeysStatus::Error), "Error");
  EXPECT_STREQ(name(static_cast<EthKeysStatus>(9)), "EthKeysStatus(unknown)");
}

TEST(Keys, PrivateKeyTextForms) {
  const PrivateKey want = initPrivateKey(kSecret);
  std::string upper = kSecret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced;
  // Puts a separator after every byte, alternating because i % 4 is 0 or 2: the text starts "b7-1c
  // 71-".
  for (std::size_t i = 0; i < kSecret.size(); i += 2) spaced += kSecret.substr(i, 2) + (i % 4 ? " " : "-");
  for (const std::string& text : {"0x" + kSecret, "0X" + kSecret, upper, spaced, " 0x" + kSecret + "\n", kSecret + "00"})
    EXPECT_TRUE(initPrivateKey(text) == want) << text;
  // All forms above, even the one with a surplus 33rd byte, must yield the same 32 bytes.
  EXPECT_EQ(secretToHex(want), kSecret);

  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  // In order: 31 bytes, an odd digit count, a non-hex digit, zero, the group order itself (the
  // first value too large), a value above it, and no text.
  for (const std::string& bad : {kSecret.substr(0, 62), kSecret.substr(0, 63), kSecret.substr(0, 62) + "g1",
                                 std::string(64, '0'), order, std::string(64, 'f'), std::string()})
    EXPECT_EQ(expectThrowMessage([&] { (void)initPrivateKey(bad); }), "Invalid private key!") << bad;
}

TEST(Keys, PublicKeyTextAndByteForms) {
  const PublicKey pk = getPublicKey(initPrivateKey(kSecret));
  const auto raw = getRaw(pk);
  const std::string text = toString(pk);
  // The text is x and y only, 64 bytes as 128 digits, without the 04 prefix.
  EXPECT_EQ(text.size(), 128u);
  EXPECT_EQ(text, toHexLower(raw));
  EXPECT_TRUE(initPublicKey(text) == pk);
  uint8_t comp[33];
  toRaw(pk, comp, true);
  // The prefix of a compressed key tells whether y is even (02) or odd (03).
  EXPECT_TRUE(comp[0] == 0x02 || comp[0] == 0x03);
  EXPECT_TRUE(initPublicKey(toHexLower(comp)) == pk);
  // 130 digits with the 04 prefix: the first 64 bytes are taken as x|y.
  EXPECT_EQ(expectThrowMessage([&] { (void)initPublicKey("04" + text); }), "Invalid public key!");
  EXPECT_EQ(expectThrowMessage([&] { (void)initPublicKey(text.substr(1)); }), "Invalid public key!");

  PublicKey parsed;
  // None of these lengths is the 33-byte compressed form or reaches the 64 bytes of x and y. 34
  // shows that a compressed key with a byte to spare is refused.
  for (std::size_t len : {63u, 34u, 0u}) {
    EXPECT_EQ(recoverPublicKey(toolbin::ByteView(raw.data(), len), parsed), EthKeysStatus::Error);
    EXPECT_EQ(ekErrorMsg(), "Invalid public key!");
  }
  EXPECT_EQ(recoverPublicKey(toolbin::ByteView(comp, 33), parsed), EthKeysStatus::Success);
  EXPECT_TRUE(parsed == pk);
  toolbin::Bytes longer(raw.begin(), raw.end());
  // From 64 bytes up, only the first 64 count, so the extra byte changes nothing.
  longer.push_back(0x99);
  EXPECT_EQ(recoverPublicKey(longer, parsed), EthKeysStatus::Success);
  EXPECT_TRUE(parsed == pk);
  toolbin::Bytes offCurve(raw.begin(), raw.end());
  // Flips the lowest bit of y. For a given x only y and its negation lie on the curve, so this
  // point is refused.
  offCurve[63] ^= 1;
  EXPECT_EQ(recoverPublicKey(offCurve, parsed), EthKeysStatus::Error);
}

TEST(Keys, EmptyPublicKeyIsRefusedWithTheLibraryMessage) {
  const PublicKey empty;
  try {
    (void)getRaw(empty);
    FAIL() << "no exception";
  } catch (const Secp256k1Exception& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_EQ(libsecp256k1ErrorMsg(), "");  // the record moved into the error
}

TEST(Keys, SignRecoverRoundTrips) {
  for (int i = 0; i < 8; ++i) {
    const KeyPair kp = newKeyPair();
    const ciphra::MDigest h = ciphra::keccak256::digest(std::string(i, 'm'));
    Signature sig;
    ASSERT_EQ(signRawMessage(h.data, kp.seckey, sig), EthKeysStatus::Success);
    const auto raw = getRaw(sig);
    // The byte after r and s is the recovery id, which ranges from 0 to 3.
    EXPECT_LE(raw[64], 3);
    PublicKey rec;
    ASSERT_EQ(recoverSignatureKey(raw, h.data, rec), EthKeysStatus::Success);
    EXPECT_TRUE(rec == kp.pubkey);
    const ciphra::MDigest other = ciphra::keccak256::digest("other");
    const EthKeysStatus st = recoverSignatureKey(raw, other.data, rec);
    // With another digest, recovery may fail or may succeed with some other key; both are correct,
    // and only the signer's key would be wrong.
    EXPECT_TRUE(st == EthKeysStatus::Error || !(rec == kp.pubkey));
    // Signing is deterministic, so the same key and message give the same signature, here for an
    // empty message.
    EXPECT_TRUE(signMessage(kp.seckey, toolbin::ByteView()) == signMessage(kp.seckey, toolbin::ByteView()));
  }
}

TEST(Keys, SignatureErrorTable) {
  const PrivateKey sk = initPrivateKey(kSecret);
  const ciphra::MDigest h = ciphra::keccak256::digest("x");
  Signature sig;
  ASSERT_EQ(signRawMessage(h.data, sk, sig), EthKeysStatus::Success);
  auto raw = getRaw(sig);
  PublicKey rec;

  for (std::size_t len : {31u, 33u}) {
    const toolbin::Bytes m(len, 1);
    // Starts as a copy of a good signature, so any write by the refused call would show.
    Signature untouched = sig;
    EXPECT_EQ(signRawMessage(m, sk, untouched), EthKeysStatus::Error);
    EXPECT_TRUE(untouched == sig);
    EXPECT_EQ(ekErrorMsg(), "Size of message to sign must be KeyLength bytes!");
  }
  EXPECT_EQ(ekErrorMsg(), "Size of message to sign must be KeyLength bytes!");  // stays until replaced
  EXPECT_EQ(recoverSignatureKey(raw, toolbin::ByteView(h.data.data(), 31), rec), EthKeysStatus::Error);
  EXPECT_EQ(ekErrorMsg(), "Size of message to sign must be KeyLength bytes!");
  EXPECT_EQ(recoverSignatureKey(toolbin::ByteView(raw.data(), 64), h.data, rec), EthKeysStatus::Error);
  EXPECT_EQ(ekErrorMsg(), "Invalid signature!");
  // One past the highest recovery id.
  raw[64] = 4;
  EXPECT_EQ(recoverSignatureKey(raw, h.data, rec), EthKeysStatus::Error);
  // r = 0 is out of range for the parser or fails recovery.
  auto zeroR = getRaw(sig);
  // r fills the first 32 bytes of the raw signature; s and the recovery id stay valid.
  std::memset(zeroR.data(), 0, 32);
  EXPECT_EQ(recoverSignatureKey(zeroR, h.data, rec), EthKeysStatus::Error);
  // signMessage raises with the recorded message when the key is refused.
  const PrivateKey zero;
  EXPECT_THROW((void)signMessage(zero, toolbin::ByteView()), EthKeysException);
}

TEST(Keys, EcdhIsSymmetricAndTheRawXCoordinate) {
  const KeyPair a = newKeyPair(), b = newKeyPair();
  SharedSecret ab, ba;
  ASSERT_EQ(ecdhAgree(a.seckey, b.pubkey, ab), EthKeysStatus::Success);
  ASSERT_EQ(ecdhAgree(b.seckey, a.pubkey, ba), EthKeysStatus::Success);
  EXPECT_EQ(ab.data, ba.data);
  // a * B computed by the library's point multiplication, x taken directly.
  secp256k1_context* ctx = getSecpContext();
  secp256k1_pubkey p;
  // Works because PublicKey stores the library's own 64-byte record, not the x and y text form.
  std::memcpy(&p, b.pubkey.data.data(), 64);
  ASSERT_EQ(secp256k1_ec_pubkey_tweak_mul(ctx, &p, a.seckey.data.data()), 1);
  uint8_t full[65];
  std::size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, full, &len, &p, SECP256K1_EC_UNCOMPRESSED);
  // Offset 1 skips the 04 prefix, leaving the 32 bytes of x. The secret must equal them unhashed.
  EXPECT_EQ(toHexLower(ab.data), toHexLower(toolbin::ByteView(full + 1, 32)));

  SharedSecret untouched;
  untouched.data.fill(0x5a);
  EXPECT_EQ(ecdhAgree(a.seckey, PublicKey{}, untouched), EthKeysStatus::Error);
  EXPECT_EQ(untouched.data[0], 0x5a);
  EXPECT_EQ(ecdhAgree(PrivateKey{}, b.pubkey, untouched), EthKeysStatus::Error);
}

namespace {
long failingGetrandom(void*, std::size_t, unsigned) {
  // EIO is not one of the errors that turn getrandom off, so each draw fails there and then falls
  // back to the device, whose path does not exist.
  errno = EIO;
  return -1;
}
}  // namespace

TEST(Keys, NewPrivateKeyGivesUpOnADeadRandomSource) {
  ciphra::detail::setGetrandomForTests(failingGetrandom);
  ciphra::detail::setUrandomPathForTests("/nonexistent/urandom");
  ciphra::detail::resetSystemRngForTests();
  EXPECT_THROW((void)newPrivateKey(), EthKeysException);
  ciphra::detail::setGetrandomForTests(nullptr);
  ciphra::detail::setUrandomPathForTests(nullptr);
  ciphra::detail::resetSystemRngForTests();
  // Drawn after the overrides are removed, to show that the source works again.
  EXPECT_FALSE(newPrivateKey() == PrivateKey{});
}

TEST(HexText, Table) {
  // Only letters and digits survive: blanks, punctuation, control characters and bytes from 0x80
  // up are all dropped.
  EXPECT_EQ(ciphra::stripSpaces(" a-b_c\t1\x80\xff" "Z"), "abc1Z");
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"", true, ""},     {"0x", true, ""},    {"0X0a", true, "0a"}, {"0a", true, "0a"},
               {"00", true, "00"}, {"0x0", false, ""}, {"0g", false, ""},    {"aBcD", true, "abcd"}};
  for (const auto& c : cases) {
    const auto b = ciphra::fromHex(c.in);
    // Asserted rather than expected, so a wrong outcome stops the test before the value is used.
    ASSERT_EQ(b.has_value(), c.ok) << c.in;
    if (b) {
      EXPECT_EQ(toHexLower(*b), c.out) << c.in;
    }
  }
  EXPECT_EQ(ciphra::toHex({}), "");
  EXPECT_EQ(ciphra::hexChar(0xAB, true), "ab");
  EXPECT_EQ(ciphra::hexChar(0xAB), "AB");
}
