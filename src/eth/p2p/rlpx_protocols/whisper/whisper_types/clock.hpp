// Wall-clock readings for envelope expiry, validity, pruning and mining
// deadlines. Every operation that reads the clock takes an EpochClock so tests
// can drive time by hand.
#pragma once

#include <cstdint>
#include <functional>

namespace eth::p2p::whisper_types {

// Seconds since 1970 with the fraction of the second (CLOCK_REALTIME).
double epochTime() noexcept;

using EpochClock = std::function<double()>;

// The real clock, as an EpochClock.
const EpochClock& systemClock();

// The clock read as whole seconds of wire time, the unit of envelope expiries.
// Outside the 32-bit range the clock cannot be read as a wire time: it gives
// the nearest end (NaN and times before 1970 give 0) rather than convert out
// of range.
uint32_t wireSeconds(const EpochClock& clock);

}  // namespace eth::p2p::whisper_types
