// The queue-sharing bridge: Ruvo relays from Whisper's queue, so envelopes
// from either protocol, and local posts, reach the peers of both. Filters,
// settings, peers and loops stay each protocol's own.
#pragma once

#include "eth/p2p/p2p_types.hpp"

namespace eth::p2p {

// Ruvo's state takes the queue Whisper's state holds; Ruvo's own queue and
// what it held are released. Both capabilities must have been added: without
// either state this raises ValueError and changes nothing.
void shareMessageQueue(EthereumNode& node);

}  // namespace eth::p2p
