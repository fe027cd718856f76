/*
 * Checks HMAC-SHA-256 and the PBKDF2 built on it against fixed expected hex strings and against
 * each other. A small helper runs one HMAC record through init, update, finish and clear, and most
 * comparisons go through it. The RFC 4231 cases run under the parameterised fixture, the others as
 * plain tests. The PBKDF2 tests hand in their own HMAC record, which one call after another
 * rekeys, so no state from an earlier password may show in a later result.
 */
#include <gtest/gtest.h>

#include <string>

#include "ciphra/hmac.hpp"
#include "ciphra/pbkdf2.hpp"
#include "support/crypto_test_util.hpp"

using namespace ciphra;
using cryptotest::hx;
using cryptotest::toHexLower;

namespace {

MDigest hmac(toolbin::ByteView key, toolbin::ByteView data) {
  HMAC h;
  init(h, key);
  update(h, data);
  // The digest is returned by value, so clearing the record afterwards cannot disturb it.
  MDigest d = finish(h);
  clear(h);
  return d;
}

toolbin::Bytes bytesOf(std::string_view s) { return toolbin::Bytes(s.begin(), s.end()); }

}  // namespace

class HmacRfc4231 : public cryptotest::BothPaths {};
CRYPTO_BOTH_PATHS(HmacRfc4231);

TEST_P(HmacRfc4231, PublishedResults) {
  // 131 bytes exceed SHA-256's 64-byte block, so the two cases with this key take the route that
  // hashes the key first.
  const toolbin::Bytes aa131(131, 0xaa);
  const struct {
    toolbin::Bytes key, data;
    const char* mac;
  } cases[] = {
      {toolbin::Bytes(20, 0x0b), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {toolbin::Bytes(20, 0xaa), toolbin::Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hx("0102030405060708090a0b0c0d0e0f10111213141516171819"), toolbin::Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {aa131, bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHexLower(hmac(c.key, c.data).data), c.mac);
}

TEST(Hmac, KeyBlockRules) {
  const auto data = bytesOf("message");
  // Empty key == 64 zero bytes; a 64-byte key is used as is, a 65-byte one hashed.
  EXPECT_EQ(hmac({}, data), hmac(toolbin::Bytes(64, 0), data));
  const toolbin::Bytes k65(65, 0x42);
  const MDigest hk = sha256::digest(k65);
  EXPECT_EQ(hmac(k65, data), hmac(hk.data, data));
  // Guards the boundary itself: if a key of exactly 64 bytes were hashed too, both sides would be
  // equal.
  EXPECT_NE(hmac(toolbin::Bytes(64, 0x42), data), hmac(sha256::digest(toolbin::Bytes(64, 0x42)).data, data));
  // Characters and bytes behave the same.
  HMAC h;
  init(h, std::string_view("key"));
  update(h, std::string_view("message"));
  EXPECT_EQ(finish(h), hmac(bytesOf("key"), data));
}

TEST(Pbkdf2, Rfc7914Vectors) {
  HMAC ctx{};
  // 64 bytes are two SHA-256 outputs, so each vector also covers the second block's counter.
  uint8_t out[64];
  ASSERT_EQ(pbkdf2(ctx, "passwd", "salt", 1, out), 64);
  EXPECT_EQ(toHexLower(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b84"
            "5b1e30bd509112041d3a19783");
  ASSERT_EQ(pbkdf2(ctx, "Password", "NaCl", 80000, out), 64);
  EXPECT_EQ(toHexLower(out),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bd"
            "ebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2, IterationCountsBlocksAndWiping) {
  HMAC ctx{};
  uint8_t one[32], zero[32], thirtyThree[33];
  ASSERT_EQ(pbkdf2(ctx, "pw", "", 1, one), 32);
  // An iteration count of 0 gives the same bytes as 1.
  ASSERT_EQ(pbkdf2(ctx, "pw", "", 0, zero), 32);
  EXPECT_EQ(toHexLower(one), toHexLower(zero));
  // One block with INT(1) as the whole salted input.
  HMAC h;
  init(h, std::string_view("pw"));
  const uint8_t int1[4] = {0, 0, 0, 1};
  // With an empty salt and one iteration, the first PBKDF2 block is just the MAC of the big-endian
  // block number 00 00 00 01.
  update(h, int1, 4);
  EXPECT_EQ(toHexLower(finish(h).data), toHexLower(one));
  // 33 bytes: a second block, of which one byte is taken.
  ASSERT_EQ(pbkdf2(ctx, "pw", "", 1, thirtyThree), 33);
  EXPECT_EQ(toHexLower(toolbin::ByteView(thirtyThree, 32)), toHexLower(one));
  // Empty output: nothing computed, and the record is wiped.
  init(ctx, std::string_view("secret"));
  EXPECT_EQ(pbkdf2(ctx, "pw", "", 10, std::span<uint8_t>{}), 0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx);
  for (std::size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(p[i], 0) << i;
}
