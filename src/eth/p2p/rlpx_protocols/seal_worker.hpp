// Sealing a post's envelope off the event-loop thread: mining is pure
// computation on its own copy of the message, and its result comes back as a
// future completed on the loop thread, so the loop keeps turning meanwhile.
//
// Every post in flight seals at once, each on a worker of its own for its own
// powTime: a short post never waits in line behind long ones. The workers run
// at the lowest scheduling priority, so many of them leave the loop and the
// machine responsive; how many may run at once is bounded below.
#pragma once

#include <cstddef>

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "horlo/asyncfutures2.hpp"
#include "toolbin/errors.hpp"

namespace eth::p2p {

struct SealSettings {
  // Posts sealing at once. Each holds a thread for up to maxPowTime; a post
  // past the bound is refused at once (sealRoomError) instead of waiting.
  size_t maxSealing = 64;
};

// The module's settings; tests lower the bound.
SealSettings& sealSettings();

// Posts sealing on workers right now (a cancelled one until its worker ends).
size_t sealsInFlight();

// True when a post with this powTime would be refused for want of room:
// sealing for no time runs on the calling thread and always has room.
bool sealingFull(double powTime);

// The refusal of a post past the bound, as the API shows it.
toolbin::ValueError sealRoomError();

struct SealResult {
  whisper_types::Message msg;  // the sealed copy
  bool reached = false;        // what sealEnvelope answered
};

// Seals a copy of `msg` on a worker thread with the system clock, or at once
// for a powTime of 0 or less. The future completes on a later loop turn; it
// fails with sealRoomError() when sealingFull(powTime). Cancelling it stops
// the worker's search at the next nonce and drops the result.
horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget);

}  // namespace eth::p2p
