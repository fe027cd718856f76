/*
 * Defines the out-of-line throw that division reaches for zero divisors.
 */
#include "bigword/io.hpp"

namespace bigword::detail {

void raiseDivByZero() { throw DivByZeroError("You attempted to divide by zero"); }

}  // namespace bigword::detail
