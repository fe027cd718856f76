// Division with remainder of UintImpl at 128 and 256 bits.
//
// divmod tries cheap shortcuts first (divisor 1, both values within one
// half, power of two, equal, smaller dividend), divides by shift and
// subtract when the quotient has at most 8 bits, and otherwise normalises
// the divisor and uses the recursive two-by-one / three-by-two division of
// Burnikel and Ziegler down to a 128-by-64-bit base step.
#pragma once

#include <cstdint>

#include "bigword/private/uint_ops.hpp"
#include "toolbin/errors.hpp"

namespace bigword {

// Dividing by zero is a programming error: it is not recoverable.
TB_DECLARE_ERROR(DivByZeroError, toolbin::Defect);

namespace detail {

[[noreturn]] void raiseDivByZero();

// Base step: (n_hi, n_lo) / d with d normalised and n_hi < d, from two
// 64-by-64-bit hardware divisions by the upper 32 bits of d.
constexpr void div2n1n(uint64_t& q, uint64_t& r, uint64_t n_hi, uint64_t n_lo, uint64_t d) {
  const uint64_t d_hi = d >> 32, d_lo = d & 0xFFFFFFFFULL;
  const uint64_t n_lohi = n_lo >> 32, n_lolo = n_lo & 0xFFFFFFFFULL;
  auto halfStep = [&](uint64_t u, uint64_t digit, uint64_t& qd, uint64_t& rem) {
    qd = u / d_hi;
    const uint64_t t = u % d_hi;
    const uint64_t m = qd * d_lo;
    rem = (t << 32) | digit;
    if (rem < m) {
      qd -= 1;
      const uint64_t before = rem;
      rem += d;
      if (rem >= before && rem < m) {
        qd -= 1;
        rem += d;
      }
    }
    rem -= m;
  };
  uint64_t q1 = 0, r1 = 0, q2 = 0, r2 = 0;
  halfStep(n_hi, n_lohi, q1, r1);
  halfStep(r1, n_lolo, q2, r2);
  q = (q1 << 32) | q2;
  r = r2;
}

template <std::size_t W>
constexpr void div2n1n(UintImpl<W>& q, UintImpl<W>& r, const UintImpl<W>& ah,
                       const UintImpl<W>& al, const UintImpl<W>& b);

// Three-by-two step: (a2, a1, a0) / b with b normalised and (a2, a1) < b.
template <std::size_t W>
constexpr void div3n2n(Half<W>& q, UintImpl<W>& r, const Half<W>& a2, const Half<W>& a1,
                       const Half<W>& a0, const UintImpl<W>& b) {
  Half<W> c{};
  bool carry = false;
  if (lt(a2, b.hi)) {
    div2n1n(q, c, a2, a1, b.hi);
  } else {
    q = allOnes(Half<W>{});
    c = add(a1, b.hi);
    carry = lt(c, a1);
  }
  const UintImpl<W> d = extPrecMul(q, b.lo);
  const UintImpl<W> ca0{a0, c};
  r = sub(ca0, d);
  if (!carry && lt(ca0, d)) {
    q = sub(q, oneOf(q));
    r = add(r, b);
    if (lt(b, r)) {
      q = sub(q, oneOf(q));
      r = add(r, b);
    }
  }
}

// Two-by-one step on W-bit words: (ah, al) / b with b normalised and ah < b.
template <std::size_t W>
constexpr void div2n1n(UintImpl<W>& q, UintImpl<W>& r, const UintImpl<W>& ah,
                       const UintImpl<W>& al, const UintImpl<W>& b) {
  UintImpl<W> s;
  div3n2n(q.hi, s, ah.hi, ah.lo, al.hi, b);
  div3n2n(q.lo, r, s.hi, s.lo, al.lo, b);
}

// Shift and subtract, for quotients of at most a few bits; q is zero on entry.
template <std::size_t W>
constexpr void divmodBS(const UintImpl<W>& x, const UintImpl<W>& y, UintImpl<W>& q,
                        UintImpl<W>& r) {
  TB_ASSERT(!isZero(y));
  int64_t shift = leadingZeros(y) - leadingZeros(x);
  UintImpl<W> d = shl(y, shift);
  r = x;
  const UintImpl<W> one = oneOf(q);
  while (shift >= 0) {
    q = add(q, q);
    if (le(d, r)) {
      r = sub(r, d);
      q = bitOr(q, one);
    }
    d = shr(d, 1);
    --shift;
  }
}

// Normalisation and two-by-one division; q and r are zero on entry.
template <std::size_t W>
constexpr void divmodBZ(const UintImpl<W>& x, const UintImpl<W>& y, UintImpl<W>& q,
                        UintImpl<W>& r) {
  TB_ASSERT(!isZero(y));
  if (isZero(y.hi) && lt(x.hi, y.lo)) {
    // The quotient fits in one half.
    const int64_t clz = leadingZeros(y.lo);
    const UintImpl<W> xx = shl(x, clz);
    div2n1n(q.lo, r.lo, xx.hi, xx.lo, shl(y.lo, clz));
    r.lo = shr(r.lo, clz);
    return;
  }
  const int64_t clz = leadingZeros(y);
  UintImpl<2 * W> xx;
  xx.lo = x;
  xx = shl(xx, clz);
  const UintImpl<W> yy = shl(y, clz);
  div2n1n(q, r, xx.hi, xx.lo, yy);
  r = shr(r, clz);
}

template <std::size_t W>
constexpr void divmod(const UintImpl<W>& x, const UintImpl<W>& y, UintImpl<W>& q,
                      UintImpl<W>& r) {
  q = {};
  r = {};
  const int64_t x_clz = leadingZeros(x);
  const int64_t y_clz = leadingZeros(y);
  if (isZero(y)) raiseDivByZero();
  if (y_clz == static_cast<int64_t>(W) - 1) {
    q = x;
    return;
  }
  if (isZero(x.hi) && isZero(y.hi)) {
    if constexpr (W == 128) {
      q.lo = x.lo / y.lo;
      r.lo = x.lo % y.lo;
    } else {
      divmod(x.lo, y.lo, q.lo, r.lo);
    }
    return;
  }
  const UintImpl<W> yMinus1 = sub(y, oneOf(y));
  if (isZero(bitAnd(y, yMinus1))) {
    const int64_t k = static_cast<int64_t>(W) - 1 - y_clz;
    q = shr(x, k);
    r = bitAnd(x, yMinus1);
    return;
  }
  if (x == y) {
    q = oneOf(q);
    return;
  }
  if (lt(x, y)) {
    r = x;
    return;
  }
  if (y_clz - x_clz < 8) {
    divmodBS(x, y, q, r);
  } else {
    divmodBZ(x, y, q, r);
  }
}

}  // namespace detail
}  // namespace bigword
