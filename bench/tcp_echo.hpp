// The runtime's own TCP ping-pong of fixed-size messages: an echo connection
// and one round trip, for benchmarks that compare with bare TCP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "horlo/transports/stream.hpp"

namespace benchsupport {

inline constexpr std::size_t kPingSize = 64;

inline horlo::Future<void> echoConnection(horlo::Rc<horlo::StreamServer>, horlo::Rc<horlo::StreamTransport> t) {
  uint8_t buf[kPingSize];
  try {
    for (;;) {
      co_await horlo::readExactly(t, buf, kPingSize);
      horlo::write(t, buf, kPingSize);
    }
  } catch (const toolbin::CatchableError&) {
  }
  horlo::close(t);
}

inline horlo::Future<void> roundTrip(horlo::Rc<horlo::StreamTransport> t, uint8_t* buf) {
  horlo::write(t, buf, kPingSize);
  co_await horlo::readExactly(t, buf, kPingSize);
}

}  // namespace benchsupport
