#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"

#include <time.h>

namespace eth::p2p::whisper_types {

double epochTime() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint32_t wireSeconds(const EpochClock& clock) {
  const double t = clock();
  if (!(t > 0)) return 0;
  return t >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(t);
}

const EpochClock& systemClock() {
  // Built on first use and never destroyed, so no static destructor runs at exit.
  static const EpochClock* clock = new EpochClock(&epochTime);
  return *clock;
}

}  // namespace eth::p2p::whisper_types
