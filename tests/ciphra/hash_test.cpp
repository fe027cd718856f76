#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ciphra/hash.hpp"
#include "ciphra/keccak.hpp"
#include "ciphra/sha2.hpp"
#include "ciphra/utils.hpp"
#include "support/crypto_test_util.hpp"

using namespace ciphra;
using cryptotest::hx;
using cryptotest::toHexLower;

namespace {

// A textbook form of Keccak-f[1600], independent of the library's.
void referencePermutation(uint64_t a[25]) {
  static const uint64_t rc[24] = {
      0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
      0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
      0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
      0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
      0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
      0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
  static const int rot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                              25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
  auto rol = [](uint64_t x, int n) { return n ? (x << n) | (x >> (64 - n)) : x; };
  for (int r = 0; r < 24; ++r) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) a[x + 5 * y] ^= c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rol(a[x + 5 * y], rot[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= rc[r];
  }
}

MDigest referenceKeccak256(toolbin::ByteView m) {
  uint64_t a[25] = {};
  uint8_t* q = reinterpret_cast<uint8_t*>(a);
  std::size_t pt = 0;
  for (uint8_t byte : m) {
    q[pt++] ^= byte;
    if (pt == 136) {
      referencePermutation(a);
      pt = 0;
    }
  }
  q[pt] ^= 0x01;
  q[135] ^= 0x80;
  referencePermutation(a);
  MDigest d;
  std::memcpy(d.data.data(), q, 32);
  return d;
}

// Runs `body` under each form of the side-by-side Keccak code: what the
// processor offers, AVX2 alone, and the portable code.
template <class Body>
void forEachVectorForm(Body body) {
  for (const char* form : {"native", "avx2", "portable"}) {
    cpu::forcePortable(form == std::string_view("portable"));
    cpu::forceNoAvx512(form == std::string_view("avx2"));
    body(form);
  }
  cpu::forcePortable(false);
  cpu::forceNoAvx512(false);
}

}  // namespace

TEST(Keccak256, PublishedDigests) {
  // The empty message differs from SHA3-256's a7ffc6f8...
  EXPECT_EQ(toHexLower(keccak256::digest("").data), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toHexLower(keccak256::digest("abc").data),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Keccak256, MatchesLoopReferenceAroundBlockBoundaries) {
  // Every single-state form: AVX-512VL, BMI (where AVX-512 is kept off) and
  // the portable one.
  std::mt19937_64 rng(1);
  forEachVectorForm([&](const char* form) {
    for (std::size_t n : {0u, 1u, 134u, 135u, 136u, 137u, 271u, 272u, 273u, 1000u}) {
      const auto m = cryptotest::randomData(rng, n);
      EXPECT_EQ(keccak256::digest(m), referenceKeccak256(m)) << n << " " << form;
      KeccakContext ctx;
      init(ctx);
      update(ctx, m);
      EXPECT_EQ(finish(ctx), referenceKeccak256(m)) << n << " " << form;
    }
  });
}

TEST(Keccak256, PaddingOfFullAndAlmostFullBlocks) {
  // 136 bytes permute during update; finish pads a fresh block.
  KeccakContext ctx;
  init(ctx);
  const toolbin::Bytes block(136, 0x61);
  update(ctx, block);
  EXPECT_EQ(ctx.pt, 0);
  // 135 bytes: 0x01 and 0x80 land in the same byte.
  KeccakContext c135;
  init(c135);
  update(c135, block.data(), 135);
  EXPECT_EQ(c135.pt, 135);
  EXPECT_EQ(finish(c135), referenceKeccak256(toolbin::ByteView(block.data(), 135)));
  EXPECT_EQ(finish(ctx), referenceKeccak256(block));
}

TEST(Keccak256, SplitFeedingAndForkedContexts) {
  std::mt19937_64 rng(2);
  const auto m = cryptotest::randomData(rng, 700);
  const MDigest whole = keccak256::digest(m);
  for (std::size_t step : {1u, 7u, 135u, 136u, 137u, 299u}) {
    KeccakContext ctx;
    init(ctx);
    for (std::size_t off = 0; off < m.size(); off += step)
      update(ctx, m.data() + off, std::min(step, m.size() - off));
    EXPECT_EQ(finish(ctx), whole) << step;
  }
  // A copy finished midway gives the prefix digest; the source carries on.
  KeccakContext ctx;
  init(ctx);
  update(ctx, m.data(), 300);
  KeccakContext fork = ctx;
  EXPECT_EQ(finish(fork), keccak256::digest(toolbin::ByteView(m.data(), 300)));
  update(ctx, m.data() + 300, 400);
  EXPECT_EQ(finish(ctx), whole);
}

// Four tails finished side by side (AVX-512VL or AVX2 lanes, as the processor
// has them) and one by one (portable) give each tail's own digest, for
// prefixes that leave the tail inside one block, ending it exactly, or
// crossing into the next.
TEST(Keccak256, FourTailsAtOnceMatchEachDigest) {
  std::mt19937_64 rng(4);
  const auto m = cryptotest::randomData(rng, 700);
  forEachVectorForm([&](const char* mode) {
    for (std::size_t prefixSize : {0u, 1u, 120u, 128u, 129u, 135u, 136u, 300u}) {
      for (std::size_t tailSize : {0u, 8u, 200u}) {
        KeccakContext ctx;
        init(ctx);
        update(ctx, m.data(), prefixSize);
        const KeccakContext before = ctx;
        const uint8_t* tails[4] = {m.data() + 400, m.data() + 401, m.data() + 450, m.data() + 400};
        MDigest out[4];
        finishFour(ctx, tails, tailSize, out);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
        for (std::size_t k = 0; k < 4; ++k) {
          std::vector<uint8_t> whole(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(prefixSize));
          whole.insert(whole.end(), tails[k], tails[k] + tailSize);
          EXPECT_EQ(out[k], referenceKeccak256(whole))
              << "prefix " << prefixSize << " tail " << tailSize << " lane " << k << " " << mode;
        }
      }
    }
  });
}

// The digest so far and the absorbing after it, whether the data stays in the
// block, fills it exactly or runs past it (where the two permutations may
// share one vector pass).
TEST(Keccak256, DigestThenUpdateMatchesACopyAndUpdate) {
  std::mt19937_64 rng(5);
  const auto m = cryptotest::randomData(rng, 700);
  forEachVectorForm([&](const char* mode) {
    for (std::size_t prefixSize : {0u, 100u, 136u, 200u}) {
      const std::size_t pt = prefixSize % KeccakRate;
      for (std::size_t size : {std::size_t{0}, std::size_t{5}, KeccakRate - pt, KeccakRate - pt + 1, std::size_t{400}}) {
        KeccakContext ctx;
        init(ctx);
        update(ctx, m.data(), prefixSize);
        const MDigest before = digestThenUpdate(ctx, m.data() + prefixSize, size);
        EXPECT_EQ(before, referenceKeccak256(toolbin::ByteView(m.data(), prefixSize))) << prefixSize << " " << mode;
        EXPECT_EQ(finish(ctx), referenceKeccak256(toolbin::ByteView(m.data(), prefixSize + size)))
            << prefixSize << " + " << size << " " << mode;
      }
    }
  });
}

TEST(Sha256, PublishedDigests) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (bool portable : {true, false}) {
    cpu::forcePortable(portable);
    for (const auto& c : cases) EXPECT_EQ(toHexLower(sha256::digest(c.in).data), c.out) << c.in.size();
  }
  cpu::forcePortable(false);
}

TEST(Sha256, FinishUsesOneOrTwoCompressionsAt55And56) {
  // Through the public contract: the length field is what changes between
  // the two cases, and both must agree with feeding the bytes one by one.
  for (std::size_t n : {55u, 56u, 63u, 64u, 119u, 120u}) {
    const std::string m(n, 'x');
    Sha2Context ctx;
    init(ctx);
    for (char c : m) update(ctx, &c, 1);
    EXPECT_EQ(finish(ctx), sha256::digest(m)) << n;
  }
}

TEST(Sha256, ByteCountCarriesIntoHighWord) {
  Sha2Context ctx;
  init(ctx);
  ctx.count[0] = 0xffffffc0u;  // 64 bytes short of the wrap
  const uint8_t block[64] = {};
  update(ctx, block, 64);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(MDigest, EqualityChecksEveryByte) {
  MDigest a;
  for (int i = 0; i < 32; ++i) a.data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(a == a);
  for (int pos = 0; pos < 32; ++pos)
    for (int delta : {1, 2, 128}) {
      MDigest b = a;
      b.data[pos] = static_cast<uint8_t>(b.data[pos] + delta);
      EXPECT_FALSE(a == b) << pos << " " << delta;
    }
}

TEST(BurnMem, NullIsNoOpAndClearZeroesContexts) {
  burnMem(nullptr, 16);
  KeccakContext k;
  init(k);
  update(k, "some secret");
  clear(k);
  Sha2Context s;
  init(s);
  update(s, "some secret");
  clear(s);
  const auto allZero = [](const void* p, std::size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
      if (b[i]) return false;
    return true;
  };
  EXPECT_TRUE(allZero(&k, sizeof k));
  EXPECT_TRUE(allZero(&s, sizeof s));
}
