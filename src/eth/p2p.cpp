#include "eth/p2p.hpp"

#include <algorithm>

#include "eth/p2p/rlpx.hpp"
#include "scrivel/scrivel.hpp"

namespace eth::p2p {

using horlo::Future;

EthereumNodeRef newEthereumNode(EthereumNodeOptions options) {
  EthereumNodeRef node = horlo::makeRc<EthereumNode>();
  node->keys = options.keys;
  node->networkId = options.networkId;
  node->chain = options.chain;
  node->clientId = std::move(options.clientId);
  node->connectionState = ConnectionState::None;
  node->address = options.address;
  node->settings = options.settings;
  // Dispatchers point into the registry's tables from now on.
  freezeProtocolRegistry();
  node->protocolStates.resize(gProtocols().size());
  node->peerPool = newPeerPool(node.get(), node->networkId, node->keys, DiscoveryRef{}, node->clientId,
                               node->address.tcpPort, options.minPeers);
  if (options.addAllCapabilities) {
    for (ProtocolInfo p : gProtocols()) addCapability(*node, p);
  }
  return node;
}

void addCapability(EthereumNode& node, ProtocolInfo protocol) {
  TB_ASSERT(node.connectionState == ConnectionState::None, "capabilities are added before the network starts");
  // Before the first entry that is not less: of two equal ones the later goes first.
  auto pos = std::find_if(node.protocols.begin(), node.protocols.end(),
                          [&](ProtocolInfo p) { return cmp(*p, *protocol) >= 0; });
  const auto at = pos - node.protocols.begin();
  node.protocols.insert(pos, protocol);
  node.capabilities.insert(node.capabilities.begin() + at, asCapability(*protocol));
  if (protocol->networkStateInitializer) {
    node.protocolStates[size_t(protocol->index)] = protocol->networkStateInitializer(node);
  }
}

ENode listeningAddress(const EthereumNode& node) { return initENode(node.keys.pubkey, node.address); }

namespace {

// Creates the listener, which accepts nothing until it is started.
void bindListener(const EthereumNodeRef& node) {
  if (node->listeningServer) return;
  const horlo::TransportAddress at = horlo::initTAddress(node->address.ip, node->address.tcpPort);
  // A plain pointer: a counted one would tie node and server in a cycle,
  // and the node lives as long as the program.
  node->listeningServer = horlo::createStreamServer(
      at, processIncoming,
      {.flags = {horlo::ServerFlag::ReuseAddr},
       .backlog = node->settings.listenBacklog,
       .bufferSize = node->settings.streamBufferSize,
       .udata = node.get()});
  // Port 0 asks the system for one: the node then announces the one it got.
  if (node->address.tcpPort == 0) {
    node->address.tcpPort = node->listeningServer->local.port;
    node->peerPool->listenPort = node->address.tcpPort;
  }
}

}  // namespace

void startListening(const EthereumNodeRef& node) {
  bindListener(node);
  horlo::start(node->listeningServer);
  SLOG_INFO("RLPx listener up", ("self", toString(listeningAddress(*node))));
}

void bindNetwork(const EthereumNodeRef& node, bool listen, bool enableDiscovery) {
  if (listen) bindListener(node);
  if (!node->discovery) {
    node->discovery = newDiscoveryProtocol(node->keys.seckey, node->address, {});
    node->peerPool->discovery = node->discovery;
  }
  if (enableDiscovery && !node->discovery->transp) {
    open(node->discovery, node->address.ip);
    // UDP port 0 asks the system for one: the node's record names the one
    // discovery got, as its pings do.
    node->address.udpPort = node->discovery->address.udpPort;
  }
}

namespace {

// Counts one accepted connection in set-up for as long as it lives.
struct IncomingSlot {
  explicit IncomingSlot(PeerPool& p) : pool(p) { ++pool.incomingSetups; }
  ~IncomingSlot() { --pool.incomingSetups; }
  IncomingSlot(const IncomingSlot&) = delete;
  IncomingSlot& operator=(const IncomingSlot&) = delete;
  PeerPool& pool;
};

}  // namespace

Future<void> processIncoming(horlo::Rc<horlo::StreamServer> server, horlo::Rc<horlo::StreamTransport> transport) {
  EthereumNodeRef node(horlo::getUserData<EthereumNode>(server));
  if (node->peerPool->incomingSetups >= node->settings.maxIncomingSetups) {
    horlo::close(transport);
    co_return;
  }
  PeerRef peer;
  {
    IncomingSlot slot(*node->peerPool);
    peer = co_await rlpxAccept(node, transport);
  }
  if (!peer) co_return;
  SLOG_TRACE("Connection established (incoming)", ("peer", peer->remote));
  // The accept's reservation becomes the session's entry in the same step.
  Future<bool> admitted = admitSession(node->peerPool, peer, SessionSide::Incoming);
  co_await admitted;
}

Future<void> connectToNetwork(EthereumNodeRef node, std::vector<ENode> bootstrapNodes, bool startListening,
                              bool enableDiscovery) {
  TB_ASSERT(node->connectionState == ConnectionState::None, "the network is started once");
  node->connectionState = ConnectionState::Connecting;
  // Every socket is bound before the listener is announced: a port that is
  // taken leaves nothing announced for a node that will not run.
  bindNetwork(node, startListening, enableDiscovery);
  for (const ENode& e : bootstrapNodes) node->discovery->bootstrapNodes.push_back(newNode(e));
  if (startListening) p2p::startListening(node);
  if (enableDiscovery) {
    co_await bootstrap(node->discovery);
    start(node->peerPool);
  } else {
    SLOG_INFO("Discovery disabled");
  }
  while (node->peerPool->connectedNodes.empty()) {
    SLOG_TRACE("Waiting for more peers", ("peers", int64_t(node->peerPool->connectedNodes.size())));
    co_await horlo::sleepAsync(node->settings.peerWaitInterval);
  }
}

}  // namespace eth::p2p
