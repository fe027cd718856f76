// The message queue a node keeps and relays: ordered by proof of work, bounded
// by a capacity, pruned by expiry.
#pragma once

#include <unordered_set>
#include <vector>

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"

namespace eth::p2p::whisper_types {

struct Queue {
  // Ascending proof of work; among equal pow the most recently added first.
  std::vector<Message> items;
  // The digest of each message in items, once per message. A duplicate test
  // that finds the digest compares the messages themselves, so two messages
  // sharing a digest (an unmined one has the zero digest) stay apart; the
  // set holds 32 bytes per message, not a second copy of it.
  std::unordered_multiset<MDigest, DigestHash, DigestEqual> itemHashes;
  int capacity = 1;  // at least 1
};

Queue initQueue(int capacity);

// 1 when a.pow > b.pow, 0 when equal, -1 otherwise (also when either is NaN).
int cmpPow(const Message& a, const Message& b) noexcept;

// Drops every message whose expiry is not after the current whole second,
// keeping the order of the rest.
void prune(Queue& self, const EpochClock& clock = systemClock());

// Whether a message equal to `msg` is queued.
bool contains(const Queue& self, const Message& msg) noexcept;

// Stores `msg` unless it is already queued or loses against a full queue: the
// message with the lowest pow is evicted for one with a higher pow, or with an
// equal pow and an expiry not earlier. Returns whether it was stored.
bool add(Queue& self, const Message& msg, const EpochClock& clock = systemClock());

}  // namespace eth::p2p::whisper_types
