/*
 * Checks AES and its ECB, CTR and GCM modes against published vectors, and checks bulk or
 * processor-specific results against single blocks and portable code. Each mode follows the same
 * path: init loads key and starting state, then encrypt or decrypt advances that state, and GCM
 * ends with getTag. Because the state moves on, going back over the same data needs a new init.
 * Zero plaintext is used where a test wants to see the bare keystream, which it can then rebuild
 * with rijndaelEncrypt.
 */
#include <gtest/gtest.h>

#include "ciphra/bcmode.hpp"
#include "ciphra/rijndael.hpp"
#include "support/crypto_test_util.hpp"
#include "toolbin/errors.hpp"

using namespace ciphra;
using cryptotest::hx;
using cryptotest::toHexLower;

class Aes : public cryptotest::BothPaths {};
CRYPTO_BOTH_PATHS(Aes);

TEST_P(Aes, Fips197Examples) {
  const auto pt = hx("00112233445566778899aabbccddeeff");
  const struct {
    int bits;
    const char* ct;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  const auto key = hx("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (const auto& c : cases) {
    RijndaelContext ctx;
    // The setup reads only the first bits / 8 bytes, so one 32-byte array serves the three sizes:
    // 128 bits takes 00 to 0f.
    rijndaelKeySetup(ctx, key.data(), c.bits);
    // The round count follows from the key size: 128 / 32 + 6 = 10, then 12 for 192 bits and 14
    // for 256.
    EXPECT_EQ(ctx.Nr, c.bits / 32 + 6);
    uint8_t out[16];
    rijndaelEncrypt(ctx, pt.data(), out);
    EXPECT_EQ(toHexLower(out), c.ct) << c.bits;
    uint8_t inPlace[16];
    std::memcpy(inPlace, pt.data(), 16);
    // Input and output may be the same buffer, so the cipher must not overwrite input it still has
    // to read.
    rijndaelEncrypt(ctx, inPlace, inPlace);
    EXPECT_EQ(toHexLower(inPlace), c.ct);
  }
}

TEST_P(Aes, Sp80038aEcbAes256) {
  const auto key = hx("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto pt = hx("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  ECB ecb{};
  // This init receives a bare pointer without a length, so the caller must provide all 32 key
  // bytes.
  init(ecb, key.data());
  toolbin::Bytes out(64);
  encrypt(ecb, pt.data(), out.data(), 64);
  EXPECT_EQ(toHexLower(out),
            "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
            "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");
  // 32 bytes at once equal two single blocks.
  uint8_t two[32], a[16], b[16];
  encrypt(ecb, pt.data(), two, 32);
  // ECB carries nothing from one block to the next, so the second block can be encrypted
  // separately from offset 16 and still match.
  encrypt(ecb, pt.data(), a, 16);
  encrypt(ecb, pt.data() + 16, b, 16);
  EXPECT_EQ(std::memcmp(two, a, 16), 0);
  EXPECT_EQ(std::memcmp(two + 16, b, 16), 0);
  encrypt(ecb, pt.data(), out.data(), 0);  // no-op
  // Fifteen bytes do not fill a block, and the mode refuses them instead of padding.
  EXPECT_THROW(encrypt(ecb, pt.data(), out.data(), 15), toolbin::AssertionDefect);
  EXPECT_THROW(init(ecb, nullptr), toolbin::AssertionDefect);
}

TEST_P(Aes, Sp80038aCtr) {
  const auto pt = hx("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const auto iv = hx("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  toolbin::Bytes out(64);
  CTR128 c128{};
  init(c128, hx("2b7e151628aed2a6abf7158809cf4f3c"), iv);
  encrypt(c128, pt.data(), out.data(), 64);
  EXPECT_EQ(toHexLower(out),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  CTR256 c256{};
  init(c256, hx("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv);
  encrypt(c256, pt.data(), out.data(), 64);
  EXPECT_EQ(toHexLower(out),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  // Decryption is a second encrypt on a context set up the same way.
  CTR256 d256{};
  // c256 cannot be used here because its counter has already moved past four blocks. Decryption
  // needs the same keystream from iv again, so that the second XOR cancels the first.
  init(d256, hx("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv);
  encrypt(d256, out.data(), out.data(), 64);
  EXPECT_EQ(out, pt);
}

TEST_P(Aes, CtrStreamsAcrossCallsAndWrapsTheCounter) {
  const auto key = hx("2b7e151628aed2a6abf7158809cf4f3c");
  // Encrypting zeros writes out the keystream itself, ready to compare with single AES blocks.
  const toolbin::Bytes zeros(200, 0);
  const toolbin::Bytes ffIv(16, 0xff);
  toolbin::Bytes whole(20), parts(20);
  CTR128 a{}, b{};
  init(a, key, ffIv);
  init(b, key, ffIv);
  encrypt(a, zeros.data(), whole.data(), 20);
  // The calls of 3, 13 and 4 bytes stop inside a block, finish it exactly and open the next one,
  // so unused keystream has to survive between calls.
  encrypt(b, zeros.data(), parts.data(), 3);
  encrypt(b, zeros.data(), parts.data() + 3, 13);
  encrypt(b, zeros.data(), parts.data() + 16, 4);
  EXPECT_EQ(whole, parts);
  // After all-ones the counter wraps to zero: block 2 = AES(0).
  RijndaelContext rc;
  rijndaelKeySetup(rc, key.data(), 128);
  uint8_t zeroBlock[16] = {}, ks[16];
  rijndaelEncrypt(rc, zeroBlock, ks);
  EXPECT_EQ(std::memcmp(whole.data() + 16, ks, 4), 0);
  // The context stores the counter for the next block: all ones served the first, zero the second,
  // which leaves 1.
  EXPECT_EQ(a.iv[15], 1);
  // Over many blocks the bulk path carries through the low 64-bit word too.
  const auto lowWrap = hx("0000000000000000fffffffffffffffd");
  CTR128 bulk{}, single{};
  init(bulk, key, lowWrap);
  init(single, key, lowWrap);
  toolbin::Bytes x(200), y(200);
  encrypt(bulk, zeros.data(), x.data(), 200);
  // Feeds one block per call; 200 = 12 * 16 + 8, so the last call gets 8 bytes.
  for (std::size_t i = 0; i < 200; i += 16) encrypt(single, zeros.data() + i, y.data() + i, std::min<std::size_t>(16, 200 - i));
  EXPECT_EQ(x, y);
  // The part block also uses up a counter value, making 13 in all. fffffffffffffffd + 13 overflows
  // 64 bits, leaving 0a in the low half and carrying 1 into the high half.
  EXPECT_EQ(toHexLower(toolbin::ByteView(bulk.iv, 16)), "0000000000000001000000000000000a");
  // Unlike ECB, this mode refuses an empty input.
  EXPECT_THROW(encrypt(bulk, zeros.data(), x.data(), 0), toolbin::AssertionDefect);
  CTR256 shortKey{};
  // The key has 16 bytes where CTR256 needs 32.
  EXPECT_THROW(init(shortKey, key, ffIv), toolbin::AssertionDefect);
}

namespace {
// The fields are hex text that hx turns into bytes at each use. Keep the order of the table, since
// a later test picks an entry by index.
struct GcmCase {
  const char* key;
  const char* iv;
  const char* aad;
  const char* pt;
  const char* ct;
  const char* tag;
};
// The published GCM test cases 13 to 18 (McGrew and Viega; 256-bit keys).
const GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbad",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe4"
     "99f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a"
     "57a637b39b",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200ef8"
     "2e44ae7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};
}  // namespace

TEST_P(Aes, GcmPublishedVectors) {
  for (const auto& c : kGcmCases) {
    const auto pt = hx(c.pt), ct = hx(c.ct);
    GCM g;
    // GCM uses a 12-byte IV directly in its first counter block and hashes other lengths. The
    // cases with 8-byte and 60-byte IVs reach that second route.
    init(g, hx(c.key), hx(c.iv), hx(c.aad));
    toolbin::Bytes out(pt.size());
    // encrypt refuses an empty input, so a case without text goes from init straight to getTag.
    if (!pt.empty()) encrypt(g, pt, out);
    uint8_t tag[16];
    getTag(g, tag);
    EXPECT_EQ(toHexLower(out), toHexLower(ct)) << c.iv;
    EXPECT_EQ(toHexLower(tag), c.tag) << c.iv;
    if (pt.empty()) continue;
    // Starting again with the same IV repeats the keystream. The tag must come out the same as
    // well, because GCM hashes the ciphertext in both directions.
    init(g, hx(c.key), hx(c.iv), hx(c.aad));
    toolbin::Bytes back(ct.size());
    decrypt(g, ct, back);
    getTag(g, tag);
    EXPECT_EQ(back, pt);
    EXPECT_EQ(toHexLower(tag), c.tag);
  }
}

TEST_P(Aes, GcmTamperingShowsOnlyInTheTagAndShortTags) {
  const auto& c = kGcmCases[2];
  auto ct = hx(c.ct);
  ct[5] ^= 0x01;
  GCM g;
  init(g, hx(c.key), hx(c.iv));
  toolbin::Bytes back(ct.size());
  // decrypt returns normally on altered ciphertext, and the flipped bit simply reappears in the
  // text. The caller has to compare the tag before using the output.
  decrypt(g, ct, back);
  auto pt = hx(c.pt);
  pt[5] ^= 0x01;
  EXPECT_EQ(back, pt);  // plain XOR result
  uint8_t tag[16];
  getTag(g, tag);
  EXPECT_FALSE(equalConstTime(toolbin::ByteView(tag), hx(c.tag)));
  // An 8-byte tag buffer gets the first 8 bytes; bytes past 16 stay untouched.
  init(g, hx(c.key), hx(c.iv));
  toolbin::Bytes out(pt.size());
  encrypt(g, hx(c.pt), out);
  uint8_t shortTag[8];
  getTag(g, shortTag);
  EXPECT_EQ(toHexLower(shortTag), std::string(c.tag).substr(0, 16));
  init(g, hx(c.key), hx(c.iv));
  encrypt(g, hx(c.pt), out);
  uint8_t longTag[20];
  // The fill value makes a write beyond byte 16 visible.
  std::memset(longTag, 0x77, sizeof longTag);
  getTag(g, longTag);
  EXPECT_EQ(toHexLower(toolbin::ByteView(longTag, 16)), c.tag);
  EXPECT_EQ(longTag[16], 0x77);
  // Refused in turn: empty input, an output span shorter than the input, a 16-byte key, and an
  // empty IV.
  EXPECT_THROW(encrypt(g, {}, out), toolbin::AssertionDefect);
  EXPECT_THROW(encrypt(g, hx(c.pt), std::span<uint8_t>(out.data(), 3)), toolbin::AssertionDefect);
  EXPECT_THROW(init(g, toolbin::Bytes(16), hx(c.iv)), toolbin::AssertionDefect);
  EXPECT_THROW(init(g, hx(c.key), {}), toolbin::AssertionDefect);
}

TEST(Ghash, PortableAndCarryLessAgree) {
  // The comparison needs the processor's instructions, so without them the test is skipped, not
  // passed.
  if (!cpu::useAesNi()) GTEST_SKIP() << "no PCLMULQDQ";
  std::mt19937_64 rng(5);
  // The lengths lie around one block and four blocks, so that part blocks and longer runs are both
  // covered.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 200u}) {
    const auto h = cryptotest::randomData(rng, 16), y0 = cryptotest::randomData(rng, 16);
    const auto data = cryptotest::randomData(rng, n);
    uint8_t a[16], b[16];
    // Both forms update the hash value in place, so each needs its own copy of y0.
    std::memcpy(a, y0.data(), 16);
    std::memcpy(b, y0.data(), 16);
    detail::ghashPortable(a, h.data(), data.data(), n);
    ghash(b, h.data(), data.data(), n);
    EXPECT_EQ(toHexLower(a), toHexLower(b)) << n;
  }
}

TEST(AesKeySchedule, ProcessorExpansionEqualsTheTableForm) {
  std::mt19937_64 rng(6);
  for (int bits : {128, 192, 256}) {
    for (int i = 0; i < 20; ++i) {
      const auto key = cryptotest::randomData(rng, 32);
      uint32_t a[60], b[60];
      const int na = rijndaelKeySetupEnc(a, key.data(), bits);
      const int nb = detail::rijndaelKeySetupPortable(b, key.data(), bits);
      ASSERT_EQ(na, nb);
      ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << bits;
    }
  }
  uint32_t rk[60];
  // An unsupported size is reported as 0 rounds, not by an exception. It must be rejected before
  // the key is read, as the key is null here.
  EXPECT_EQ(rijndaelKeySetupEnc(rk, nullptr, 100), 0);
}

TEST_P(Aes, GcmCounterWrapsInItsLast32Bits) {
  // A counter block ending in ff ff ff ff continues with 00 00 00 00 and the
  // same first 12 bytes, as SP 800-38D's inc32 does.
  std::mt19937_64 rng(7);
  const auto key = cryptotest::randomData(rng, 32);
  GCM g;
  init(g, key, toolbin::Bytes(12, 0x11));
  const auto start = hx("0102030405060708090a0b0cfffffffe");
  // Replaces the counter block that init derived, so this must come after init and before encrypt.
  // The counter is stepped before each block, so the first keystream block uses ffffffff.
  std::memcpy(g.y, start.data(), 16);
  const toolbin::Bytes zeros(16 * 40, 0);
  toolbin::Bytes ks(zeros.size());
  encrypt(g, zeros, ks);
  RijndaelContext rc;
  rijndaelKeySetup(rc, key.data(), 256);
  for (uint32_t i = 0; i < 40; ++i) {
    uint8_t ctr[16], want[16];
    std::memcpy(ctr, start.data(), 12);
    // Unsigned addition wraps at 32 bits: i = 0 gives ffffffff, i = 1 gives 0 and i = 39 gives 38.
    const uint32_t v = 0xfffffffeu + 1 + i;
    ctr[12] = static_cast<uint8_t>(v >> 24);
    ctr[13] = static_cast<uint8_t>(v >> 16);
    ctr[14] = static_cast<uint8_t>(v >> 8);
    ctr[15] = static_cast<uint8_t>(v);
    rijndaelEncrypt(rc, ctr, want);
    ASSERT_EQ(std::memcmp(ks.data() + 16 * i, want, 16), 0) << i;
  }
}
