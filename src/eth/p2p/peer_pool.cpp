/*
 * Keeps a node supplied with sessions and decides which ones may live. A remote is first reserved
 * in connectingNodes by reserveDial or reserveAccepted; once its handshake is done, admitSession
 * moves it to connectedNodes or turns it away, and releaseSession takes it out when the session
 * ends. A reservation that leads to no session must go back through releaseReservation, or that
 * node stays blocked for later dials. The loop in run makes a pass, pauses and repeats, dialling
 * discovered nodes while too few sessions are the node's own. Static nodes are redialled outside
 * those passes, each time a reservation or session of theirs ends.
 */
#include "eth/p2p/peer_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>
#include <unordered_map>

#include "eth/async_utils.hpp"
#include "eth/common/utils.hpp"
#include "eth/p2p/rlpx.hpp"
#include "metrics/metrics.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/byteutils.hpp"

namespace eth::p2p {

using horlo::Future;

namespace {

// The registry index selects the slot in protocolOffsets. With offsets {0, -1, 16}, index 1 is
// inactive and index 2 active; a missing dispatcher or an index past the end also counts as
// inactive.
bool isActive(const Peer& peer, const ProtocolInfoObj& p) {
  return peer.dispatcher && size_t(p.index) < peer.dispatcher->protocolOffsets.size() &&
         peer.dispatcher->protocolOffsets[size_t(p.index)] != -1;
}

// The observers of the peer's protocols (or of every peer), walked over a
// copy: a callback may add or remove observers.
void notifyObservers(const PeerPool& pool, Peer& peer, bool connected) {
  const auto observers = pool.observers;
  for (const auto& [id, observer] : observers) {
    (void)id;
    void (*const proc)(void*, Peer&) = connected ? observer.onPeerConnected : observer.onPeerDisconnected;
    // An observer tied to a protocol hears only of peers on which that protocol is active, so a
    // peer without a dispatcher reaches just the observers that name no protocol.
    if (proc != nullptr && (observer.protocol == nullptr || isActive(peer, *observer.protocol)))
      proc(observer.context, peer);
  }
}

// True from the start of a disconnect onwards. admitSession tests it so that a session which ended
// during its set-up is not entered as live.
bool ending(const Peer& peer) {
  return peer.connectionState == ConnectionState::Disconnecting ||
         peer.connectionState == ConnectionState::Disconnected;
}

// The remote's TCP endpoint and the first 8 hex digits of its node id, for
// the connect and disconnect lines.
horlo::TransportAddress tcpAddress(const Node& n) {
  return horlo::initTAddress(n->node.address.ip, n->node.address.tcpPort);
}

std::string idPrefix(const Node& n) {
  const toolbin::ByteArray<64> raw = keys::getRaw(n->node.pubkey);
  return toolbin::toHex(toolbin::ByteView(raw.data(), 4));
}

// Pass reserved as true when the caller already holds the connectingNodes entry for this remote;
// otherwise its own reservation would look like a second connection.
bool isDuplicate(const PeerPool& pool, const Node& remote, bool reserved) {
  return pool.connectedNodes.contains(remote) || (!reserved && pool.connectingNodes.contains(remote));
}

// ---- static nodes ----

horlo::Duration jittered(horlo::Duration d) {
  // Scales the delay by a factor from 0.8 to 1.2, so a delay of 10 s becomes a wait between 8 s
  // and 12 s.
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return horlo::Duration{static_cast<int64_t>(static_cast<double>(d.value) * factor(metrics::processRandom()))};
}

Future<void> redialStatic(PeerPoolRef pool, Node node, horlo::Duration wait) {
  Future<void> pause = horlo::sleepAsync(wait);
  co_await pause;
  // Looked up only after the sleep, because the map may have changed meanwhile; a node no longer
  // listed ends the redial chain here.
  auto it = pool->staticNodes.find(node);
  if (it == pool->staticNodes.end()) co_return;
  // Cleared before the dial starts: when the dial fails, releaseReservation calls scheduleRedial,
  // which would refuse to plan the next attempt while this flag is set.
  it->second.scheduled = false;
  Future<void> dial = connectToNode(pool, node);
  auto r = co_await horlo::settle(dial);
  switch (r.kind()) {
    case horlo::OutcomeKind::Ok:
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error: break;  // the dial's end has scheduled the next one
    case horlo::OutcomeKind::Defect: r.rethrow();
  }
}

// A static node that is neither connected nor being dialled is dialled again
// after its delay, which doubles for the time after.
void scheduleRedial(PeerPool& pool, const Node& node) {
  auto it = pool.staticNodes.find(node);
  // The scheduled flag keeps at most one redial waiting per node, however many dials and sessions
  // with it end in the meantime.
  if (it == pool.staticNodes.end() || it->second.scheduled || pool.network == nullptr) return;
  // Nothing is lost by returning here: the end of that session or reservation calls scheduleRedial
  // again.
  if (pool.connectedNodes.contains(node) || pool.connectingNodes.contains(node)) return;
  StaticNodeState& st = it->second;
  const P2pSettings& s = pool.network->settings;
  st.scheduled = true;
  const horlo::Duration wait = jittered(st.nextDelay);
  // Comparing with half the maximum first keeps the doubling from overflowing. With the default
  // settings the delays run 1, 2, 4, 8, 16 and then 30 s, since 16 is more than half of 30. The
  // current wait was taken above, so the doubled value applies to the next redial.
  const int64_t doubled = st.nextDelay.value > s.staticRedialMaxDelay.value / 2 ? s.staticRedialMaxDelay.value
                                                                                : st.nextDelay.value * 2;
  st.nextDelay = horlo::Duration{std::min(doubled, s.staticRedialMaxDelay.value)};
  // The configured node: a session it dialled in from names its source port.
  horlo::asyncCheck(redialStatic(PeerPoolRef(&pool), it->first, wait));
}

}  // namespace

// ---- admission ----------------------------------------------------------------

const char* name(Refusal r) noexcept {
  switch (r) {
    case Refusal::None: return "None";
    case Refusal::AlreadyConnected: return "AlreadyConnected";
    case Refusal::TooManyPeers: return "TooManyPeers";
  }
  return "";
}

void formatLogValue(std::string& out, Refusal r) { scrivel::appendEnumText(out, name(r), static_cast<uint8_t>(r)); }

// Static membership is read at the time of the call, so a node made static while its handshake was
// running is already judged as static by admitSession.
SessionOrigin sessionOrigin(const PeerPool& pool, const Node& remote, SessionSide side) {
  return SessionOrigin{.side = side, .staticNode = pool.staticNodes.contains(remote)};
}

// Duplicates are refused first, so even a static node gets no second session; only the caps are
// waived for it. With minPeers 25 and the default settings the cap is 100 live sessions, of which
// 66 may be incoming: the 67th incoming one is refused even if only 70 are live, while an own dial
// still gets in. Without a network there are no settings to take a cap from, so nothing is refused
// for it.
Refusal admissionRefusal(const PeerPool& pool, const Node& remote, SessionOrigin origin, bool reserved) {
  if (isDuplicate(pool, remote, reserved)) return Refusal::AlreadyConnected;
  if (origin.staticNode || pool.network == nullptr) return Refusal::None;
  const EthereumNode& node = *pool.network;
  const auto live = static_cast<int64_t>(pool.connectedNodes.size());
  switch (origin.side) {
    case SessionSide::Incoming:
      // Incoming sessions stop at their share, so the rest of the cap stays
      // free for the node's own dials.
      if (live >= maxLiveSessions(node) || pool.incomingSessions >= maxIncomingSessions(node))
        return Refusal::TooManyPeers;
      return Refusal::None;
    case SessionSide::Ours: return live >= maxLiveSessions(node) ? Refusal::TooManyPeers : Refusal::None;
  }
  return Refusal::None;
}

// The check and the insert run without a suspension point between them, so two dials started close
// together cannot both reserve the same node. True obliges the caller to end the reservation
// through admitSession or releaseReservation.
bool reserveDial(PeerPool& pool, const Node& remote) {
  if (pool.connectedNodes.contains(remote)) {
    SLOG_TRACE("skipping_connection_to_already_connected_peer", ("remote", remote));
    return false;
  }
  if (pool.connectingNodes.contains(remote)) return false;
  pool.connectingNodes.insert(remote);
  pool.ownDials.insert(remote);
  return true;
}

// Leaves ownDials alone, so an accepted set-up does not use up the subnet allowance that
// withinSubnetLimit applies to the node's own dials.
bool reserveAccepted(PeerPool& pool, const Node& remote) {
  if (isDuplicate(pool, remote, false)) return false;
  pool.connectingNodes.insert(remote);
  return true;
}

void releaseReservation(PeerPool& pool, const Node& remote) {
  pool.ownDials.erase(remote);
  // A remote without a reservation ends here, so releasing twice plans no redial. The erase must
  // also come before scheduleRedial, which does nothing for a node still listed as connecting.
  if (pool.connectingNodes.erase(remote) == 0) return;
  scheduleRedial(pool, remote);
}

// Takes over the remote's reservation on every path: it becomes a live session, or it is released
// and the result is false. There is no suspension between the refusal check and the insert into
// connectedNodes, so the counts just checked still hold when the session is entered; an await
// placed between them would let the caps be exceeded.
Future<bool> admitSession(PeerPoolRef pool, PeerRef peer, SessionSide side) {
  const Node remote = peer->remote;
  if (ending(*peer)) {
    releaseReservation(*pool, remote);
    co_return false;
  }
  const Refusal refusal = admissionRefusal(*pool, remote, sessionOrigin(*pool, remote, side), true);
  switch (refusal) {
    case Refusal::None: break;
    case Refusal::AlreadyConnected:
    case Refusal::TooManyPeers: {
      // Given back before the disconnect is awaited, so the remote does not stay reserved while
      // the refused session closes.
      releaseReservation(*pool, remote);
      SLOG_TRACE("Session refused", ("peer", remote), ("reason", refusal));
      const DisconnectionReason reason = refusal == Refusal::TooManyPeers ? DisconnectionReason::TooManyPeers
                                                                          : DisconnectionReason::AlreadyConnected;
      Future<void> d = disconnect(peer, reason, true);
      co_await d;
      co_return false;
    }
  }
  // One step: out of connectingNodes and into connectedNodes.
  pool->connectingNodes.erase(remote);
  pool->ownDials.erase(remote);
  pool->connectedNodes.emplace(remote, peer);
  // Must be set before the session can end: releaseSession reads this flag to decide whether to
  // lower incomingSessions again.
  peer->incoming = side == SessionSide::Incoming;
  if (peer->incoming) ++pool->incomingSessions;
  metrics::incGauge(eth::connectedPeers(), 1);
  // A session with a static node, whichever side opened it, restarts the redial delay at its base
  // and lets the next dial failure be logged again.
  if (auto it = pool->staticNodes.find(remote); it != pool->staticNodes.end() && pool->network != nullptr) {
    it->second.nextDelay = pool->network->settings.staticRedialDelay;
    it->second.failing = false;
  }
  SLOG_DEBUG("Peer connected", ("remote", tcpAddress(remote)), ("id", idPrefix(remote)));
  // Comes last, so observers find the peer already in connectedNodes and the counters up to date.
  notifyObservers(*pool, *peer, true);
  co_return true;
}

// Safe to call more than once for a peer: the second call finds no entry holding it and changes
// neither counters nor observers.
void releaseSession(PeerPool& pool, Peer& peer, DisconnectionReason reason) {
  if (!peer.remote) return;
  auto it = pool.connectedNodes.find(peer.remote);
  // Only this very session leaves: a duplicate refused at set-up shares the key.
  if (it == pool.connectedNodes.end() || it->second.get() != &peer) return;
  // The map may hold the last reference; without this copy the erase could destroy the peer that
  // the lines below still use.
  PeerRef keep = it->second;
  pool.connectedNodes.erase(it);
  if (peer.incoming) --pool.incomingSessions;
  metrics::decGauge(eth::connectedPeers(), 1);
  SLOG_DEBUG("Peer disconnected", ("remote", tcpAddress(peer.remote)), ("id", idPrefix(peer.remote)),
             ("reason", reason));
  notifyObservers(pool, peer, false);
  // Runs after the erase, since a node still in connectedNodes is not scheduled.
  scheduleRedial(pool, peer.remote);
}

// ---- static nodes -------------------------------------------------------------

void addStaticNode(const PeerPoolRef& pool, const Node& node) {
  // Adding a known node again neither resets its redial state nor starts another dial.
  auto [it, fresh] = pool->staticNodes.try_emplace(node);
  if (!fresh) return;
  // Set before the first dial, because a failure of that dial takes its redial delay from here.
  if (pool->network != nullptr) it->second.nextDelay = pool->network->settings.staticRedialDelay;
  traceAsyncErrors(connectToNode(pool, node));
}

void noteDialFailure(PeerPool& pool, const Node& remote, std::string failure) {
  auto it = pool.staticNodes.find(remote);
  if (it == pool.staticNodes.end()) return;
  StaticNodeState& st = it->second;
  // The latest reason is stored on each failure, but only the first since the last session is
  // logged; admitSession clears the flag.
  st.lastFailure = std::move(failure);
  if (st.failing) return;
  st.failing = true;
  SLOG_INFO("Static node dial failed", ("address", tcpAddress(remote)), ("reason", st.lastFailure));
}

// An unset or empty variable means no debug node. A malformed one throws, which also makes
// newPeerPool fail rather than run without the requested node.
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

// Only builds the pool; start sets it going. lastLookupTime stays 0, so the first pass that gets
// as far as the lookup check finds one due.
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

// On success the reservation is still held when the peer is returned, and the caller must hand it
// to admitSession. A null result means the node was already connected or reserved, or the dial
// gave no peer; the caller then has nothing to release.
Future<PeerRef> connect(PeerPoolRef pool, Node remote) {
  if (!reserveDial(*pool, remote)) co_return PeerRef{};
  SLOG_TRACE("Connecting to node", ("remote", remote));
  Future<PeerRef> dial = rlpxConnect(EthereumNodeRef(pool->network), remote);
  auto r = co_await horlo::settle(dial);
  switch (r.kind()) {
    case horlo::OutcomeKind::Ok: {
      PeerRef peer = std::move(r).value();
      if (!peer) releaseReservation(*pool, remote);
      co_return peer;
    }
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error:
      // Released before the error is passed on, which for a static node also plans the next
      // redial.
      releaseReservation(*pool, remote);
      r.rethrow();
    case horlo::OutcomeKind::Defect: r.rethrow();
  }
  co_return PeerRef{};
}

Future<void> connectToNode(PeerPoolRef pool, Node node) {
  Future<PeerRef> dial = connect(pool, node);
  PeerRef peer = co_await dial;
  if (!peer) co_return;
  SLOG_TRACE("Connection established (outgoing)", ("peer", peer->remote));
  // The dial's reservation becomes the session's entry in the same step.
  Future<bool> admitted = admitSession(pool, peer, SessionSide::Ours);
  co_await admitted;
}

Future<void> connectToNodes(PeerPoolRef pool, std::vector<Node> nodes) {
  // A dial that fails here is reported only at TRACE, as intended: passes retry.
  for (const Node& n : nodes) traceAsyncErrors(connectToNode(pool, n));
  co_return;
}

// Counts the sessions this node chose: those it dialled, and those with static nodes even when
// they connected first. Strangers' incoming sessions are left out, so they cannot satisfy minPeers
// and stop the node from dialling.
int64_t ownSessions(const PeerPool& pool) {
  int64_t own = 0;
  for (const auto& [node, peer] : pool.connectedNodes)
    if (!peer->incoming || pool.staticNodes.contains(node)) ++own;
  return own;
}

// Keeps the candidates' order and drops those whose subnet is full. With a limit of 2 and one own
// session in a subnet, three new candidates from it yield one: the first raises the count to 2 and
// the others are skipped. Static nodes and addresses without a subnet key pass freely. The pool's
// network must be set.
std::vector<Node> withinSubnetLimit(const PeerPool& pool, const std::vector<Node>& candidates) {
  const P2pSettings& s = pool.network->settings;
  auto subnet = [&](const Node& n) { return subnetOf(n->node.address.ip, s.exemptLocalAddresses); };
  std::unordered_map<uint64_t, int64_t> held;
  auto count = [&](const Node& n) {
    if (pool.staticNodes.contains(n)) return;
    if (auto key = subnet(n)) ++held[*key];
  };
  for (const auto& [node, peer] : pool.connectedNodes)
    if (!peer->incoming) count(node);
  // admitSession removes a node from ownDials as it enters connectedNodes, so the two loops do not
  // count one node twice.
  for (const Node& n : pool.ownDials) count(n);
  std::vector<Node> r;
  r.reserve(candidates.size());
  for (const Node& n : candidates) {
    const std::optional<uint64_t> key = pool.staticNodes.contains(n) ? std::nullopt : subnet(n);
    // A node connected or being dialled already is passed on: its dial
    // stops at the reservation and counts nothing twice.
    if (key && !pool.connectedNodes.contains(n) && !pool.connectingNodes.contains(n)) {
      int64_t& c = held[*key];
      if (c >= s.ownDialsPerSubnet) {
        SLOG_TRACE("Subnet holds enough own sessions, skipping", ("remote", n));
        continue;
      }
      // Counts the candidate at once, so members of the same list also limit each other before any
      // of their dials has started.
      ++c;
    }
    r.push_back(n);
  }
  return r;
}

std::optional<Node> getRandomBootnode(const PeerPool& pool) {
  // The empty check must come first: size() - 1 on an empty list would wrap to a huge upper bound.
  if (!pool.discovery || pool.discovery->bootstrapNodes.empty()) return std::nullopt;
  const auto& boot = pool.discovery->bootstrapNodes;
  std::uniform_int_distribution<size_t> pick(0, boot.size() - 1);
  return boot[pick(metrics::processRandom())];
}

Future<void> lookupRandomNode(PeerPoolRef pool) {
  Future<std::vector<Node>> lookup = lookupRandom(pool->discovery);
  auto r = co_await horlo::settle(lookup);
  switch (r.kind()) {
    case horlo::OutcomeKind::Ok:
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error: break;  // a failed lookup counts as one that ended: the next waits its turn
    case horlo::OutcomeKind::Defect: r.rethrow();
  }
  pool->lastLookupTime = horlo::epochTime();
}

Future<void> maybeConnectToMorePeers(PeerPoolRef pool) {
  // Own sessions are measured against minPeers here, but the next check uses all live ones. With
  // minPeers 25 and default settings, 10 own and 40 incoming sessions still lead to dials; 10 own
  // and 90 incoming do not.
  if (ownSessions(*pool) >= pool->minPeers) co_return;
  // At the cap a dial would only be refused after its handshake.
  if (int64_t(pool->connectedNodes.size()) >= maxLiveSessions(*pool->network)) co_return;
  const P2pSettings& s = pool->network->settings;
  // The lookup is not awaited: this pass picks from the nodes discovery already knows, and what
  // the lookup finds serves later passes.
  if (pool->discovery && horlo::epochTime() > pool->lastLookupTime + s.lookupInterval)
    horlo::asyncCheck(lookupRandomNode(pool));
  if (pool->debugNode) {
    Future<void> dial = connectToNode(pool, *pool->debugNode);
    co_await dial;
  } else if (pool->discovery) {
    std::vector<Node> found = pool->discovery->randomNodes(size_t(std::max<int64_t>(pool->minPeers, 0)));
    std::vector<Node> dial;
    dial.reserve(found.size());
    const auto& boot = pool->discovery->bootstrapNodes;
    for (const Node& n : found) {
      // Boot nodes are left out of the ordinary choice and kept for the fallback below.
      if (std::find(boot.begin(), boot.end(), n) == boot.end()) dial.push_back(n);
    }
    Future<void> started = connectToNodes(pool, withinSubnetLimit(*pool, dial));
    co_await started;
  }
  // With only incoming sessions live the node has no peer it chose itself:
  // the boot node leads it back into the network.
  if (ownSessions(*pool) == 0) {
    if (std::optional<Node> boot = getRandomBootnode(*pool)) {
      Future<void> dial = connectToNode(pool, *boot);
      co_await dial;
    }
  }
}

Future<void> stopAllPeers(PeerPoolRef pool) {
  (void)pool;
  SLOG_DEBUG("Stopping all peers ...");
  co_return;
}

// Each pass is settled rather than awaited directly, so an ordinary failure is logged and the loop
// goes on. The pause follows failed passes too, which keeps a lasting error from spinning the
// loop. The running flag is read only between rounds, so clearing it takes effect after the
// current pass and pause.
Future<void> run(PeerPoolRef pool) {
  SLOG_TRACE("Running PeerPool...");
  pool->running = true;
  while (pool->running) {
    Future<void> pass = maybeConnectToMorePeers(pool);
    auto r = co_await horlo::settle(pass);
    switch (r.kind()) {
      case horlo::OutcomeKind::Ok: break;
      case horlo::OutcomeKind::Cancelled:
      case horlo::OutcomeKind::Error: {
        SLOG_ERROR("Unexpected PeerPool error, restarting", ("err", r.message()),
                   ("stackTrace", horlo::toString(horlo::errorTrace(r.error()))));
        Future<void> stop = stopAllPeers(pool);
        co_await stop;
        break;
      }
      case horlo::OutcomeKind::Defect: r.rethrow();
    }
    Future<void> pause = horlo::sleepAsync(pool->network->settings.poolPause);
    co_await pause;
  }
}

// Does nothing while the running flag is set; run sets that flag itself.
void start(const PeerPoolRef& pool) {
  if (pool->running) return;
  horlo::asyncCheck(run(pool));
}

}  // namespace eth::p2p
