// The peer pool: the node's live sessions (at most one per remote node), the
// nodes whose set-up is under way, and the loop that keeps the node connected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eth/p2p/private/p2p_types.hpp"

namespace eth::p2p {

// The node named by ETH_DEBUG_ENODE, read once: nothing when unset or empty.
// A malformed text raises ENodeException naming the variable, so a bad value
// stops the program at start instead of at some later pass.
std::optional<Node> readDebugENode();

PeerPoolRef newPeerPool(EthereumNode* network, uint64_t networkId, const keys::KeyPair& keyPair,
                        DiscoveryRef discovery, std::string clientId, uint16_t listenPort, int64_t minPeers);

// Enters a finished session under its remote node. A session that ended
// before it got here (Disconnecting or Disconnected) is not entered: it would
// stay in the table as a zombie, as nothing would remove it again.
void addPeer(PeerPool& pool, const PeerRef& peer);

// The guarded dial. A dial that yields a session leaves its node in
// connectingNodes: the caller moves it to connectedNodes (connectToNode) in the
// same step, so an accept of the same node never finds it in neither set.
horlo::Future<PeerRef> connect(PeerPoolRef pool, Node remote);
horlo::Future<void> connectToNode(PeerPoolRef pool, Node node);
// Starts one dial per node and completes at once.
horlo::Future<void> connectToNodes(PeerPoolRef pool, std::vector<Node> nodes);

std::optional<Node> getRandomBootnode(const PeerPool& pool);
horlo::Future<void> lookupRandomNode(PeerPoolRef pool);
// One pass of the loop.
horlo::Future<void> maybeConnectToMorePeers(PeerPoolRef pool);
horlo::Future<void> run(PeerPoolRef pool);
horlo::Future<void> stopAllPeers(PeerPoolRef pool);
// Starts the loop once; a running pool is left alone.
void start(const PeerPoolRef& pool);

}  // namespace eth::p2p
