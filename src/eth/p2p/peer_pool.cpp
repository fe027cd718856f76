#include "eth/p2p/peer_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>

#include "eth/common/utils.hpp"
#include "eth/p2p/rlpx.hpp"
#include "metrics/metrics.hpp"
#include "scrivel/scrivel.hpp"

namespace eth::p2p {

using horlo::Future;

namespace {

bool isActive(const Peer& peer, const ProtocolInfoObj& p) {
  return peer.dispatcher && size_t(p.index) < peer.dispatcher->protocolOffsets.size() &&
         peer.dispatcher->protocolOffsets[size_t(p.index)] != -1;
}

}  // namespace

std::optional<Node> readDebugENode() {
  const char* text = std::getenv("ETH_DEBUG_ENODE");
  if (text == nullptr || *text == '\0') return std::nullopt;
  try {
    return newNode(initENode(text));
  } catch (const ENodeException& e) {
    // The parser's text names the fault; the value itself is not echoed.
    throw ENodeException("Invalid ETH_DEBUG_ENODE: " + e.msg);
  }
}

PeerPoolRef newPeerPool(EthereumNode* network, uint64_t networkId, const keys::KeyPair& keyPair,
                        DiscoveryRef discovery, std::string clientId, uint16_t listenPort, int64_t minPeers) {
  PeerPoolRef pool = horlo::makeRc<PeerPool>();
  pool->network = network;
  pool->keyPair = keyPair;
  pool->networkId = networkId;
  pool->minPeers = minPeers;
  // The pool announces nothing of its own: the node's client id is in hello.
  (void)clientId;
  pool->discovery = std::move(discovery);
  pool->listenPort = listenPort;
  pool->connectedNodes.reserve(64);
  pool->connectingNodes.reserve(64);
  pool->debugNode = readDebugENode();
  return pool;
}

void addPeer(PeerPool& pool, const PeerRef& peer) {
  if (peer->connectionState == ConnectionState::Disconnecting ||
      peer->connectionState == ConnectionState::Disconnected)
    return;
  TB_ASSERT(!pool.connectedNodes.contains(peer->remote), "peer already in the pool");
  pool.connectedNodes.emplace(peer->remote, peer);
  metrics::incGauge(eth::connectedPeers(), 1);
  // The table must not change during the walk: walk a copy.
  const auto observers = pool.observers;
  for (const auto& [id, observer] : observers) {
    (void)id;
    if (observer.onPeerConnected && (observer.protocol == nullptr || isActive(*peer, *observer.protocol)))
      observer.onPeerConnected(observer.context, *peer);
  }
}

Future<PeerRef> connect(PeerPoolRef pool, Node remote) {
  if (pool->connectedNodes.contains(remote)) {
    SLOG_TRACE("skipping_connection_to_already_connected_peer", ("remote", remote));
    co_return PeerRef{};
  }
  if (pool->connectingNodes.contains(remote)) co_return PeerRef{};
  SLOG_TRACE("Connecting to node", ("remote", remote));
  pool->connectingNodes.insert(remote);
  PeerRef peer;
  try {
    peer = co_await rlpxConnect(EthereumNodeRef(pool->network), remote);
  } catch (...) {
    pool->connectingNodes.erase(remote);
    throw;
  }
  if (!peer) pool->connectingNodes.erase(remote);
  co_return peer;
}

Future<void> connectToNode(PeerPoolRef pool, Node node) {
  PeerRef peer = co_await connect(pool, node);
  if (!peer) co_return;
  SLOG_TRACE("Connection established (outgoing)", ("peer", peer->remote));
  // One step: out of connectingNodes and into connectedNodes (or dropped when
  // the session already ended).
  pool->connectingNodes.erase(node);
  addPeer(*pool, peer);
}

Future<void> connectToNodes(PeerPoolRef pool, std::vector<Node> nodes) {
  // A dial that fails here is reported nowhere, as intended: passes retry.
  for (const Node& n : nodes) (void)connectToNode(pool, n);
  co_return;
}

std::optional<Node> getRandomBootnode(const PeerPool& pool) {
  if (!pool.discovery || pool.discovery->bootstrapNodes.empty()) return std::nullopt;
  const auto& boot = pool.discovery->bootstrapNodes;
  std::uniform_int_distribution<size_t> pick(0, boot.size() - 1);
  return boot[pick(metrics::processRandom())];
}

Future<void> lookupRandomNode(PeerPoolRef pool) {
  try {
    std::vector<Node> found = co_await lookupRandom(pool->discovery);
    (void)found;
  } catch (...) {
    // A lookup that fails counts as one that ended: the next waits its turn.
  }
  pool->lastLookupTime = horlo::epochTime();
}

Future<void> maybeConnectToMorePeers(PeerPoolRef pool) {
  if (int64_t(pool->connectedNodes.size()) >= pool->minPeers) co_return;
  const P2pSettings& s = pool->network->settings;
  if (pool->discovery && horlo::epochTime() > pool->lastLookupTime + s.lookupInterval)
    horlo::asyncCheck(lookupRandomNode(pool));
  if (pool->debugNode) {
    co_await connectToNode(pool, *pool->debugNode);
  } else if (pool->discovery) {
    std::vector<Node> found = pool->discovery->randomNodes(size_t(std::max<int64_t>(pool->minPeers, 0)));
    std::vector<Node> dial;
    dial.reserve(found.size());
    const auto& boot = pool->discovery->bootstrapNodes;
    for (const Node& n : found) {
      if (std::find(boot.begin(), boot.end(), n) == boot.end()) dial.push_back(n);
    }
    co_await connectToNodes(pool, std::move(dial));
  }
  if (pool->connectedNodes.empty()) {
    if (std::optional<Node> boot = getRandomBootnode(*pool)) co_await connectToNode(pool, *boot);
  }
}

Future<void> stopAllPeers(PeerPoolRef pool) {
  (void)pool;
  SLOG_DEBUG("Stopping all peers ...");
  co_return;
}

Future<void> run(PeerPoolRef pool) {
  SLOG_TRACE("Running PeerPool...");
  pool->running = true;
  while (pool->running) {
    bool failed = false;
    try {
      co_await maybeConnectToMorePeers(pool);
    } catch (const toolbin::CatchableError& e) {
      SLOG_ERROR("Unexpected PeerPool error, restarting", ("err", std::string(e.what())),
                 ("stackTrace", horlo::toString(horlo::errorTrace(std::current_exception()))));
      failed = true;
    }
    if (failed) co_await stopAllPeers(pool);
    co_await horlo::sleepAsync(pool->network->settings.poolPause);
  }
}

void start(const PeerPoolRef& pool) {
  if (pool->running) return;
  horlo::asyncCheck(run(pool));
}

}  // namespace eth::p2p
