// Node objects on loopback: session set-ups per second (dial, auth/ack,
// hello) beside the key work that one set-up needs done in memory, and the
// resident memory of idle live sessions; and what a static peer and a
// legitimate incoming peer meet at a node whose incoming share is taken by
// 100 silent peers; and how soon a node whose incoming share is taken by
// silent peers has sessions with the discovery nodes it dials itself; and
// how many of its own dials go to 128 attacker endpoints in one /24 that
// answer lookups with each other only, and how soon it reaches honest nodes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "eth/common/utils.hpp"
#include "eth/p2p.hpp"
#include "eth/p2p/auth.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpxcrypt.hpp"
#include "metrics/metrics.hpp"
#include "scrivel/topics_registry.hpp"

#include "goal_report.hpp"

namespace {

using namespace eth::p2p;
namespace keys = eth::keys;

const horlo::IpAddress Loopback = horlo::parseIpAddress("127.0.0.1");

ProtocolInfo BenchProtocol = nullptr;
using Bench = dsl::ProtocolDecl<BenchProtocol>;

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
  horlo::initAsyncLoop();
  metrics::initMetrics();
  eth::initCommonUtils();
  initRlpx();
  Bench::init("bch", 1);
  Bench::registerProtocol();
}

P2pSettings benchSettings() {
  P2pSettings s;
  s.closeDelay = horlo::milliseconds(1);
  s.maxIncomingSetups = 100000;
  s.sessionsPerMinPeer = 100000;
  return s;
}

EthereumNodeRef makeNode(bool listen) {
  EthereumNodeRef n = newEthereumNode({.keys = keys::newKeyPair(),
                                       .clientId = "bench",
                                       .address = Address{Loopback, 0, 0},
                                       .minPeers = 10,
                                       .settings = benchSettings()});
  addCapability(*n, BenchProtocol);
  if (listen) startListening(n);
  return n;
}

template <class P>
bool runUntil(P pred, int maxTurns = 1'000'000) {
  for (int i = 0; i < maxTurns && !pred(); ++i) horlo::poll();
  return pred();
}

void endAll(const EthereumNodeRef& n) {
  std::vector<PeerRef> peers;
  for (auto& [node, peer] : n->peerPool->connectedNodes) peers.push_back(peer);
  for (auto& p : peers) (void)disconnect(p, DisconnectionReason::ClientQuitting);
}

// Dial, auth/ack, hello and the dispatcher on both sides, until both pools
// hold the session; the teardown is outside the timing.
void BM_SessionSetup(benchmark::State& state) {
  setUp();
  EthereumNodeRef hub = makeNode(true);
  EthereumNodeRef client = makeNode(false);
  const Node target = newNode(listeningAddress(*hub));
  for (auto _ : state) {
    horlo::Future<void> dial = connectToNode(client->peerPool, target);
    if (!runUntil([&] { return dial.finished() && hub->peerPool->connectedNodes.size() == 1; })) {
      state.SkipWithError("set-up failed");
      break;
    }
    state.PauseTiming();
    endAll(client);
    runUntil([&] { return hub->peerPool->connectedNodes.empty() && client->peerPool->connectedNodes.empty(); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The same handshake with no socket: both sides' key generation, ECIES,
// signing, recovery and ECDH, and both sides' secrets.
void BM_SetupCryptoOnly(benchmark::State& state) {
  setUp();
  const keys::KeyPair initiatorKeys = keys::newKeyPair();
  const keys::KeyPair responderKeys = keys::newKeyPair();
  std::vector<uint8_t> auth(539), ack(472);
  const auto initiatorRaw = keys::getRaw(initiatorKeys.pubkey);
  const auto responderRaw = keys::getRaw(responderKeys.pubkey);
  for (auto _ : state) {
    Handshake i = newHandshake(HandshakeFlags{HandshakeFlag::Initiator, HandshakeFlag::Eip8});
    i.host = initiatorKeys;
    Handshake r = newHandshake(HandshakeFlags{HandshakeFlag::Responder});
    r.host = responderKeys;
    std::size_t authLen = 0, ackLen = 0;
    bool ok = authMessageEIP8(i, responderKeys.pubkey, auth, authLen) == AuthStatus::Success;
    ok = ok && decodeAuthMessage(r, toolbin::ByteView(auth.data(), authLen)) == AuthStatus::Success;
    ok = ok && ackMessage(r, ack, ackLen) == AuthStatus::Success;
    ok = ok && decodeAckMessage(i, toolbin::ByteView(ack.data(), ackLen)) == AuthStatus::Success;
    ConnectionSecret si, sr;
    ok = ok && getSecrets(i, {auth.data(), authLen}, {ack.data(), ackLen}, si) == AuthStatus::Success;
    ok = ok && getSecrets(r, {auth.data(), authLen}, {ack.data(), ackLen}, sr) == AuthStatus::Success;
    // Each side checks the other's hello key.
    keys::PublicKey pk;
    ok = ok && keys::recoverPublicKey(responderRaw, pk) == keys::EthKeysStatus::Success;
    ok = ok && keys::recoverPublicKey(initiatorRaw, pk) == keys::EthKeysStatus::Success;
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(si);
    benchmark::DoNotOptimize(sr);
  }
}
BENCHMARK(BM_SetupCryptoOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Resident bytes per idle live session (both ends in this process), over
// 1,000 sessions between a hub and node objects made beforehand.
double idleSessionBytes(int sessions) {
  setUp();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(sessions) * 2 + 64) return -1;

  EthereumNodeRef hub = makeNode(true);
  const Node target = newNode(listeningAddress(*hub));
  std::vector<EthereumNodeRef> clients;
  for (int i = 0; i < sessions; ++i) clients.push_back(makeNode(false));
  ::malloc_trim(0);
  const int64_t before = residentBytes();
  // In batches, as a node meets its peers over time.
  for (int at = 0; at < sessions; at += 50) {
    for (int i = at; i < std::min(sessions, at + 50); ++i) (void)connectToNode(clients[size_t(i)]->peerPool, target);
    const size_t want = size_t(std::min(sessions, at + 50));
    if (!runUntil([&] { return hub->peerPool->connectedNodes.size() == want; })) return -1;
  }
  horlo::waitFor(horlo::sleepAsync(horlo::milliseconds(200)));
  ::malloc_trim(0);
  const int64_t after = residentBytes();
  for (auto& c : clients) endAll(c);
  runUntil([&] { return hub->peerPool->connectedNodes.empty(); });
  return double(after - before) / sessions;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What the static peer and a legitimate incoming peer meet at a node with
// the default settings (cap 40, 26 of them incoming) once `silent` peers have
// set up incoming sessions and said nothing since.
struct Lockout {
  double staticMs = -1;     // addStaticNode until the session is live at the node
  double incomingMs = -1;   // the incoming peer's dial until it ended
  bool incomingConnected = false;
  int64_t silentAdmitted = 0;
};

// Polls until `pred` holds or `limitMs` of real time have passed.
template <class P>
bool runWithin(P pred, double limitMs) {
  const auto start = std::chrono::steady_clock::now();
  while (!pred() && msSince(start) < limitMs) horlo::waitFor(horlo::sleepAsync(horlo::milliseconds(1)));
  return pred();
}

template <class T>
bool allFinished(const std::vector<horlo::Future<T>>& futures) {
  return std::all_of(futures.begin(), futures.end(), [](const auto& f) { return f.finished(); });
}

// `count` nodes from `make` dial `target` and stay silent once their sessions
// are up; in batches below the target's limit of set-ups at once.
template <class Make>
void dialSilently(std::vector<EthereumNodeRef>& clients, int count, const Node& target, Make make) {
  std::vector<horlo::Future<void>> dials;
  for (int at = 0; at < count; at += 20) {
    for (int i = at; i < std::min(count, at + 20); ++i) {
      clients.push_back(make());
      dials.push_back(connectToNode(clients.back()->peerPool, target));
    }
    runWithin([&] { return allFinished(dials); }, 12000);
  }
}

Lockout lockout(int silent) {
  setUp();
  P2pSettings s;  // the defaults, with the refusals' close not delayed
  s.closeDelay = horlo::milliseconds(1);
  auto make = [&](bool listen) {
    EthereumNodeRef n = newEthereumNode(
        {.keys = keys::newKeyPair(), .clientId = "bench", .address = Address{Loopback, 0, 0}, .settings = s});
    addCapability(*n, BenchProtocol);
    if (listen) startListening(n);
    return n;
  };
  EthereumNodeRef hub = make(true);
  const Node target = newNode(listeningAddress(*hub));
  std::vector<EthereumNodeRef> clients;
  dialSilently(clients, silent, target, [&] { return make(false); });
  Lockout out;
  out.silentAdmitted = int64_t(hub->peerPool->connectedNodes.size());

  EthereumNodeRef fixed = make(true);
  const Node fixedNode = newNode(listeningAddress(*fixed));
  auto start = std::chrono::steady_clock::now();
  addStaticNode(hub->peerPool, fixedNode);
  if (runWithin([&] { return hub->peerPool->connectedNodes.contains(fixedNode); }, 12000))
    out.staticMs = msSince(start);

  EthereumNodeRef legit = make(false);
  start = std::chrono::steady_clock::now();
  horlo::Future<void> dial = connectToNode(legit->peerPool, target);
  if (runWithin([&] { return dial.finished(); }, 12000)) {
    out.incomingMs = msSince(start);
    out.incomingConnected = !legit->peerPool->connectedNodes.empty();
  }

  hub->peerPool->staticNodes.clear();
  for (auto& c : clients) endAll(c);
  endAll(legit);
  endAll(hub);
  runWithin([&] { return hub->peerPool->connectedNodes.empty(); }, 5000);
  return out;
}

// ---- own dials beside silent incoming peers ----

int discoveredPeers(const EthereumNodeRef& hub, const std::vector<EthereumNodeRef>& found) {
  int n = 0;
  for (const EthereumNodeRef& f : found)
    if (hub->peerPool->connectedNodes.contains(newNode(listeningAddress(*f)))) ++n;
  return n;
}

// A loop of its own for a network run: the nodes' pool passes and lookups
// never end, and those of an earlier run must not share this one's loop.
// What the old loop still had queued is never run.
void freshLoop() {
  setUp();
  static auto* kept = new std::vector<horlo::PDispatcher>();
  kept->push_back(horlo::getGlobalDispatcher());
  while (!kept->back()->callbacks.empty()) kept->back()->callbacks.popFront();
  horlo::setGlobalDispatcher(horlo::newDispatcher());
}

// A discovery network on loopback, every node with the default settings: a
// boot node and four nodes that have bonded with it; then a node into which
// `silent` peers have dialled, set up their sessions and said nothing since,
// starts its network with the same boot node. Seconds from that start until
// it has sessions with three of the four; -1 when not within `limitS`.
double ownDialsBesideSilent(int silent, double limitS) {
  freshLoop();
  auto make = [] {
    EthereumNodeRef n = newEthereumNode(
        {.keys = keys::newKeyPair(), .clientId = "bench", .address = Address{Loopback, 0, 0}});
    addCapability(*n, BenchProtocol);
    return n;
  };
  std::vector<horlo::Future<void>> starts;
  EthereumNodeRef boot = make();
  starts.push_back(connectToNetwork(boot, {}, true, true));
  const ENode bootNode = listeningAddress(*boot);
  std::vector<EthereumNodeRef> found;
  for (int i = 0; i < 4; ++i) {
    found.push_back(make());
    starts.push_back(connectToNetwork(found.back(), {bootNode}, true, true));
  }
  if (!runWithin([&] { return boot->discovery->kademlia->nodeCount() >= 4; }, 10000)) return -1;

  EthereumNodeRef hub = make();
  startListening(hub);
  const Node target = newNode(listeningAddress(*hub));
  std::vector<EthereumNodeRef> clients;
  dialSilently(clients, silent, target, make);
  if (hub->peerPool->incomingSessions != silent) return -1;

  const auto start = std::chrono::steady_clock::now();
  starts.push_back(connectToNetwork(hub, {bootNode}, false, true));
  if (!runWithin([&] { return discoveredPeers(hub, found) >= 3; }, limitS * 1000)) return -1;
  return msSince(start) / 1000;
}

// ---- own dials beside one subnet ----
//
// All on loopback, which the limits exempt by default. To stand for nodes on
// the internet, the node under attack, the boot node and the honest nodes
// turn that exemption off (in their discovery and pool settings, nothing
// else), so that every /24 of 127/8 counts as a subnet of strangers: the
// boot node then keeps the attacker's endpoints to 10 of its table as it
// would on the internet, instead of answering lookups with little else.
// Each honest node sits in a /24 of its own (127.0.2.1, 127.0.3.1, ...), as
// honest nodes on the internet do; honest nodes sharing one /24 would meet
// the limits themselves, which is not what is measured here. The attacker's
// endpoints all sit in 127.0.1.0/24 (Linux routes all of 127/8 to lo, so
// binding there needs no privilege).

// An attacker's discovery endpoint: it pongs and pings back as any endpoint
// does, but answers every find_node with 16 of the attacker's other
// endpoints, whatever its table holds.
class AttackerEndpoint : public DiscoveryProtocol {
public:
  AttackerEndpoint(const keys::PrivateKey& k, const Address& a, const std::vector<Node>* attackers)
      : DiscoveryProtocol(k, a, {}, DiscoverySettings{}), attackers_(attackers) {}
  void sendNeighbours(const Node& to, const std::vector<Node>&) override {
    std::vector<Node> pick;
    std::uniform_int_distribution<std::size_t> any(0, attackers_->size() - 1);
    while (pick.size() < BucketCapacity) {
      const Node& n = (*attackers_)[any(metrics::processRandom())];
      if (!(n == thisNode) && std::find(pick.begin(), pick.end(), n) == pick.end()) pick.push_back(n);
    }
    DiscoveryProtocol::sendNeighbours(to, pick);
  }

private:
  const std::vector<Node>* attackers_;
};

// Binds the node's listener and makes its discovery endpoint, both counting
// loopback addresses towards their subnet limits.
void countLoopback(const EthereumNodeRef& n) {
  n->settings.exemptLocalAddresses = false;
  bindNetwork(n, true, false);
  DiscoveryProtocol& d = *n->discovery;
  d.settings.subnetLimits.exemptLocal = false;
  d.kademlia = newKademliaProtocol(d.thisNode, d, d.settings);
}

struct SubnetAttack {
  double honestS = -1;      // until sessions with 3 of the 4 honest nodes; -1: not within the limit
  int mostAttackerSessions = 0;  // the node's own sessions with attacker endpoints, at most at once
  int honestReached = 0;
};

// A boot node, 4 honest discovery nodes and `attackers` endpoints in one /24
// that have bonded with the boot node, each with an RLPx listener that
// completes handshake and hello and then says nothing; then a node with the
// default settings (`limits`) or with the limits lifted starts its network
// Counts over `limitS` seconds, and 5 s beyond the honest sessions.
SubnetAttack ownDialsBesideOneSubnet(int attackers, bool limits, double limitS) {
  freshLoop();
  auto at = [](const std::string& ip) { return Address{horlo::parseIpAddress(ip), 0, 0}; };
  auto make = [](const Address& a) {
    EthereumNodeRef n = newEthereumNode({.keys = keys::newKeyPair(), .clientId = "bench", .address = a});
    addCapability(*n, BenchProtocol);
    return n;
  };
  std::vector<horlo::Future<void>> starts;
  auto honestNode = [&](const std::string& ip) {
    EthereumNodeRef n = make(at(ip));
    if (limits) countLoopback(n);
    return n;
  };
  EthereumNodeRef boot = honestNode("127.0.2.1");
  starts.push_back(connectToNetwork(boot, {}, true, true));
  const ENode bootNode = listeningAddress(*boot);
  std::vector<EthereumNodeRef> honest;
  for (int i = 0; i < 4; ++i) {
    honest.push_back(honestNode("127.0." + std::to_string(3 + i) + ".1"));
    starts.push_back(connectToNetwork(honest.back(), {bootNode}, true, true));
  }
  SubnetAttack out;
  if (!runWithin([&] { return boot->discovery->kademlia->nodeCount() >= 4; }, 10000)) return out;

  static auto* kept = new std::vector<EthereumNodeRef>();  // their listeners serve until the process ends
  auto* endpoints = new std::vector<Node>();
  std::vector<horlo::Rc<AttackerEndpoint>> discs;
  NodeSet attackerSet;
  for (int i = 0; i < attackers; ++i) {
    EthereumNodeRef a = make(at("127.0.1." + std::to_string(1 + i % 250)));
    startListening(a);
    horlo::Rc<AttackerEndpoint> d(new AttackerEndpoint(a->keys.seckey, a->address, endpoints));
    d->kademlia = newKademliaProtocol(d->thisNode, *d, d->settings);
    open(DiscoveryRef(d.get()), a->address.ip);
    a->address.udpPort = d->address.udpPort;
    a->discovery = DiscoveryRef(d.get());
    endpoints->push_back(d->thisNode);
    attackerSet.insert(d->thisNode);
    discs.push_back(d);
    kept->push_back(a);
  }
  std::vector<horlo::Future<bool>> bonds;
  for (auto& d : discs) bonds.push_back(bond(d->kademlia, newNode(bootNode)));
  runWithin([&] { return allFinished(bonds); }, 10000);

  EthereumNodeRef hub = honestNode("127.0.7.1");
  auto count = [&] {
    int ours = 0;
    for (const auto& [node, peer] : hub->peerPool->connectedNodes)
      if (!peer->incoming && attackerSet.contains(node)) ++ours;
    out.mostAttackerSessions = std::max(out.mostAttackerSessions, ours);
    out.honestReached = discoveredPeers(hub, honest);
    return out.honestReached;
  };
  const auto start = std::chrono::steady_clock::now();
  starts.push_back(connectToNetwork(hub, {bootNode}, true, true));
  if (runWithin([&] { return count() >= 3; }, limitS * 1000)) out.honestS = msSince(start) / 1000;
  runWithin([&] { return count() < 0; }, 5000);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double perSession = idleSessionBytes(1000);
  std::printf("idle sessions: %.0f bytes resident per session\n", perSession);
  std::fflush(stdout);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const bool enoughFiles = lim.rlim_cur >= 1024;
  // The baseline: the same two dials at a node without silent peers.
  const Lockout base = enoughFiles ? lockout(0) : Lockout{};
  const Lockout hostile = enoughFiles ? lockout(100) : Lockout{};
  std::printf("silent peers: %lld of 100 admitted; the incoming peer %s after %.1f ms (%.1f ms without them)\n",
              static_cast<long long>(hostile.silentAdmitted), hostile.incomingConnected ? "connected" : "was refused",
              hostile.incomingMs, base.incomingMs);
  std::printf("goal static_peer_connects_beside_silent_peers: %.1f ms (target <= 1000) %s [baseline %.1f ms]\n",
              hostile.staticMs, hostile.staticMs >= 0 && hostile.staticMs <= 1000 ? "ok" : "short", base.staticMs);
  // The set-up's own limit (helloTimeout) bounds a set-up that ends.
  std::printf("goal incoming_setup_ends_beside_silent_peers: %.1f ms (target <= 10000) %s [baseline %.1f ms]\n",
              hostile.incomingMs, hostile.incomingMs >= 0 && hostile.incomingMs <= 10000 ? "ok" : "short",
              base.incomingMs);

  // The baseline: the same network start without silent peers.
  const double ownBase = enoughFiles ? ownDialsBesideSilent(0, 20) : -1;
  const double ownSilent = enoughFiles ? ownDialsBesideSilent(26, 20) : -1;
  std::printf("own dials: sessions with 3 of 4 discovery nodes %.1f s after the network start beside 26 silent "
              "incoming peers, %.1f s without them (-1: not within 20 s)\n",
              ownSilent, ownBase);
  benchsupport::goal("own_dials_beside_26_silent_incoming", ownSilent >= 0 ? ownSilent : HUGE_VAL, "s", "<=", 10);

  const SubnetAttack unlimited = enoughFiles ? ownDialsBesideOneSubnet(128, false, 20) : SubnetAttack{};
  const SubnetAttack held = enoughFiles ? ownDialsBesideOneSubnet(128, true, 20) : SubnetAttack{};
  std::printf("own dials beside 128 attacker endpoints in one /24: 3 of 4 honest nodes after %.1f s, at most %d "
              "own sessions with attackers; without the limits %d of 4 honest nodes (%.1f s), at most %d own "
              "sessions with attackers (-1: not within 20 s)\n",
              held.honestS, held.mostAttackerSessions, unlimited.honestReached, unlimited.honestS,
              unlimited.mostAttackerSessions);
  benchsupport::goal("own_dials_beside_one_subnet_honest", held.honestS >= 0 ? held.honestS : HUGE_VAL, "s", "<=",
                     10);
  benchsupport::goal("own_dials_beside_one_subnet_attacker_sessions", enoughFiles ? held.mostAttackerSessions : HUGE_VAL,
                     "sessions", "<=", 2);

  const double setupNs = reporter.ns("BM_SessionSetup");
  const double cryptoNs = reporter.ns("BM_SetupCryptoOnly");
  if (setupNs > 0 && cryptoNs > 0) {
    const double ratio = cryptoNs / setupNs;
    std::printf("goal session_setup_vs_crypto: %.2f x (target >= 0.7) %s\n", ratio, ratio >= 0.7 ? "ok" : "short");
  } else {
    std::printf("goal session_setup_vs_crypto: not measured (target >= 0.7) short\n");
  }
  if (perSession > 0) {
    const double kib = perSession / 1024.0;
    std::printf("goal idle_session_memory: %.1f KiB (target <= 64) %s\n", kib, kib <= 64 ? "ok" : "short");
  } else {
    std::printf("goal idle_session_memory: not measured (target <= 64) short\n");
  }
  return 0;
}
