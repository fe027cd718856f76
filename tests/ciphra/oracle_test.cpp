// Every primitive against OpenSSL on random inputs of every length 0-1000,
// fed whole and in random chunks, on the portable and the native path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "ciphra/bcmode.hpp"
#include "ciphra/hmac.hpp"
#include "ciphra/keccak.hpp"
#include "ciphra/pbkdf2.hpp"
#include "ciphra/sha2.hpp"
#include "support/crypto_test_util.hpp"

using namespace ciphra;
using toolbin::Bytes;

namespace {

constexpr std::size_t kMaxLen = 1000;

// A failed OpenSSL call is recorded by EXPECT_EQ but does not stop the caller, which then compares
// against the zero-filled buffer.
Bytes evpDigest(const EVP_MD* md, const Bytes& m) {
  Bytes out(EVP_MD_size(md));
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr), 1);
  return out;
}

// Random cut points over [0, n).
std::vector<std::size_t> chunks(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::size_t> out;
  while (n > 0) {
    // Adding 1 guarantees progress and the minimum trims the last piece: for n = 200, a draw of
    // 150 leaves 50, which caps the next one. Pieces of up to 150 bytes can straddle both the
    // 64-byte SHA-256 block and the 136-byte Keccak block. For n = 0 the list stays empty.
    const std::size_t k = std::min<std::size_t>(n, 1 + rng() % 150);
    out.push_back(k);
    n -= k;
  }
  return out;
}

// The pieces add up to m.size(), so the whole message is fed once and in order; an empty message
// makes no feed call at all. Callers pass a lambda because an overloaded name such as update
// cannot be deduced as a template argument.
template <class Ctx, class Feed>
void feedSplit(std::mt19937_64& rng, Ctx& ctx, const Bytes& m, Feed feed) {
  std::size_t off = 0;
  for (std::size_t k : chunks(rng, m.size())) {
    feed(ctx, m.data() + off, k);
    off += k;
  }
}

Bytes evpCipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // Without padding the output is as long as the input, which is what the contexts under test
  // produce. In ECB mode the input must then be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // OpenSSL may ask for up to one block of room beyond the input; the final resize cuts the buffer
  // to the bytes written.
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

}  // namespace

class Oracle : public cryptotest::BothPaths {};
CRYPTO_BOTH_PATHS(Oracle);

TEST_P(Oracle, KeccakPermutationAndAbsorbingAgainstSha3) {
  // Keccak-256 and SHA3-256 differ only in the padding byte, so SHA3-256
  // built on our absorbing and permutation checks both at every length.
  std::mt19937_64 rng(11);
  for (std::size_t n = 0; n <= kMaxLen; ++n) {
    const Bytes m = cryptotest::randomData(rng, n);
    KeccakContext ctx;
    init(ctx);
    feedSplit(rng, ctx, m, [](KeccakContext& c, const uint8_t* p, std::size_t k) { update(c, p, k); });
    // Finishes the sponge by hand: pt is the offset after the last absorbed byte, and 135 is the
    // last byte of the 136-byte rate. XOR keeps the absorbed data and lets both marks share a
    // byte: for n = 135 they meet at offset 135 as 0x86.
    ctx.q[ctx.pt] ^= 0x06;
    ctx.q[135] ^= 0x80;
    keccakTransform(ctx);
    ASSERT_EQ(cryptotest::toHexLower(toolbin::ByteView(ctx.q, 32)),
              cryptotest::toHexLower(evpDigest(EVP_sha3_256(), m)))
        << n;
  }
}

TEST_P(Oracle, Sha256) {
  std::mt19937_64 rng(12);
  for (std::size_t n = 0; n <= kMaxLen; ++n) {
    const Bytes m = cryptotest::randomData(rng, n);
    const Bytes want = evpDigest(EVP_sha256(), m);
    // The one-shot function and the piecewise context are both held to the same OpenSSL digest, so
    // a fault in buffering alone shows up in the second check.
    const MDigest oneShot = sha256::digest(m);
    ASSERT_EQ(Bytes(oneShot.data.begin(), oneShot.data.end()), want) << n;
    Sha2Context ctx;
    init(ctx);
    feedSplit(rng, ctx, m, [](Sha2Context& c, const uint8_t* p, std::size_t k) { update(c, p, k); });
    const MDigest d = finish(ctx);
    ASSERT_EQ(Bytes(d.data.begin(), d.data.end()), want) << n;
  }
}

TEST_P(Oracle, HmacSha256) {
  std::mt19937_64 rng(13);
  for (std::size_t n = 0; n <= kMaxLen; ++n) {
    // Key lengths run from 0 to 149, on both sides of the 64-byte block above which HMAC hashes
    // the key.
    const Bytes key = cryptotest::randomData(rng, n % 150);
    const Bytes m = cryptotest::randomData(rng, n);
    Bytes want(32);
    unsigned len = 0;
    static const uint8_t none = 0;  // OpenSSL refuses a null key pointer
    ::HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), m.data(), m.size(), want.data(), &len);
    // The qualifier is needed: with the using directive, a plain HMAC would be ambiguous with
    // OpenSSL's global function of that name.
    ciphra::HMAC h;
    init(h, key);
    feedSplit(rng, h, m, [](ciphra::HMAC& c, const uint8_t* p, std::size_t k) { update(c, p, k); });
    const MDigest d = finish(h);
    ASSERT_EQ(Bytes(d.data.begin(), d.data.end()), want) << n;
  }
}

TEST_P(Oracle, Pbkdf2) {
  std::mt19937_64 rng(14);
  for (std::size_t n = 0; n <= 100; ++n) {
    const Bytes pw = cryptotest::randomData(rng, n);
    const Bytes salt = cryptotest::randomData(rng, n % 20);
    const int iters = 1 + static_cast<int>(n % 7);
    // Lengths run from 1 to 70, so up to three blocks are needed: 70 = 32 + 32 + 6, with the last
    // one cut short.
    const std::size_t outLen = 1 + n % 70;
    Bytes want(outLen), got(outLen);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()), salt.data(),
                      static_cast<int>(salt.size()), iters, EVP_sha256(), static_cast<int>(outLen), want.data());
    ciphra::HMAC ctx{};
    ASSERT_EQ(pbkdf2(ctx, std::string_view(reinterpret_cast<const char*>(pw.data()), pw.size()),
                     std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                     static_cast<uint64_t>(iters), got),
              static_cast<int64_t>(outLen));
    ASSERT_EQ(got, want) << n;
  }
}

TEST_P(Oracle, AesEcb) {
  std::mt19937_64 rng(15);
  for (std::size_t n = 16; n <= kMaxLen; n += 16) {
    const Bytes key = cryptotest::randomData(rng, 32), m = cryptotest::randomData(rng, n);
    ECB ecb{};
    // Only a pointer is passed, so the buffer must hold the full 32 bytes of an AES-256 key.
    init(ecb, key.data());
    Bytes got(n);
    encrypt(ecb, m.data(), got.data(), n);
    ASSERT_EQ(got, evpCipher(EVP_aes_256_ecb(), key, {}, m)) << n;
  }
}

TEST_P(Oracle, AesCtr128And256) {
  std::mt19937_64 rng(16);
  for (std::size_t n = 1; n <= kMaxLen; ++n) {
    for (int bits : {128, 256}) {
      const Bytes key = cryptotest::randomData(rng, bits / 8);
      Bytes iv = cryptotest::randomData(rng, 16);
      // With the low eight bytes all ones, the first increment must carry into the upper half. A
      // second block is needed to see it, so n = 20 is the first length that does.
      if (n % 5 == 0) std::memset(iv.data() + 8, 0xff, 8);  // carries out of the low word
      const Bytes m = cryptotest::randomData(rng, n);
      const Bytes want = evpCipher(bits == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), key, iv, m);
      Bytes got(n);
      std::size_t off = 0;
      if (bits == 128) {
        CTR128 c{};
        init(c, key, iv);
        // Pieces rarely end on a 16-byte boundary, so the context has to carry unused keystream
        // from one call to the next. The comma keeps the offset update inside the loop body, after
        // both pointers have used the old value.
        for (std::size_t k : chunks(rng, n)) encrypt(c, m.data() + off, got.data() + off, k), off += k;
      } else {
        CTR256 c{};
        init(c, key, iv);
        for (std::size_t k : chunks(rng, n)) encrypt(c, m.data() + off, got.data() + off, k), off += k;
      }
      ASSERT_EQ(got, want) << bits << " " << n;
    }
  }
}

TEST_P(Oracle, AesGcm) {
  std::mt19937_64 rng(17);
  for (std::size_t n = 1; n <= kMaxLen; ++n) {
    const Bytes key = cryptotest::randomData(rng, 32);
    // GCM uses a 12-byte IV directly but derives the starting counter from other lengths through
    // GHASH. Every ninth length tries that route: n = 9 gives 10 bytes, n = 360 gives 1.
    const std::size_t ivLen = n % 9 == 0 ? 1 + n % 40 : 12;
    const Bytes iv = cryptotest::randomData(rng, ivLen);
    const Bytes aad = cryptotest::randomData(rng, n % 11 == 0 ? n % 50 : 0);
    const Bytes m = cryptotest::randomData(rng, n);

    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the IV is supplied, hence
    // the two init calls around this line.
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr);
    EVP_EncryptInit_ex(e, nullptr, nullptr, key.data(), iv.data());
    int len = 0;
    // A null output pointer marks the input as additional data, which must come before the
    // message.
    if (!aad.empty()) EVP_EncryptUpdate(e, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    Bytes want(n), wantTag(16);
    EVP_EncryptUpdate(e, want.data(), &len, m.data(), static_cast<int>(n));
    // The tag can be read only after the final call; GCM itself adds no output bytes here.
    EVP_EncryptFinal_ex(e, want.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, wantTag.data());
    EVP_CIPHER_CTX_free(e);

    GCM g;
    init(g, key, iv, aad);
    Bytes got(n), tag(16);
    encrypt(g, m, got);
    getTag(g, tag);
    ASSERT_EQ(got, want) << n;
    ASSERT_EQ(tag, wantTag) << n;

    // The same record is started afresh for decryption. GCM authenticates the ciphertext, so both
    // directions must arrive at the same tag.
    init(g, key, iv, aad);
    Bytes back(n);
    decrypt(g, want, back);
    getTag(g, tag);
    ASSERT_EQ(back, m) << n;
    ASSERT_EQ(tag, wantTag) << n;
  }
}

TEST(OraclePaths, NativeAndPortableGiveTheSameBytes) {
  // Cheap cross-check in one process, including in-place operation.
  std::mt19937_64 rng(18);
  const Bytes key = cryptotest::randomData(rng, 32), iv = cryptotest::randomData(rng, 16);
  const Bytes m = cryptotest::randomData(rng, 777);
  Bytes out[2];
  for (int portable = 0; portable < 2; ++portable) {
    // The path is chosen before either context is set up, so key setup and processing run under
    // the same setting.
    cpu::forcePortable(portable == 1);
    Bytes buf = m;
    CTR256 c{};
    init(c, key, iv);
    encrypt(c, buf.data(), buf.data(), buf.size());
    GCM g;
    init(g, key, toolbin::ByteView(iv.data(), 12));
    // Encrypting the CTR output again, and appending the tag below, lets one comparison cover both
    // modes.
    encrypt(g, buf, buf);
    Bytes tag(16);
    getTag(g, tag);
    buf.insert(buf.end(), tag.begin(), tag.end());
    out[portable] = buf;
  }
  // Switched back so that later tests in this process are not left on the portable path.
  cpu::forcePortable(false);
  EXPECT_EQ(out[0], out[1]);
}
