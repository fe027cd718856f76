// Ruvo benchmarks over real RLPx sessions on loopback:
//  - relay cost: CPU time per 1 KiB envelope a middle node receives from one
//    peer and relays to another (three nodes in a line), measured as the
//    line's CPU time less that of two nodes joined directly (the baseline),
//    and set against the hash floor: the Keccak work one relayed envelope
//    cannot do without (absorbing it into the receive-side and the send-side
//    frame MAC, and its proof-of-work digest), timed on its own. Short slices
//    of the line, the direct link and the floor alternate, so that a busy
//    machine's slow phases hit all three alike; the figures are medians of
//    the slices' values;
//  - propagation: postMessage on the first node until the third node's
//    filter holds the message, median over 100 posts, in relay periods;
//  - event-loop stall: the longest gap between two loop turns while a post
//    seals for 1 s, beside the same second without a post.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "ciphra/keccak.hpp"
#include "eth/keys.hpp"
#include "eth/p2p/p2p_backends_helpers.hpp"
#include "eth/p2p/peer_pool.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "scrivel/scrivel.hpp"

using namespace eth::p2p;
using horlo::Future;
using horlo::Rc;

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One loop turn that waits at most 5 ms for something to happen.
void turn() {
  static auto noop = [](void*, void*) {};
  auto d = horlo::getGlobalDispatcher();
  if (!d->callbacks.empty()) {
    horlo::poll();
    return;
  }
  const horlo::Moment guard = horlo::fromNow(horlo::milliseconds(5));
  horlo::addTimer(guard, horlo::CallbackProc{+noop}, nullptr);
  horlo::poll();
  horlo::removeTimer(guard, horlo::CallbackProc{+noop}, nullptr);
}

bool runUntil(const std::function<bool()>& pred, double seconds = 10) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > end) return false;
    turn();
  }
  return true;
}

// A 1 ms heartbeat keeps the loop turning, so idle time shows as turns.
Future<void> heartbeat(bool* stop) {
  while (!*stop) {
    Future<void> t = horlo::sleepAsync(horlo::milliseconds(1));
    co_await t;
  }
}

EthereumNodeRef makeNode(horlo::Duration relayInterval) {
  freezeProtocolRegistry();
  EthereumNodeRef node = horlo::makeRc<EthereumNode>();
  node->networkId = 1;
  node->clientId = "bench/1.0";
  node->keys = eth::keys::newKeyPair();
  node->address.ip = horlo::parseIpAddress("127.0.0.1");
  node->protocolStates.assign(gProtocols().size(), ProtocolStateRef());
  node->peerPool = horlo::makeRc<PeerPool>();
  node->peerPool->network = node.get();
  node->peerPool->keyPair = node->keys;
  node->peerPool->networkId = 1;
  node->peerPool->minPeers = 10;
  node->protocols.push_back(RuvoProtocol);
  node->capabilities.push_back(asCapability(*RuvoProtocol));
  node->protocolStates[static_cast<size_t>(RuvoProtocol->index)] = RuvoProtocol->networkStateInitializer(*node);
  RuvoNetwork& net = *getNetworkState<RuvoNetwork>(*node);
  net.config.powRequirement = 0;
  net.settings.relayInterval = relayInterval;
  net.settings.pruneInterval = horlo::seconds(3600);
  return node;
}

RuvoNetwork& netOf(const EthereumNodeRef& n) { return *getNetworkState<RuvoNetwork>(*n); }

// The listening side of one link.
EthereumNodeRef gAcceptor;
std::vector<Future<PeerRef>> gAccepts;
Future<void> acceptOne(Rc<horlo::StreamServer>, Rc<horlo::StreamTransport> t) {
  gAccepts.push_back(rlpxAccept(gAcceptor, t));
  Future<void> done = horlo::newFuture<void>("bench.accept");
  done.complete();
  return done;
}

struct Link {
  PeerRef dialer, acceptor;
  Rc<horlo::StreamServer> server;
};

// from dials to; both sessions end up in their nodes' pools.
Link connect(const EthereumNodeRef& from, const EthereumNodeRef& to) {
  Link link;
  gAcceptor = to;
  gAccepts.clear();
  link.server = horlo::createStreamServer(horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0), acceptOne,
                                          {.flags = {horlo::ServerFlag::ReuseAddr, horlo::ServerFlag::TcpNoDelay}});
  horlo::start(link.server);
  Address addr;
  addr.ip = horlo::parseIpAddress("127.0.0.1");
  addr.tcpPort = addr.udpPort = link.server->local.port;
  Future<PeerRef> dial = rlpxConnect(from, newNode(to->keys.pubkey, addr));
  if (!runUntil([&] { return dial.finished() && !gAccepts.empty() && gAccepts[0].finished(); })) std::abort();
  link.dialer = dial.read();
  link.acceptor = gAccepts[0].read();
  if (!link.dialer || !link.acceptor) std::abort();
  Future<bool> ours = admitSession(from->peerPool, link.dialer, SessionSide::Ours);
  Future<bool> theirs = admitSession(to->peerPool, link.acceptor, SessionSide::Incoming);
  if (!runUntil([&] { return ours.finished() && theirs.finished(); })) std::abort();
  if (!ours.completed() || !theirs.completed() || !ours.read() || !theirs.read()) std::abort();
  if (!runUntil([&] {
        return getState<RuvoPeer>(*link.dialer)->initialized && getState<RuvoPeer>(*link.acceptor)->initialized;
      }))
    std::abort();
  return link;
}

void drop(Link& l) {
  for (PeerRef* p : {&l.dialer, &l.acceptor}) {
    Future<void> d = disconnect(*p, DisconnectionReason::ClientQuitting);
    runUntil([&] { return d.finished(); });
  }
  for (int i = 0; i < 20; ++i) turn();
}

Message envelope1k(uint32_t n) {
  Envelope e;
  e.ttl = 600;
  e.expiry = static_cast<uint32_t>(whisper_types::epochTime()) + e.ttl;
  e.topic = {1, 2, 3, 4};
  e.data.assign(1024, static_cast<uint8_t>(n));
  for (int i = 0; i < 4; ++i) e.data[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return whisper_types::initMessage(e, true);
}

void clearQueue(const EthereumNodeRef& n) {
  Queue& q = *netOf(n).queue;
  q.items.clear();
  q.itemHashes.clear();
}

// Pushes `msgs` from the first node of `line` to its last, in batches that
// fit the queues; answers the process CPU seconds it took.
// The last node's queue, emptied after each batch, counts the arrivals.
double flow(const std::vector<EthereumNodeRef>& line, const std::vector<Message>& msgs) {
  constexpr std::size_t batch = 128;
  const Queue& arrivals = *netOf(line.back()).queue;
  const double start = cpuSeconds();
  for (std::size_t done = 0; done < msgs.size(); done += batch) {
    const std::size_t n = std::min(batch, msgs.size() - done);
    for (std::size_t i = 0; i < n; ++i) queueMessage(*line.front(), msgs[done + i]);
    if (!runUntil([&] { return arrivals.items.size() >= n; })) std::abort();
    // What the node loop does every second: the peers' received sets keep
    // only what is still queued.
    for (const auto& node : line) {
      clearQueue(node);
      ruvo::pruneReceived(*node);
    }
  }
  return cpuSeconds() - start;
}

std::vector<Message> freshMessages(uint32_t& serial, std::size_t n) {
  std::vector<Message> msgs;
  msgs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) msgs.push_back(envelope1k(serial++));
  return msgs;
}

// The Keccak work one relayed envelope needs: its encoded form absorbed by
// the receive-side and by the send-side frame MAC (two running contexts, as
// a session keeps them), and one proof-of-work digest (short form and nonce,
// built beforehand). A frame's own MAC steps are shared by the envelopes it
// carries and left out.
struct HashFloor {
  toolbin::Bytes encoded;
  toolbin::Bytes powInput;
  ciphra::KeccakContext in{}, out{};

  explicit HashFloor(const Envelope& env)
      : encoded(whisper_types::toRlp(env)), powInput(whisper_types::toShortRlp(env)) {
    for (int i = 7; i >= 0; --i) powInput.push_back(static_cast<uint8_t>(env.nonce >> (8 * i)));
    ciphra::init(in);
    ciphra::init(out);
  }
  // CPU seconds of the work of `n` envelopes.
  double slice(std::size_t n) {
    const double start = cpuSeconds();
    for (std::size_t i = 0; i < n; ++i) {
      ciphra::update(in, encoded.data(), encoded.size());
      ciphra::update(out, encoded.data(), encoded.size());
      ciphra::KeccakContext pow;
      ciphra::init(pow);
      ciphra::update(pow, powInput.data(), powInput.size());
      benchmark::DoNotOptimize(ciphra::finish(pow));
      benchmark::ClobberMemory();
    }
    return cpuSeconds() - start;
  }
};

// A median with the range of the middle half of the values.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v[n / 4], v[(3 * n - 1) / 4]};
}

constexpr int kRelayPairs = 300;
constexpr std::size_t kSliceEnvelopes = 128;
Spread gRelayUs, gDirectUs, gFloorRatio, gFloorUs;

void BM_RelayCost(benchmark::State& state) {
  const horlo::Duration fastRelay = horlo::milliseconds(1);
  uint32_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = makeNode(fastRelay), b = makeNode(fastRelay), c = makeNode(fastRelay);
    Link ab = connect(a, b), bc = connect(b, c);
    auto x = makeNode(fastRelay), y = makeNode(fastRelay);
    Link xy = connect(x, y);
    HashFloor floor(envelope1k(0).env);
    state.ResumeTiming();
    std::vector<double> relayUs, directUs, floorUs, ratios;
    for (int pair = 0; pair < kRelayPairs; ++pair) {
      const std::vector<Message> lineMsgs = freshMessages(serial, kSliceEnvelopes);
      const std::vector<Message> directMsgs = freshMessages(serial, kSliceEnvelopes);
      double line = 0, direct = 0;
      // Either side goes first in turn.
      if (pair % 2 == 0) {
        line = flow({a, b, c}, lineMsgs);
        direct = flow({x, y}, directMsgs);
      } else {
        direct = flow({x, y}, directMsgs);
        line = flow({a, b, c}, lineMsgs);
      }
      const double hashes = floor.slice(kSliceEnvelopes);
      const double relay = (line - direct) / kSliceEnvelopes;
      relayUs.push_back(relay * 1e6);
      directUs.push_back(direct / kSliceEnvelopes * 1e6);
      floorUs.push_back(hashes / kSliceEnvelopes * 1e6);
      // A slice whose relay cost drowned in noise counts as far above the goal.
      ratios.push_back(relay > 0 ? hashes / kSliceEnvelopes / relay : HUGE_VAL);
    }
    gRelayUs = spreadOf(relayUs);
    gDirectUs = spreadOf(directUs);
    gFloorUs = spreadOf(floorUs);
    gFloorRatio = spreadOf(ratios);
    state.counters["relay_us_per_envelope"] = gRelayUs.median;
    state.counters["direct_link_us_per_envelope"] = gDirectUs.median;
    state.counters["hash_floor_us_per_envelope"] = gFloorUs.median;
    state.PauseTiming();
    drop(ab);
    drop(bc);
    drop(xy);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RelayCost)->Iterations(1)->Unit(benchmark::kMillisecond);

double gPropagationPeriods = 0, gRelayPeriodMs = 0;

void BM_Propagation(benchmark::State& state) {
  const horlo::Duration period = horlo::milliseconds(30);
  gRelayPeriodMs = 30;
  for (auto _ : state) {
    std::vector<double> ms;
    // Ten lines of ten posts: each line's middle node starts its relay loop
    // at its own phase against the first node's, so that over all posts the
    // two passes a message waits for are independent.
    for (int line = 0; line < 10; ++line) {
      auto a = makeNode(period), b = makeNode(period), c = makeNode(period);
      Link ab = connect(a, b);
      const auto offset = horlo::sleepAsync(horlo::milliseconds(1 + (line * 17) % 29));
      runUntil([&] { return offset.finished(); });
      Link bc = connect(b, c);
      Filter all;
      const std::string id = subscribeFilter(*c, all);
      for (int i = 0; i < 10; ++i) {
        PostOptions post;
        post.ttl = 60;
        post.topic = {1, 2, 3, 4};
        post.payload = {static_cast<uint8_t>(line), static_cast<uint8_t>(i)};
        post.powTime = 1;
        post.powTarget = 1e-12;  // reached by the first nonce
        const auto t0 = Clock::now();
        Future<bool> posted = postMessage(a, post);
        std::size_t got = 0;
        if (!runUntil([&] {
              got += getFilterMessages(*c, id).size();
              return got > 0;
            }))
          std::abort();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!runUntil([&] { return posted.finished(); })) std::abort();
        // Posts come at any phase of the first node's relay loop.
        const auto pause = horlo::sleepAsync(horlo::milliseconds(1 + (i * 7 + line) % 29));
        runUntil([&] { return pause.finished(); });
      }
      drop(ab);
      drop(bc);
    }
    std::nth_element(ms.begin(), ms.begin() + 50, ms.end());
    gPropagationPeriods = ms[50] / gRelayPeriodMs;
    state.counters["median_ms"] = ms[50];
    state.counters["relay_period_ms"] = gRelayPeriodMs;
  }
}
BENCHMARK(BM_Propagation)->Iterations(1)->Unit(benchmark::kMillisecond);

// The longest gap between two loop turns over `seconds`, while `during`
// (started first) runs.
double longestGapMs(double seconds, const std::function<void()>& during) {
  bool stop = false;
  Future<void> beat = heartbeat(&stop);
  during();
  double worst = 0;
  auto last = Clock::now();
  const auto end = last + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    turn();
    const auto now = Clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  stop = true;
  runUntil([&] { return beat.finished(); });
  return worst;
}

double gStallMs = 0, gIdleGapMs = 0;

void BM_PostStall(benchmark::State& state) {
  for (auto _ : state) {
    auto a = makeNode(horlo::milliseconds(300));
    gIdleGapMs = longestGapMs(1.0, [] {});
    Future<bool> posted;
    gStallMs = longestGapMs(1.2, [&] {
      PostOptions post;
      post.ttl = 60;
      post.topic = {1, 2, 3, 4};
      post.payload = {1};
      post.powTime = 1;  // target 0: mines the whole second
      posted = postMessage(a, post);
    });
    if (!runUntil([&] { return posted.finished(); }) || !posted.read()) std::abort();
    state.counters["longest_gap_ms"] = gStallMs;
    state.counters["idle_longest_gap_ms"] = gIdleGapMs;
  }
}
BENCHMARK(BM_PostStall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Log lines would dominate what is measured.
  scrivel::setLogLevel(scrivel::LogLevel::ERROR);
  initRlpx();
  initRuvo();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("info relay_cost_per_envelope: %.2f us (median of %d slice pairs of %zu envelopes, middle half "
              "%.2f-%.2f); direct link %.2f us, hash floor %.2f us\n",
              gRelayUs.median, kRelayPairs, kSliceEnvelopes, gRelayUs.low, gRelayUs.high, gDirectUs.median,
              gFloorUs.median);
  std::printf("goal relay_vs_hash_floor: %.2f x, median of %d pair ratios, middle half %.2f-%.2f (target >= 0.6) %s\n",
              gFloorRatio.median, kRelayPairs, gFloorRatio.low, gFloorRatio.high,
              gFloorRatio.median >= 0.6 ? "ok" : "short");
  std::printf("goal propagation_median: %.2f relay periods of %.0f ms (target <= 1.1) %s\n", gPropagationPeriods,
              gRelayPeriodMs, gPropagationPeriods <= 1.1 ? "ok" : "short");
  std::printf("goal post_loop_stall: %.2f ms (target <= 20) %s\n", gStallMs, gStallMs <= 20 ? "ok" : "short");
  return 0;
}
