// Ruvo benchmarks over real RLPx sessions on loopback:
//  - relay cost: CPU time per 1 KiB envelope a middle node receives from one
//    peer and relays to another (three nodes in a line), measured as the
//    line's CPU time less that of two nodes joined directly (the baseline);
//  - propagation: postMessage on the first node until the third node's
//    filter holds the message, median over 100 posts, in relay periods;
//  - event-loop stall: the longest gap between two loop turns while a post
//    seals for 1 s, beside the same second without a post.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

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

// Pushes `total` envelopes from the first node of `line` to its last, in
// batches that fit the queues; answers the process CPU seconds it took.
double flow(const std::vector<EthereumNodeRef>& line, const PeerRef& lastFromPrev, uint32_t& serial, int total) {
  constexpr int batch = 128;
  RuvoPeer& arrivals = *getState<RuvoPeer>(*lastFromPrev);
  std::vector<Message> msgs;
  msgs.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) msgs.push_back(envelope1k(serial++));
  const double start = cpuSeconds();
  for (int done = 0; done < total; done += batch) {
    const std::size_t before = arrivals.received.size();
    const int n = std::min(batch, total - done);
    for (int i = 0; i < n; ++i) queueMessage(*line.front(), msgs[static_cast<size_t>(done + i)]);
    if (!runUntil([&] { return arrivals.received.size() >= before + static_cast<size_t>(n); })) std::abort();
    for (const auto& node : line) clearQueue(node);
  }
  return cpuSeconds() - start;
}

double gRelayUs = 0, gBaselineUs = 0;

void BM_RelayCost(benchmark::State& state) {
  const horlo::Duration fastRelay = horlo::milliseconds(1);
  uint32_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = makeNode(fastRelay), b = makeNode(fastRelay), c = makeNode(fastRelay);
    Link ab = connect(a, b), bc = connect(b, c);
    auto x = makeNode(fastRelay), y = makeNode(fastRelay);
    Link xy = connect(x, y);
    state.ResumeTiming();
    constexpr int total = 4096;
    const double line = flow({a, b, c}, bc.acceptor, serial, total);
    const double direct = flow({x, y}, xy.acceptor, serial, total);
    gRelayUs = (line - direct) / total * 1e6;
    gBaselineUs = direct / total * 1e6;
    state.counters["relay_us_per_envelope"] = gRelayUs;
    state.counters["direct_link_us_per_envelope"] = gBaselineUs;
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
  std::printf("goal relay_cost_per_envelope: %.2f us (target <= 15) %s\n", gRelayUs, gRelayUs <= 15 ? "ok" : "short");
  std::printf("goal propagation_median: %.2f relay periods of %.0f ms (target <= 1.1) %s\n", gPropagationPeriods,
              gRelayPeriodMs, gPropagationPeriods <= 1.1 ? "ok" : "short");
  std::printf("goal post_loop_stall: %.2f ms (target <= 20) %s\n", gStallMs, gStallMs <= 20 ? "ok" : "short");
  return 0;
}
