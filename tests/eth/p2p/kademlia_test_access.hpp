// The Kademlia protocol's private state, for tests and the fuzz target that
// set up a table or a wait directly.
#pragma once

#include <vector>

#include "eth/p2p/kademlia.hpp"

namespace eth::p2p {

struct KademliaTestAccess {
  static RoutingTable& routing(KademliaProtocol& k) { return k.routing_; }
  static void recordEndpointProof(KademliaProtocol& k, const Node& n) { k.recordEndpointProof(n); }
  static horlo::Future<std::vector<Node>> waitNeighbours(KademliaProtocol& k, const Node& remote) {
    return k.waitNeighbours(remote);
  }
  static bool waitsForNeighbours(const KademliaProtocol& k, const Node& remote) {
    return k.neighboursCallbacks_.contains(remote);
  }
};

// Waits short enough that a test never sits on real time.
inline DiscoverySettings shortSettings() {
  DiscoverySettings s;
  s.replyTimeout = horlo::milliseconds(20);
  s.lookupPause = horlo::milliseconds(20);
  return s;
}

}  // namespace eth::p2p
