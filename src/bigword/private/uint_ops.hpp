// Word-generic operations on UintImpl: each is written once over the two
// halves and recurses down to 64-bit words. Shifts of a machine word are
// total (counts of 64 or more give 0), so no count is ever undefined.
#pragma once

#include <cstdint>

#include "bigword/private/datatypes.hpp"
#include "toolbin/bitops2.hpp"

namespace bigword::detail {

// ---- 64-bit words ---------------------------------------------------------

constexpr bool isZero(uint64_t x) noexcept { return x == 0; }
constexpr uint64_t shl(uint64_t x, int64_t y) noexcept {
  return (y < 0 || y >= 64) ? 0 : x << y;
}
constexpr uint64_t shr(uint64_t x, int64_t y) noexcept {
  return (y < 0 || y >= 64) ? 0 : x >> y;
}
// Zero is handled apart because it has no highest set bit. Its answer of 64, the full word width,
// tells the two-halves version to go on counting in the low half.
constexpr int64_t leadingZeros(uint64_t w) noexcept {
  return w == 0 ? 64 : 63 - toolbin::log2trunc(w);
}
template <class T>
constexpr T zeroOf() noexcept {
  return T{};
}
// The parameter only picks the overload by type, so generic code can write oneOf(q) whatever q
// holds and whether it is a word or a pair of halves.
constexpr uint64_t oneOf(uint64_t) noexcept { return 1; }
constexpr uint64_t allOnes(uint64_t) noexcept { return ~0ULL; }
constexpr uint64_t bitAnd(uint64_t a, uint64_t b) noexcept { return a & b; }
constexpr uint64_t bitOr(uint64_t a, uint64_t b) noexcept { return a | b; }
constexpr uint64_t bitXor(uint64_t a, uint64_t b) noexcept { return a ^ b; }
constexpr uint64_t bitNot(uint64_t a) noexcept { return ~a; }
constexpr uint64_t add(uint64_t a, uint64_t b) noexcept { return a + b; }
constexpr uint64_t sub(uint64_t a, uint64_t b) noexcept { return a - b; }
constexpr uint64_t mulLo(uint64_t a, uint64_t b) noexcept { return a * b; }
constexpr uint64_t lowWord(uint64_t a) noexcept { return a; }

// The full 128-bit product from four 32-bit partial products.
constexpr UintImpl<128> extPrecMul(uint64_t u, uint64_t v) noexcept {
  // Splitting into 32-bit parts keeps each partial product within 64 bits.
  const uint64_t ul = u & 0xFFFFFFFFULL, uh = u >> 32;
  const uint64_t vl = v & 0xFFFFFFFFULL, vh = v >> 32;
  const uint64_t x0 = ul * vl;
  uint64_t x1 = ul * vh;
  const uint64_t x2 = uh * vl;
  uint64_t x3 = uh * vh;
  // This sum cannot overflow: (2^32 - 1)^2 + 2^32 - 1 is still below 2^64.
  x1 += x0 >> 32;
  x1 += x2;
  // Adding x2 can wrap. The lost 2^64 has weight 2^32 in the product, so it counts as 2^32 in the
  // high word. For u = v = 2^64 - 1 it does wrap, and the result is hi = 2^64 - 2, lo = 1.
  if (x1 < x2) x3 += 1ULL << 32;
  UintImpl<128> r;
  r.hi = x3 + (x1 >> 32);
  r.lo = (x1 << 32) | (x0 & 0xFFFFFFFFULL);
  return r;
}

// ---- two-halves values ----------------------------------------------------

template <std::size_t W>
constexpr bool isZero(const UintImpl<W>& x) noexcept {
  return isZero(x.lo) && isZero(x.hi);
}

template <std::size_t W>
constexpr bool lt(const UintImpl<W>& x, const UintImpl<W>& y) noexcept;
template <std::size_t W>
constexpr bool le(const UintImpl<W>& x, const UintImpl<W>& y) noexcept;

// The word overloads must be declared before the template bodies below: uint64_t has no associated
// namespace, so a later declaration would not be found at instantiation.
constexpr bool lt(uint64_t x, uint64_t y) noexcept { return x < y; }
constexpr bool le(uint64_t x, uint64_t y) noexcept { return x <= y; }

template <std::size_t W>
constexpr bool lt(const UintImpl<W>& x, const UintImpl<W>& y) noexcept {
  // The high halves decide; the low halves count only when the high ones are equal.
  return lt(x.hi, y.hi) || (x.hi == y.hi && lt(x.lo, y.lo));
}
template <std::size_t W>
constexpr bool le(const UintImpl<W>& x, const UintImpl<W>& y) noexcept {
  return lt(x.hi, y.hi) || (x.hi == y.hi && le(x.lo, y.lo));
}

template <std::size_t W>
constexpr UintImpl<W> oneOf(const UintImpl<W>&) noexcept {
  UintImpl<W> r;
  r.lo = oneOf(Half<W>{});
  return r;
}
// div3n2n uses this as the largest quotient digit when its estimate would not fit in one half.
template <std::size_t W>
constexpr UintImpl<W> allOnes(const UintImpl<W>&) noexcept {
  UintImpl<W> r;
  r.lo = allOnes(Half<W>{});
  r.hi = allOnes(Half<W>{});
  return r;
}

template <std::size_t W>
constexpr UintImpl<W> bitAnd(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  return {bitAnd(a.lo, b.lo), bitAnd(a.hi, b.hi)};
}
template <std::size_t W>
constexpr UintImpl<W> bitOr(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  return {bitOr(a.lo, b.lo), bitOr(a.hi, b.hi)};
}
template <std::size_t W>
constexpr UintImpl<W> bitXor(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  return {bitXor(a.lo, b.lo), bitXor(a.hi, b.hi)};
}
template <std::size_t W>
constexpr UintImpl<W> bitNot(const UintImpl<W>& a) noexcept {
  return {bitNot(a.lo), bitNot(a.hi)};
}

// Modulo 2^W: the carry of the low half passes into the high half.
template <std::size_t W>
constexpr UintImpl<W> add(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  UintImpl<W> r{add(a.lo, b.lo), add(a.hi, b.hi)};
  // An unsigned sum wrapped exactly when it is below an operand. At 128 bits, 2^64 - 1 plus 1
  // leaves a low word of 0, which is below a.lo, so the high word becomes 1.
  if (lt(r.lo, a.lo)) r.hi = add(r.hi, oneOf(r.hi));
  return r;
}
template <std::size_t W>
constexpr UintImpl<W> sub(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  UintImpl<W> r{sub(a.lo, b.lo), sub(a.hi, b.hi)};
  // A borrow is due when the low half of a is smaller. For 2^64 - 1 the low word wraps to 2^64 - 1
  // and the high word goes from 1 to 0.
  if (lt(a.lo, b.lo)) r.hi = sub(r.hi, oneOf(r.hi));
  return r;
}

// Logical shifts; counts outside 0..W-1 give 0.
template <std::size_t W>
constexpr UintImpl<W> shl(const UintImpl<W>& x, int64_t y) noexcept;
// Declared ahead because shl calls it on the halves. Argument-dependent lookup searches bigword,
// where UintImpl lives, and not detail, so a later definition would not be found.
template <std::size_t W>
constexpr UintImpl<W> shr(const UintImpl<W>& x, int64_t y) noexcept;

template <std::size_t W>
constexpr UintImpl<W> shl(const UintImpl<W>& x, int64_t y) noexcept {
  constexpr auto H = static_cast<int64_t>(W / 2);
  if (y < 0 || y >= static_cast<int64_t>(W)) return {};
  // This case and y == H are shortcuts: the general branches give the same values, since shifting
  // a half by H yields 0.
  if (y == 0) return x;
  if (y == H) return {Half<W>{}, x.lo};
  // The top y bits of the low half move into the bottom of the high half; at 128 bits and y = 4
  // they are lo >> 60.
  if (y < H) return {shl(x.lo, y), bitOr(shl(x.hi, y), shr(x.lo, H - y))};
  return {Half<W>{}, shl(x.lo, y - H)};
}
template <std::size_t W>
constexpr UintImpl<W> shr(const UintImpl<W>& x, int64_t y) noexcept {
  constexpr auto H = static_cast<int64_t>(W / 2);
  if (y < 0 || y >= static_cast<int64_t>(W)) return {};
  if (y == 0) return x;
  if (y == H) return {x.hi, Half<W>{}};
  // The mirror of shl: the lowest y bits of the high half become the top of the low half. At 128
  // bits, 2^64 >> 1 gives lo = 2^63 and hi = 0.
  if (y < H) return {bitOr(shr(x.lo, y), shl(x.hi, H - y)), shr(x.hi, y)};
  return {shr(x.hi, y - H), Half<W>{}};
}

template <std::size_t W>
constexpr int64_t leadingZeros(const UintImpl<W>& v) noexcept {
  constexpr auto H = static_cast<int64_t>(W / 2);
  const int64_t h = leadingZeros(v.hi);
  // h equals H only when the high half is zero. The 256-bit value 1 gives 128 + 64 + 63 = 255, the
  // count by which divmod recognises a divisor of 1; zero gives W.
  return h < H ? h : H + leadingZeros(v.lo);
}

// Recurses to the lowest word and leaves the others as they were, so the caller supplies a zeroed
// value.
template <std::size_t W>
constexpr void assignLo(UintImpl<W>& x, uint64_t v) noexcept {
  if constexpr (W == 128) {
    x.lo = v;
  } else {
    assignLo(x.lo, v);
  }
}

template <std::size_t W>
constexpr uint64_t lowWord(const UintImpl<W>& a) noexcept {
  return lowWord(a.lo);
}

// The full 256-bit product of two 128-bit values (schoolbook on 64-bit words).
constexpr UintImpl<256> extPrecMul(const UintImpl<128>& u, const UintImpl<128>& v) noexcept {
  UintImpl<256> r;
  // The low and high products fill separate halves of r without overlapping; the two cross
  // products have weight 2^64 and are added across the middle words.
  r.lo = extPrecMul(u.lo, v.lo);
  r.hi = extPrecMul(u.hi, v.hi);
  const UintImpl<128> cross[2] = {extPrecMul(u.hi, v.lo), extPrecMul(u.lo, v.hi)};
  for (const UintImpl<128>& z1 : cross) {
    r.lo.hi += z1.lo;
    if (r.lo.hi < z1.lo) {
      r.hi.lo += 1;
      // A word that is 0 after the increment has wrapped, so the carry moves on to the top word.
      if (r.hi.lo == 0) r.hi.hi += 1;
    }
    r.hi.lo += z1.hi;
    // Nothing is carried out of the top word, since no partial sum exceeds the full product, which
    // is below 2^256.
    if (r.hi.lo < z1.hi) r.hi.hi += 1;
  }
  return r;
}

// The full product of two values of 256 bits or more, from the products of
// their halves (wider integers, such as a 512-bit product of 256-bit values).
template <std::size_t W>
  requires(W >= 256)
constexpr UintImpl<2 * W> extPrecMul(const UintImpl<W>& u, const UintImpl<W>& v) noexcept {
  UintImpl<2 * W> r;
  // For W = 256 the halves are 128 bits wide and these calls take the overload above; wider values
  // recurse here.
  r.lo = extPrecMul(u.lo, v.lo);
  r.hi = extPrecMul(u.hi, v.hi);
  const UintImpl<W> cross[2] = {extPrecMul(u.hi, v.lo), extPrecMul(u.lo, v.hi)};
  for (const UintImpl<W>& z1 : cross) {
    // The middle two quarters of r are joined into one W-bit number, lined up with the cross
    // product, so a single add and one carry test suffice.
    const UintImpl<W> mid = add(UintImpl<W>{r.lo.hi, r.hi.lo}, z1);
    const bool carry = lt(mid, z1);
    r.lo.hi = mid.lo;
    r.hi.lo = mid.hi;
    if (carry) r.hi.hi = add(r.hi.hi, oneOf(r.hi.hi));
  }
  return r;
}

// The product modulo 2^W.
template <std::size_t W>
constexpr UintImpl<W> mulLo(const UintImpl<W>& a, const UintImpl<W>& b) noexcept {
  UintImpl<W> r = extPrecMul(a.lo, b.lo);
  // The product of the high halves has weight 2^W and drops out, and the cross products matter
  // only modulo 2^(W/2). At 128 bits, 2^64 + 1 squared gives lo = 1 and hi = 1 + 1 = 2.
  r.hi = add(r.hi, add(mulLo(a.lo, b.hi), mulLo(a.hi, b.lo)));
  return r;
}

}  // namespace bigword::detail
