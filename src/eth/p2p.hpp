// The node object: keys and address, the added sub-protocols with their
// node-wide states, the peer pool, the TCP listener and discovery; and the
// network start that brings them up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eth/p2p/peer_pool.hpp"
#include "horlo/transports/stream.hpp"

namespace eth::p2p {

struct EthereumNodeOptions {
  keys::KeyPair keys{};
  uint64_t networkId = 1;
  std::shared_ptr<AbstractChainDB> chain{};  // never used by this node
  std::string clientId{};
  bool addAllCapabilities = false;
  bool useCompression = false;  // frames are never compressed
  Address address{};
  int64_t minPeers = 10;
  P2pSettings settings{};
};

// Reads ETH_DEBUG_ENODE (see readDebugENode): raises ENodeException when it
// is malformed.
EthereumNodeRef newEthereumNode(EthereumNodeOptions options);

// Only while the node's connectionState is None (an assertion otherwise).
void addCapability(EthereumNode& node, ProtocolInfo protocol);

// The node's public key and address.
ENode listeningAddress(const EthereumNode& node);

// Listens on the node's address and TCP port (0.0.0.0 in the node program)
// and announces it. Raises TransportOsError when the port cannot be bound.
void startListening(const EthereumNodeRef& node);

// Binds the sockets of the network start and announces nothing: the TCP
// listener (not yet accepting) when `listen`, and the discovery endpoint
// with its UDP socket when `enableDiscovery`. The listener goes first, so
// that on TCP port 0 discovery copies the port the system picked; on UDP
// port 0 the node's address takes the one discovery got. Raises
// TransportOsError when a port cannot be bound. Lets a program bind all of
// its ports before anything is announced: connectToNetwork with the same
// flags then binds nothing more.
void bindNetwork(const EthereumNodeRef& node, bool listen, bool enableDiscovery);

// The listener's per-connection task. At most `maxIncomingSetups` accepted
// connections are in set-up at once; a connection beyond that is closed at
// once, so a flood of silent connections pins neither tasks nor memory.
horlo::Future<void> processIncoming(horlo::Rc<horlo::StreamServer> server,
                                    horlo::Rc<horlo::StreamTransport> transport);

// Completes when at least one session is live. Binds what bindNetwork has
// not bound yet, then announces the listener; runs up to the discovery
// bootstrap (or the first wait for peers) inside the call.
horlo::Future<void> connectToNetwork(EthereumNodeRef node, std::vector<ENode> bootstrapNodes, bool startListening,
                                     bool enableDiscovery);

}  // namespace eth::p2p
