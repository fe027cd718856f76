/*
 * Turns received packets and time-outs into table changes and completed futures. A request sends
 * its packet, opens a wait in one of three maps and suspends; the matching recv handler or the
 * expiry timer, whichever comes first, removes the entry and completes the future. A matching pong
 * also records an address proof, which later decides whether a ping moves the node's table entry
 * and whether a find_node is answered. Lookups build on this in rounds: ask near nodes, bond with
 * those they name, ask again. The maps have no locks, so calls belong on one event-loop thread.
 */
#include "eth/p2p/kademlia.hpp"

#include <algorithm>
#include <random>
#include <string_view>

#include "ciphra/sysrand.hpp"
#include "eth/p2p/detail/sorting.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("discovery");  // the Kademlia protocol logs under discovery's topic

namespace eth::p2p {

using detail::stableSortBy;
using horlo::Future;

namespace {

// Seeded once per thread, on its first call; if randomBytes fills fewer than 8 bytes,
// random_device supplies the seed instead. Only randomNodes draws from it.
std::mt19937_64& prng() {
  static thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    if (ciphra::randomBytes(&seed, sizeof seed) != sizeof seed) seed = std::random_device{}();
    return std::mt19937_64(seed);
  }();
  return gen;
}

// One lookup's memory, shared by its parallel findNode steps: asked holds nodes already queried,
// seen those some peer has reported. The starting nodes from the table are not put into seen up
// front.
struct LookupState {
  NodeId target;
  NodeSet asked{64};
  NodeSet seen{64};
};

std::vector<Node> excludeIfAsked(const LookupState& st, const std::vector<Node>& nodes) {
  std::vector<Node> r;
  // The list can name a node twice, once from the table and once as a bonded candidate; without
  // this set one round would query it twice.
  NodeSet distinct;
  for (const Node& n : nodes)
    if (!st.asked.contains(n) && distinct.insert(n).second) r.push_back(n);
  sortByDistance(r, st.target, LookupParallelism);
  return r;
}

}  // namespace

// Shared by the map and the expiry timer, so the timer can still look at the future after
// recvNeighbours has dropped the map entry.
struct KademliaProtocol::NeighboursWait {
  Node remote;
  std::vector<Node> collected;
  Future<std::vector<Node>> future;
};

// The wire is held by reference and must outlive this object, including the time it is kept alive
// by running timers.
KademliaProtocol::KademliaProtocol(const Node& thisNode, DiscoveryWire& wire, const DiscoverySettings& settings)
    : wire_(wire), thisNode_(thisNode), settings_(settings) {
  routing_.init(thisNode_, settings_.subnetLimits);
  pongFutures_.reserve(64);
  pingFutures_.reserve(64);
  neighboursCallbacks_.reserve(64);
}

KademliaRef newKademliaProtocol(const Node& thisNode, DiscoveryWire& wire, const DiscoverySettings& settings) {
  return KademliaRef(new KademliaProtocol(thisNode, wire, settings));
}

// The token bytes followed by the node's public key, so a pong matches only with both the right
// hash and the right key. The explicit length keeps zero bytes in the key. The address is not part
// of it.
std::string pingId(const Node& n, const toolbin::Bytes& token) {
  std::string id(token.begin(), token.end());
  id.append(reinterpret_cast<const char*>(n->node.pubkey.data.data()), n->node.pubkey.data.size());
  return id;
}

// The coroutines here take the protocol and nodes by value: their frames then own what they use
// after a suspension, where a reference could dangle.
struct KademliaProtocol::Ops {
  static Future<void> pongWaitExpired(KademliaRef k, std::string pingid, Future<bool> fut) {
    co_await horlo::sleepAsync(k->settings_.replyTimeout);
    // A finished future means the reply came first and its handler already erased the entry;
    // erasing here regardless could remove a newer wait under the same key.
    if (!fut.finished()) {
      k->pongFutures_.erase(pingid);
      fut.complete(false);
    }
  }

  static Future<void> pingWaitExpired(KademliaRef k, Node n, Future<bool> fut) {
    co_await horlo::sleepAsync(k->settings_.replyTimeout);
    if (!fut.finished()) {
      k->pingFutures_.erase(n);
      fut.complete(false);
    }
  }

  static Future<void> neighboursWaitExpired(KademliaRef k, std::shared_ptr<NeighboursWait> w) {
    co_await horlo::sleepAsync(k->settings_.replyTimeout);
    if (!w->future.finished()) {
      k->neighboursCallbacks_.erase(w->remote);
      // Hands over whatever arrived, perhaps nothing. A peer that sends fewer than BucketCapacity
      // nodes therefore holds its lookup round for the whole replyTimeout.
      w->future.complete(w->collected);
    }
  }

  // Pings n and waits for its pong, which proves n's endpoint and puts n
  // into the table or refreshes its entry (both in recvPong).
  static Future<bool> proveEndpoint(KademliaRef k, Node n) {
    std::string pid = pingId(n, k->wire_.sendPing(n));
    // An identical ping id is already awaited; going on would trip the assertion in waitPong.
    if (k->pongFutures_.contains(pid)) co_return false;
    bool gotPong = co_await k->waitPong(n, pid);
    k->bondsInFlight_.erase(n);
    co_return gotPong;
  }

  // One ping exchange with n: the one in flight, or a new one.
  static Future<bool> pingOnce(KademliaRef k, Node n) {
    if (auto it = k->bondsInFlight_.find(n); it != k->bondsInFlight_.end()) return it->second;
    return trackInFlight(k, n, proveEndpoint(k, n));
  }

  // A full bucket keeps its least recently seen entry while that answers a
  // ping; a silent one gives way to the newcomer.
  static Future<void> challenge(KademliaRef k, Node old, Node newcomer) {
    // If old answers, recvPong has already refreshed its entry, so nothing is left to do here.
    bool alive = co_await pingOnce(k, old);
    if (alive) co_return;
    k->routing_.removeNode(old);
    // The newcomer may have entered the table by another path during the wait. Otherwise it leaves
    // the replacement cache before being added, and that add may start another challenge if the
    // bucket has filled again.
    if (k->routing_.contains(newcomer)) co_return;
    k->routing_.bucketForNode(newcomer)->removeReplacement(newcomer);
    k->updateRoutingTable(newcomer);
  }

  static Future<bool> bond(KademliaRef k, Node n) {
    SLOG_TRACE("Bonding to peer", ("n", n));
    // A node already in the table counts as bonded without a packet being sent.
    if (k->routing_.contains(n)) co_return true;
    if (n == k->thisNode_) co_return false;
    std::string pid = pingId(n, k->wire_.sendPing(n));
    if (k->pongFutures_.contains(pid)) {
      SLOG_DEBUG("Bonding failed, already waiting for pong", ("n", n));
      k->bondsInFlight_.erase(n);
      co_return false;
    }
    bool gotPong = co_await k->waitPong(n, pid);
    if (!gotPong) {
      SLOG_TRACE("Bonding failed, didn't receive pong from", ("n", n));
      k->bondsInFlight_.erase(n);
      // The silent node leaves both the table and the replacement cache before the buckets are
      // refilled; left in the cache, it could be picked for a new bond at once.
      k->routing_.removeNode(n);
      k->routing_.bucketForNode(n)->removeReplacement(n);
      k->populateNotFullBuckets();
      co_return false;
    }
    // waitPing allows one open wait per node and asserts on a second.
    if (k->pingFutures_.contains(n)) {
      SLOG_DEBUG("Bonding failed, already waiting for ping", ("n", n));
      k->bondsInFlight_.erase(n);
      co_return false;
    }
    // A node that does not ping back within the wait is bonded all the same.
    co_await k->waitPing(n);
    SLOG_TRACE("Bonding completed successfully", ("n", n));
    k->bondsInFlight_.erase(n);
    k->updateRoutingTable(n);
    co_return true;
  }

  // Registers a bond or proof ping that is still running, so that at most one
  // ping exchange per node is in flight.
  static Future<bool> trackInFlight(KademliaRef k, const Node& n, Future<bool> fut) {
    // The coroutines erase their own entry before they finish. Storing a future that is already
    // finished would leave an entry nobody removes, and later bonds would keep getting that old
    // result.
    if (!fut.finished()) k->bondsInFlight_.emplace(n, fut);
    return fut;
  }

  // One query of a lookup: asks remote for nodes near the target, bonds in parallel with those not
  // reported before, and returns the ones that bonded. Silence and an empty answer both give an
  // empty list.
  static Future<std::vector<Node>> findNode(KademliaRef k, std::shared_ptr<LookupState> st, Node remote) {
    k->wire_.sendFindNode(remote, st->target);
    // Another lookup is already waiting on this peer. Its wait cannot be shared here, so this step
    // yields nothing and the other one collects the replies.
    if (k->neighboursCallbacks_.contains(remote)) co_return std::vector<Node>{};
    std::vector<Node> candidates = co_await k->waitNeighbours(remote);
    if (candidates.empty()) {
      SLOG_TRACE("Got no candidates from peer, returning", ("peer", remote));
      co_return std::vector<Node>{};
    }
    std::vector<Node> fresh;
    // Marked before bonding, so a node named by several peers in the same lookup is bonded with
    // and returned by one step only.
    for (const Node& c : candidates)
      if (st->seen.insert(c).second) fresh.push_back(c);
    SLOG_TRACE("Got new candidates", ("count", fresh.size()));
    std::vector<Future<bool>> bonds;
    bonds.reserve(fresh.size());
    for (const Node& c : fresh) bonds.push_back(eth::p2p::bond(k, c));
    std::vector<bool> bonded = co_await horlo::all(bonds);
    std::vector<Node> result;
    for (std::size_t i = 0; i < fresh.size(); ++i)
      if (bonded[i]) result.push_back(fresh[i]);
    SLOG_TRACE("Bonded with candidates", ("count", result.size()));
    co_return result;
  }
};

// Opens the wait and starts its timer; the future gives true on the pong, false on expiry. The
// timer's KademliaRef keeps the protocol alive for the full replyTimeout even when the pong comes
// early.
Future<bool> KademliaProtocol::waitPong(const Node& n, const std::string& pingid) {
  TB_ASSERT(!pongFutures_.contains(pingid));
  auto fut = horlo::newFuture<bool>("kademlia.waitPong");
  pongFutures_.emplace(pingid, PongWait{fut, n});
  horlo::asyncCheck(Ops::pongWaitExpired(KademliaRef(this), pingid, fut));
  return fut;
}

// Keyed by node alone, since an incoming ping carries no token of ours: the next ping from n
// completes it.
Future<bool> KademliaProtocol::waitPing(const Node& n) {
  TB_ASSERT(!pingFutures_.contains(n));
  auto fut = horlo::newFuture<bool>("kademlia.waitPing");
  pingFutures_.emplace(n, fut);
  horlo::asyncCheck(Ops::pingWaitExpired(KademliaRef(this), n, fut));
  return fut;
}

// Completes early only once BucketCapacity nodes have been collected, otherwise when the timer
// runs out.
Future<std::vector<Node>> KademliaProtocol::waitNeighbours(const Node& remote) {
  TB_ASSERT(!neighboursCallbacks_.contains(remote));
  auto w = std::make_shared<NeighboursWait>();
  w->remote = remote;
  w->collected.reserve(BucketCapacity);
  w->future = horlo::newFuture<std::vector<Node>>("kademlia.waitNeighbours");
  neighboursCallbacks_.emplace(remote, w);
  horlo::asyncCheck(Ops::neighboursWaitExpired(KademliaRef(this), w));
  return w->future;
}

// Never waits: a full bucket's challenge runs on its own, so the packet handlers can call this and
// go on at once.
void KademliaProtocol::updateRoutingTable(const Node& n) {
  Node evictionCandidate = routing_.addNode(n);
  // The newcomer waits in the replacement cache while the candidate is asked.
  if (evictionCandidate) horlo::asyncCheck(Ops::challenge(KademliaRef(this), evictionCandidate, n));
}

// Tries cached replacements wherever a bucket has room. Nodes with a bond already running share
// it, so repeated calls do not multiply pings.
void KademliaProtocol::populateNotFullBuckets() {
  for (const auto& bucket : routing_.notFullBuckets()) {
    std::vector<Node> cache = bucket->replacementCache;  // bonds may change it
    for (const Node& n : cache) horlo::asyncCheck(eth::p2p::bond(KademliaRef(this), n));
  }
}

// Finds or creates n's entry while keeping the map within EndpointProofCapacity; nodes already
// present never cause an eviction. Use the reference at once, because a later call may erase the
// entry.
KademliaProtocol::EndpointProof& KademliaProtocol::endpointEntry(const Node& n) {
  if (endpointProofs_.size() >= EndpointProofCapacity && !endpointProofs_.contains(n)) {
    double now = horlo::epochTime();
    double lifetime = settings_.endpointProofLifetime;
    std::erase_if(endpointProofs_, [&](const auto& e) {
      // Both times must be old. With a lifetime of 86400 and now at 1000000, an entry with time 0
      // and pingSent 999995 stays, so its ping interval still holds.
      return now - e.second.time > lifetime && now - e.second.pingSent > lifetime;
    });
    if (endpointProofs_.size() >= EndpointProofCapacity) {
      // Unproven nodes give way first, so a flood of new keys keeps the proofs.
      auto oldest = std::min_element(endpointProofs_.begin(), endpointProofs_.end(), [](const auto& a, const auto& b) {
        // Compares proof time first, then ping time: (0, 500) goes before (0, 900), and both
        // before (100, 0).
        return std::pair(a.second.time, a.second.pingSent) < std::pair(b.second.time, b.second.pingSent);
      });
      endpointProofs_.erase(oldest);
    }
  }
  return endpointProofs_[n];
}

void KademliaProtocol::recordEndpointProof(const Node& n) {
  // Replaces the whole entry, so a node has one proven address at a time. The zero pingSent lets a
  // new proof be requested without delay once this one lapses or the node moves.
  endpointEntry(n) = EndpointProof{horlo::epochTime(), n->node.address, 0};
}

void KademliaProtocol::requestEndpointProof(const Node& n) {
  if (n == thisNode_ || bondsInFlight_.contains(n)) return;
  double now = horlo::epochTime();
  auto it = endpointProofs_.find(n);
  // With an interval of 10 and pingSent at 100, a request at 105 is dropped and one at 110 goes
  // out.
  if (it != endpointProofs_.end() && it->second.pingSent != 0 &&
      now - it->second.pingSent < settings_.proofPingInterval)
    return;
  // Only the ping time changes: an earlier proof for another address stays valid until a new pong
  // replaces it.
  endpointEntry(n).pingSent = now;
  horlo::asyncCheck(Ops::pingOnce(KademliaRef(this), n));
}

bool KademliaProtocol::hasEndpointProof(const Node& n) const {
  auto it = endpointProofs_.find(n);
  // The limit is inclusive: a proof aged exactly endpointProofLifetime still counts.
  if (it == endpointProofs_.end() || it->second.time == 0 ||
      horlo::epochTime() - it->second.time > settings_.endpointProofLifetime)
    return false;
  // The answer goes to where the request came from: that must be where the pong came for.
  const Address& proven = it->second.address;
  return proven.ip == n->node.address.ip && proven.udpPort == n->node.address.udpPort;
}

Future<bool> bond(KademliaRef k, Node n) {
  using Ops = KademliaProtocol::Ops;
  // The running exchange may be a bare proof ping from pingOnce instead of a full bond; in both
  // cases true means that n's pong arrived.
  if (auto it = k->bondsInFlight_.find(n); it != k->bondsInFlight_.end()) return it->second;
  return Ops::trackInFlight(k, n, Ops::bond(k, n));
}

void KademliaProtocol::recvPing(const Node& n, const ciphra::MDigest& msgHash) {
  SLOG_TRACE("<<< ping from ", ("n", n));
  // Only a proven endpoint enters the table or moves an entry: forged and
  // replayed pings change nothing there.
  bool proven = hasEndpointProof(n);
  if (proven) updateRoutingTable(n);
  wire_.sendPong(n, msgHash);
  if (auto it = pingFutures_.find(n); it != pingFutures_.end()) {
    // The entry goes before the future completes, so code resumed by it can open a new wait for n
    // without hitting the assertion in waitPing.
    auto fut = it->second;
    pingFutures_.erase(it);
    fut.complete(true);
  }
  if (!proven) requestEndpointProof(n);
}

void KademliaProtocol::recvPong(const Node& n, const toolbin::Bytes& token) {
  SLOG_TRACE("<<< pong from ", ("n", n));
  // A pong that matches no open wait, such as one that is late or repeated, has no effect.
  if (auto it = pongFutures_.find(pingId(n, token)); it != pongFutures_.end()) {
    PongWait w = it->second;
    pongFutures_.erase(it);
    // The ping hash reached only the pinged address: that is what the pong
    // proves. The node enters the table in the same step, before any waiter
    // resumes: its find_node may be the very next datagram, read in the same
    // turn, and must find it there.
    recordEndpointProof(w.pinged);
    updateRoutingTable(w.pinged);
    w.future.complete(true);
  }
}

void KademliaProtocol::recvNeighbours(const Node& remote, const std::vector<Node>& neighbours) {
  SLOG_TRACE("Received neighbours", ("neighbours", neighbours), ("remote", remote));
  auto it = neighboursCallbacks_.find(remote);
  if (it == neighboursCallbacks_.end()) {
    SLOG_TRACE("Unexpected neighbours, probably came too late", ("remote", remote));
    return;
  }
  auto w = it->second;  // keeps the wait alive while the entry goes
  for (const Node& n : neighbours) {
    // Our own node is neither bonded with nor counted towards BucketCapacity. The other nodes add
    // up over several packets while the wait is open.
    if (n == thisNode_) continue;
    w->collected.push_back(n);
    if (w->collected.size() == BucketCapacity) {
      neighboursCallbacks_.erase(remote);
      w->future.complete(w->collected);
    }
  }
}

void KademliaProtocol::recvFindNode(const Node& remote, const NodeId& nodeId) {
  // A node asks only after it bonded with us; when its proof is missing (our
  // ping or its pong was lost), the ping asked for here lets its next request in.
  bool proven = hasEndpointProof(remote);
  if (!proven) requestEndpointProof(remote);
  if (!routing_.contains(remote)) {
    SLOG_TRACE("Ignoring find_node request from unknown node ", ("remote", remote));
    return;
  }
  if (!proven) {
    SLOG_TRACE("Ignoring find_node request from unverified node ", ("remote", remote));
    return;
  }
  updateRoutingTable(remote);
  std::vector<Node> found = routing_.neighbours(nodeId, BucketCapacity);
  // The reply is in id order, not distance order; a lookup receiving it sorts by distance for
  // itself.
  stableSortBy(found, [](const Node& n) { return n->id; });
  wire_.sendNeighbours(remote, found);
}

std::vector<Node> KademliaProtocol::randomNodes(std::size_t count) {
  std::size_t sz = routing_.len();
  // Without this cap the loop below would never end, as it runs until count distinct nodes are
  // found.
  if (count > sz) {
    SLOG_DEBUG("Looking for peers", ("present", sz), ("requested", count));
    count = sz;
  }
  std::vector<Node> result;
  result.reserve(count);
  NodeSet seen(64);
  const auto& buckets = routing_.buckets();
  while (seen.size() < count) {
    // Picks a bucket first, then a node in it, so nodes in sparse buckets come up more often: with
    // two buckets of 1 and 16 nodes, the single node has a chance of 1/2 per draw, each of the
    // others 1/32. Empty buckets and repeats are drawn again.
    const auto& bucket = buckets[std::uniform_int_distribution<std::size_t>(0, buckets.size() - 1)(prng())];
    if (bucket->nodes.empty()) continue;
    const Node& n = bucket->nodes[std::uniform_int_distribution<std::size_t>(0, bucket->nodes.size() - 1)(prng())];
    if (seen.insert(n).second) result.push_back(n);
  }
  return result;
}

std::vector<Node> randomNodes(KademliaRef k, std::size_t count) { return k->randomNodes(count); }

// ---- lookups ----

Future<std::vector<Node>> lookup(KademliaRef k, NodeId nodeId) {
  // On the heap because the parallel findNode steps share it and each holds its own reference
  // across suspensions.
  auto st = std::make_shared<LookupState>();
  st->target = nodeId;
  std::vector<Node> closest = k->routing_.neighbours(nodeId, BucketCapacity);
  SLOG_TRACE("Starting lookup; initial neighbours: ", ("closest", closest));
  std::vector<Node> nodesToAsk = excludeIfAsked(*st, closest);
  while (!nodesToAsk.empty()) {
    SLOG_TRACE("Node lookup; querying ", ("nodesToAsk", nodesToAsk));
    // Marked before any answer, so a silent node is not queried again and the rounds run out once
    // the closest nodes have all been asked.
    for (const Node& n : nodesToAsk) st->asked.insert(n);
    std::vector<Future<std::vector<Node>>> steps;
    for (const Node& n : nodesToAsk) steps.push_back(KademliaProtocol::Ops::findNode(k, st, n));
    std::vector<std::vector<Node>> results = co_await horlo::all(steps);
    for (auto& r : results) closest.insert(closest.end(), r.begin(), r.end());
    sortByDistance(closest, nodeId, BucketCapacity);
    nodesToAsk = excludeIfAsked(*st, closest);
  }
  SLOG_TRACE("Kademlia lookup finished", ("closest", closest), ("target", bigword::toHex(nodeId)));
  co_return closest;
}

// Not a coroutine: it returns the lookup's own future, and the local bytes are needed only until
// the target is read from them.
Future<std::vector<Node>> lookupRandom(KademliaRef k) {
  toolbin::ByteArray<32> id{};
  (void)ciphra::randomBytes(id.data(), id.size());  // bytes left unfilled stay zero
  return lookup(k, bigword::readUintBE<256>(id));
}

// Bonds with all bootstrap nodes at once, round after round, until at least one succeeds, then
// looks up a random target to fill the table. With retries at 0 it goes on without limit.
Future<void> bootstrap(KademliaRef k, std::vector<Node> bootstrapNodes, int retries) {
  if (bootstrapNodes.empty()) {
    SLOG_INFO("Skipping discovery bootstrap, no bootnodes provided");
    co_return;
  }
  horlo::Duration delay = k->settings_.firstBootstrapDelay;
  int failedRounds = 0;
  for (;;) {
    std::vector<Future<bool>> bonds;
    for (const Node& n : bootstrapNodes) bonds.push_back(bond(k, n));
    std::vector<bool> bonded = co_await horlo::all(bonds);
    if (std::find(bonded.begin(), bonded.end(), true) != bonded.end()) break;
    ++failedRounds;
    // Checked before the sleep: retries of 3 gives up right after the third failed round, having
    // slept twice.
    if (retries != 0 && failedRounds >= retries) {
      SLOG_INFO("Failed to bond with bootstrap nodes");
      co_return;
    }
    SLOG_INFO("Failed to bond with bootstrap nodes, retrying");
    // With the defaults the sleeps are 4'000'000, 8'000'000 and so on; the twelfth is
    // 8'192'000'000 and from the thirteenth on the cap of 10'000'000'000 applies.
    delay = horlo::min(k->settings_.bootstrapBackoffCap, delay * 2);
    co_await horlo::sleepAsync(delay);
  }
  co_await lookupRandom(k);  // the bonded nodes are in the table already
}

}  // namespace eth::p2p
