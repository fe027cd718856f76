#include "eth/p2p/rlpx_protocols/seal_worker.hpp"

#include <limits>
#include <stop_token>
#include <string>
#include <utility>

#include "horlo/offloop.hpp"

namespace eth::p2p {

namespace {

// Made on first use and never destroyed: no static destructor at exit.
struct SealState {
  SealSettings settings;
  size_t inFlight = 0;  // loop thread only
};
SealState& state() {
  static SealState* s = new SealState();
  return *s;
}

// One place among the posts sealing at once. It travels inside the worker's
// function, which the runtime destroys on the loop thread once the worker is
// done, so the count is only ever touched there.
class SealSlot {
public:
  SealSlot() { ++state().inFlight; }
  SealSlot(SealSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  SealSlot(const SealSlot&) = delete;
  SealSlot& operator=(const SealSlot&) = delete;
  SealSlot& operator=(SealSlot&&) = delete;
  ~SealSlot() {
    if (held_) --state().inFlight;
  }

private:
  bool held_ = true;
};

SealResult seal(whisper_types::Message msg, double powTime, double powTarget, const whisper_types::EpochClock& clock) {
  SealResult r{std::move(msg), false};
  r.reached = whisper_types::sealEnvelope(r.msg, powTime, powTarget, clock);
  return r;
}

}  // namespace

SealSettings& sealSettings() { return state().settings; }

size_t sealsInFlight() { return state().inFlight; }

bool sealingFull(double powTime) { return powTime > 0 && state().inFlight >= state().settings.maxSealing; }

toolbin::ValueError sealRoomError() {
  return toolbin::ValueError("Too many posts sealing: at most " + std::to_string(state().settings.maxSealing) +
                             " at once, try again later");
}

horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget) {
  // Sealing for no time takes a few hashes: less than starting a thread.
  if (!(powTime > 0)) {
    auto done = horlo::newFuture<SealResult>("sealOffLoop");
    done.complete(seal(msg, powTime, powTarget, whisper_types::systemClock()));
    return done;
  }
  if (sealingFull(powTime)) {
    auto refused = horlo::newFuture<SealResult>("sealOffLoop");
    refused.fail(sealRoomError());
    return refused;
  }
  return horlo::runOffLoop(
      [msg, powTime, powTarget, slot = SealSlot()](std::stop_token stop) mutable {
        // A stop ends the search as a passed deadline would: the result is
        // dropped anyway, and the place frees up for the next post.
        const whisper_types::EpochClock clock = [stop] {
          return stop.stop_requested() ? std::numeric_limits<double>::infinity() : whisper_types::epochTime();
        };
        return seal(std::move(msg), powTime, powTarget, clock);
      },
      "sealOffLoop");
}

}  // namespace eth::p2p
