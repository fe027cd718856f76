/*
 * Expands AES keys and encrypts 16-byte blocks. The S-box and four round tables are built at
 * compile time, so nothing needs initialising at run time. Key setup must come first: it fills RKe
 * and yields the round count that encryption reads as Nr to know how far to walk the schedule.
 * Both public entry points ask cpu::useAesNi() on each call and otherwise take the portable path,
 * which works on big-endian 32-bit columns.
 */
#include "ciphra/rijndael.hpp"

#include <array>

#include "ciphra/cpu.hpp"
#include "ciphra/detail/aesni.hpp"

namespace ciphra {

namespace {

// Multiplies by x in GF(2^8). A set top bit would overflow the byte, so it is folded back with
// 0x1b: 0x57 gives 0xae, while 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Walks the multiplicative group with generator 3: p runs over 3^k and q over
// its inverse 3^-k, so the affine map of q gives S[p].
constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  uint8_t p = 1, q = 1;
  do {
    // Multiplies p by 3, while the four lines below divide q by 3. On the first pass p becomes 3
    // and q goes 1, 3, 0x0f, 0xff, 0xf6, so S[3] is 0x7b.
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and p never reaches it, so its entry is set by hand to the affine constant
  // alone.
  s[0] = 0x63;
  return s;
}

constexpr std::array<uint8_t, 256> S = makeSbox();

// n must lie in 1..31, because a shift by 32 is undefined; makeTe therefore skips the call when
// rot is 0.
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr std::array<uint32_t, 256> makeTe(int rot) {
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = S[x];
    // Packs one S-box output times 2, 1, 1, 3, which merges SubBytes with a MixColumns column. For
    // x = 0, s is 0x63 and the word is 0xc66363a5.
    const uint32_t w = uint32_t{xtime(s)} << 24 | uint32_t{s} << 16 | uint32_t{s} << 8 | uint32_t{static_cast<uint8_t>(xtime(s) ^ s)};
    t[x] = rot ? rotr32(w, rot) : w;
  }
  return t;
}

constexpr std::array<uint32_t, 256> Te0 = makeTe(0);
constexpr std::array<uint32_t, 256> Te1 = makeTe(8);
constexpr std::array<uint32_t, 256> Te2 = makeTe(16);
constexpr std::array<uint32_t, 256> Te3 = makeTe(24);

constexpr uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t subWord(uint32_t w) {
  return uint32_t{S[w >> 24]} << 24 | uint32_t{S[(w >> 16) & 0xff]} << 16 | uint32_t{S[(w >> 8) & 0xff]} << 8 |
         S[w & 0xff];
}

}  // namespace

int rijndaelKeySetupEnc(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept {
  const int nk = keyBits / 32;
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
  // The hardware branch needs the round count from here; if its expansion reports false, the
  // portable one below does the whole job.
  const int nr = nk + 6;
  // The processor's expansion keeps key bytes out of table indices.
  if (cpu::useAesNi() && detail::aesniKeyExpand(RKe, key, keyBits)) return nr;
  return detail::rijndaelKeySetupPortable(RKe, key, keyBits);
}

namespace detail {

int rijndaelKeySetupPortable(uint32_t RKe[60], const uint8_t* key, int keyBits) noexcept {
  const int nk = keyBits / 32;
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
  const int nr = nk + 6;
  for (int i = 0; i < nk; ++i) RKe[i] = getU32(key + 4 * i);
  // The word count is 4 * (nr + 1): 44, 52 or 60. With a 128-bit key the last multiple of nk is i
  // = 40, which uses rcon[9], the final entry.
  for (int i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = RKe[i - 1];
    if (i % nk == 0)
      t = subWord((t << 8) | (t >> 24)) ^ rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      t = subWord(t);
    RKe[i] = RKe[i - nk] ^ t;
  }
  // Clears the words a shorter key leaves unused, 44 to 59 for 128 bits, so the array has no
  // indeterminate tail.
  for (int i = 4 * (nr + 1); i < 60; ++i) RKe[i] = 0;
  return nr;
}

void rijndaelEncryptPortable(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept {
  const uint32_t* rk = ctx.RKe;
  // All four input words are loaded before anything is written to out, which is what lets in and
  // out overlap.
  uint32_t s0 = getU32(in) ^ rk[0], s1 = getU32(in + 4) ^ rk[1];
  uint32_t s2 = getU32(in + 8) ^ rk[2], s3 = getU32(in + 12) ^ rk[3];
  const int nr = static_cast<int>(ctx.Nr);
  for (int r = 1; r < nr; ++r) {
    rk += 4;
    // Each output column takes its bytes from four different columns, which performs ShiftRows.
    // The t values must all be computed before s0..s3 are replaced.
    const uint32_t t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^ Te3[s3 & 0xff] ^ rk[0];
    const uint32_t t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^ Te3[s0 & 0xff] ^ rk[1];
    const uint32_t t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^ Te3[s1 & 0xff] ^ rk[2];
    const uint32_t t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^ Te3[s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The last round has no MixColumns, so it looks up plain S-box bytes instead of the Te tables.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{S[a >> 24]} << 24 | uint32_t{S[(b >> 16) & 0xff]} << 16 | uint32_t{S[(c >> 8) & 0xff]} << 8 |
           S[d & 0xff];
  };
  putU32(out, last(s0, s1, s2, s3) ^ rk[0]);
  putU32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
  putU32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
  putU32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

}  // namespace detail

void rijndaelEncrypt(const RijndaelContext& ctx, const uint8_t in[16], uint8_t out[16]) noexcept {
  if (cpu::useAesNi())
    detail::aesniEncryptBlock(ctx, in, out);
  else
    detail::rijndaelEncryptPortable(ctx, in, out);
}

}  // namespace ciphra
