// UintImpl: a fixed-width unsigned integer made of two halves, lo then hi,
// down to 64-bit words (128 bits: two words; 256: two 128-bit halves; 512:
// two 256-bit halves, used only inside the division).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bigword {

template <std::size_t W>
struct UintImpl;

namespace detail {
template <std::size_t W>
struct HalfOf {
  using type = UintImpl<W / 2>;
};
template <>
struct HalfOf<128> {
  using type = uint64_t;
};
}  // namespace detail

template <std::size_t W>
using Half = typename detail::HalfOf<W>::type;

template <std::size_t W>
struct UintImpl {
  static_assert(W >= 128 && (W & (W - 1)) == 0, "widths are powers of two from 128 bits");
  static constexpr std::size_t bits = W;
  Half<W> lo{};
  Half<W> hi{};

  friend constexpr bool operator==(const UintImpl&, const UintImpl&) = default;
};

}  // namespace bigword
