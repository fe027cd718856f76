// Wall-clock readings for envelope expiry, validity, pruning and mining
// deadlines. Every operation that reads the clock takes an EpochClock so tests
// can drive time by hand.
#pragma once

#include <functional>

namespace eth::p2p::whisper_types {

// Seconds since 1970 with the fraction of the second (CLOCK_REALTIME).
double epochTime() noexcept;

using EpochClock = std::function<double()>;

// The real clock, as an EpochClock.
const EpochClock& systemClock();

}  // namespace eth::p2p::whisper_types
