// Sealing a post's envelope off the event-loop thread: mining is pure
// computation on its own copy of the message, and its result comes back as a
// future completed on the loop thread, so the loop keeps turning meanwhile.
#pragma once

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "horlo/asyncfutures2.hpp"

namespace eth::p2p::detail {

struct SealResult {
  whisper_types::Message msg;  // the sealed copy
  bool reached = false;        // what sealEnvelope answered
};

// Seals a copy of `msg` on a worker thread with the system clock; at most
// four seal at once, later ones wait in order for a free worker. The future
// completes on a later loop turn; cancelling it drops the result (the worker
// still runs to its deadline, bounded by the longest proof-of-work time).
horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget);

}  // namespace eth::p2p::detail
