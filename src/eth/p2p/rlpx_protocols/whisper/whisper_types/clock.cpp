#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"

#include <time.h>

namespace eth::p2p::whisper_types {

double epochTime() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const EpochClock& systemClock() {
  // Built on first use and never destroyed, so no static destructor runs at exit.
  static const EpochClock* clock = new EpochClock(&epochTime);
  return *clock;
}

}  // namespace eth::p2p::whisper_types
