// StUint: fixed-width unsigned integers (256 bits for node ids and
// Kademlia distances), with wrapping arithmetic, shifts, comparisons and
// division. Values are plain, trivially copyable and allocate nothing.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "bigword/private/datatypes.hpp"
#include "bigword/private/uint_div.hpp"
#include "bigword/private/uint_ops.hpp"

namespace bigword {

// A value type around one UintImpl<N>; its operators forward to the functions in detail, which
// hold the arithmetic. N must be a power of two from 128, as UintImpl asserts. The halves carry
// default initialisers, so a StUint declared without a value is zero, which zero(), stuint() and
// the division results rely on.
template <std::size_t N>
struct StUint {
  UintImpl<N> data;

  friend constexpr bool operator==(const StUint&, const StUint&) = default;
  // Tests for less first and compares all words for equality only when that fails, so "greater" is
  // what remains.
  friend constexpr std::strong_ordering operator<=>(const StUint& a, const StUint& b) noexcept {
    if (detail::lt(a.data, b.data)) return std::strong_ordering::less;
    if (a.data == b.data) return std::strong_ordering::equal;
    return std::strong_ordering::greater;
  }
  // Needs a single detail::lt, where going through <=> may also cost an equality test. The
  // operators > and >= reuse < and <= with the operands swapped.
  friend constexpr bool operator<(const StUint& a, const StUint& b) noexcept {
    return detail::lt(a.data, b.data);
  }
  friend constexpr bool operator<=(const StUint& a, const StUint& b) noexcept {
    return detail::le(a.data, b.data);
  }
  friend constexpr bool operator>(const StUint& a, const StUint& b) noexcept { return b < a; }
  friend constexpr bool operator>=(const StUint& a, const StUint& b) noexcept { return b <= a; }

  friend constexpr StUint operator^(const StUint& a, const StUint& b) noexcept {
    return {detail::bitXor(a.data, b.data)};
  }
  friend constexpr StUint operator&(const StUint& a, const StUint& b) noexcept {
    return {detail::bitAnd(a.data, b.data)};
  }
  friend constexpr StUint operator|(const StUint& a, const StUint& b) noexcept {
    return {detail::bitOr(a.data, b.data)};
  }
  friend constexpr StUint operator~(const StUint& a) noexcept { return {detail::bitNot(a.data)}; }

  // Modulo 2^N; nothing is raised on overflow.
  friend constexpr StUint operator+(const StUint& a, const StUint& b) noexcept {
    return {detail::add(a.data, b.data)};
  }
  // A larger b wraps around: zero minus one gives 2^N - 1, the value of high().
  friend constexpr StUint operator-(const StUint& a, const StUint& b) noexcept {
    return {detail::sub(a.data, b.data)};
  }
  // Keeps only the low N bits: at N = 256, 2^128 times 2^128 gives 0.
  friend constexpr StUint operator*(const StUint& a, const StUint& b) noexcept {
    return {detail::mulLo(a.data, b.data)};
  }
  // The sum is complete before it is assigned, so x += x is well defined.
  constexpr StUint& operator+=(const StUint& b) noexcept { return *this = *this + b; }
  constexpr StUint& operator-=(const StUint& b) noexcept { return *this = *this - b; }

  // Logical shifts; a count below 0 or of N or more gives 0.
  friend constexpr StUint operator<<(const StUint& a, int64_t y) noexcept {
    return {detail::shl(a.data, y)};
  }
  friend constexpr StUint operator>>(const StUint& a, int64_t y) noexcept {
    return {detail::shr(a.data, y)};
  }

  // DivByZeroError for a zero divisor.
  friend constexpr StUint operator/(const StUint& a, const StUint& b) {
    // divmod clears q and r before it reads the operands, so the results need storage of their
    // own. In a constant expression a zero divisor does not compile, because raiseDivByZero is not
    // constexpr.
    StUint q, r;
    detail::divmod(a.data, b.data, q.data, r.data);
    return q;
  }
  // The result is below b, and a equals (a / b) * b + a % b. For 17 and 5 the high halves are
  // zero, so the division recurses to one machine word and leaves 2.
  friend constexpr StUint operator%(const StUint& a, const StUint& b) {
    StUint q, r;
    detail::divmod(a.data, b.data, q.data, r.data);
    return r;
  }
};

using UInt256 = StUint<256>;
using UInt128 = StUint<128>;

template <std::size_t N>
constexpr StUint<N> zero() noexcept {
  return {};
}
// The argument of oneOf only selects the overload by its type; its value is not read.
template <std::size_t N>
constexpr StUint<N> one() noexcept {
  return {detail::oneOf(UintImpl<N>{})};
}
// 2^N - 1: every bit set.
template <std::size_t N>
constexpr StUint<N> high() noexcept {
  return ~zero<N>();
}

// A machine integer in the lowest word, every other word 0.
template <std::size_t N>
constexpr StUint<N> stuint(uint64_t v) noexcept {
  StUint<N> r;
  // assignLo touches the lowest word alone, so the other words are 0 only because r starts as
  // zero.
  detail::assignLo(r.data, v);
  return r;
}
// A negative argument is converted to uint64_t first, so u256(-1) is 2^64 - 1 and not 2^256 - 1.
constexpr UInt256 u256(uint64_t v) noexcept { return stuint<256>(v); }

template <std::size_t N>
constexpr bool isZero(const StUint<N>& x) noexcept {
  return detail::isZero(x.data);
}
template <std::size_t N>
constexpr StUint<N> shl(const StUint<N>& x, int64_t y) noexcept {
  return x << y;
}
template <std::size_t N>
constexpr StUint<N> shr(const StUint<N>& x, int64_t y) noexcept {
  return x >> y;
}
// Wraps from high() to zero.
template <std::size_t N>
constexpr void inc(StUint<N>& x) noexcept {
  x += one<N>();
}
// The lowest 64-bit word.
template <std::size_t N>
constexpr uint64_t truncate(const StUint<N>& x) noexcept {
  // Higher words are dropped without a check: 2^64 + 5 gives 5. toString loses nothing by this,
  // since its remainder is below the radix.
  return detail::lowWord(x.data);
}
template <std::size_t N>
constexpr uint64_t leastSignificantWord(const StUint<N>& x) noexcept {
  return detail::lowWord(x.data);
}

// Quotient and remainder; DivByZeroError for a zero divisor.
template <std::size_t N>
constexpr std::pair<StUint<N>, StUint<N>> divmod(const StUint<N>& x, const StUint<N>& y) {
  // Fresh storage for both results, so x and y stay intact while divmod writes.
  std::pair<StUint<N>, StUint<N>> qr;
  detail::divmod(x.data, y.data, qr.first.data, qr.second.data);
  return qr;
}
template <std::size_t N>
constexpr StUint<N> div(const StUint<N>& x, const StUint<N>& y) {
  return x / y;
}

}  // namespace bigword

#include "bigword/io.hpp"
