// Session benchmark: ping -> pong round trips over one RLPx session (framing,
// MACs, dispatch, the pong handler, the awaited pong), beside the runtime's
// bare TCP ping-pong of the same 64 bytes (one ping frame) in this binary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "ciphra/keccak.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "goal_report.hpp"
#include "pair_ratio.hpp"
#include "tcp_echo.hpp"

using namespace horlo;
using namespace eth::p2p;

namespace {

using benchsupport::kPingSize;  // the wire size of one ping frame

// Gives the loop at most 100 polls to run off its queued callbacks, drops what is still queued and
// installs a new dispatcher, so that leftovers of an earlier rig do not run inside the next one's
// trips.
void freshLoop() {
  auto d = getGlobalDispatcher();
  for (int i = 0; i < 100 && !d->callbacks.empty(); ++i) poll();
  while (!d->callbacks.empty()) d->callbacks.popFront();
  setGlobalDispatcher(newDispatcher());
}

TransportAddress loopback(uint16_t port) { return initTAddress(parseIpAddress("127.0.0.1"), port); }

// ---- bare TCP ----------------------------------------------------------------

using benchsupport::echoConnection;
using benchsupport::roundTrip;

// ---- one session -------------------------------------------------------------

ProtocolInfo BenchProtocol = nullptr;
using Bench = dsl::ProtocolDecl<BenchProtocol>;
struct noopObj {
  uint64_t v = 0;
  static constexpr auto fields = std::tuple{&noopObj::v};
  static constexpr std::string_view rlpTypeName = "noopObj";
};
Future<void> onNoop(PeerRef, noopObj) { co_return; }
using BenchMessages = Bench::Messages<dsl::Msg<0, "noop", noopObj, &onNoop>>;

// BenchProtocol doubles as the "already done" flag, because every Rig calls this while the
// protocol registry is shared by the whole process. The freeze comes last, after the protocol is
// registered.
void registerOnce() {
  if (BenchProtocol != nullptr) return;
  initRlpx();
  Bench::init("bench", 1);
  BenchMessages::registerAll();
  Bench::registerProtocol();
  freezeProtocolRegistry();
}

// Needs registerOnce first: it dereferences BenchProtocol and sizes protocolStates from the
// registry, one null state for each registered protocol.
EthereumNodeRef benchNode() {
  EthereumNodeRef n = makeRc<EthereumNode>();
  n->keys = eth::keys::newKeyPair();
  n->protocols = {BenchProtocol};
  n->capabilities = {asCapability(*BenchProtocol)};
  n->protocolStates.assign(gProtocols().size(), ProtocolStateRef());
  return n;
}

// Hands the accepted end of a session connection from the server callback to the Rig constructor;
// null means that nothing has been accepted yet.
Rc<StreamTransport> gAccepted;
// Only stores the transport, so there is nothing to wait for and the returned future is already
// complete.
Future<void> keep(Rc<StreamServer>, Rc<StreamTransport> t) {
  gAccepted = t;
  Future<void> f = newFuture<void>("bench.accept");
  f.complete();
  return f;
}

// Both connections at once: a bare TCP echo and one session.
struct Rig {
  Rc<StreamServer> echo, sessions;
  Rc<StreamTransport> tcp;
  PeerRef a, b;
  uint8_t buf[kPingSize] = {1};

  Rig() {
    freshLoop();
    registerOnce();
    echo = createStreamServer(loopback(0), echoConnection, {.flags = {ServerFlag::ReuseAddr}});
    start(echo);
    tcp = waitFor(connect(echo->local));
    sessions = createStreamServer(loopback(0), keep, {.flags = {ServerFlag::ReuseAddr}});
    start(sessions);
    gAccepted = nullptr;
    // The client's connect can finish before the server's accept callback has run, so the loop is
    // polled until keep has stored the other end.
    Rc<StreamTransport> ct = waitFor(connect(sessions->local));
    while (!gAccepted) poll();
    a = makeRc<Peer>();
    b = makeRc<Peer>();
    a->network = benchNode();
    b->network = benchNode();
    a->transport = ct;
    b->transport = gAccepted;
    gAccepted = nullptr;
    // No handshake runs here, so the MAC states are set by hand. They must mirror each other: what
    // a writes with its egress state, b checks with an ingress state seeded from the same text,
    // and the reverse.
    ConnectionSecret sa, sb;
    ciphra::KeccakContext m1, m2;
    ciphra::init(m1);
    ciphra::update(m1, std::string_view("a to b"));
    ciphra::init(m2);
    ciphra::update(m2, std::string_view("b to a"));
    sa.egressMac = sb.ingressMac = m1;
    sa.ingressMac = sb.egressMac = m2;
    initSecretState(sa, a->secretsState);
    initSecretState(sb, b->secretsState);
    for (const PeerRef& p : {a, b}) {
      initPeerState(*p, {asCapability(*BenchProtocol)});
      startDispatchLoop(p);
      p->connectionState = ConnectionState::Connected;
    }
    // One trip of each kind before any timing, so that first-use costs fall into the construction.
    tcpTrip();
    sessionTrip();
  }
  ~Rig() {
    waitFor(disconnect(a, DisconnectionReason::ClientQuitting));
    waitFor(disconnect(b, DisconnectionReason::ClientQuitting));
    waitFor(closeWait(tcp));
  }
  void tcpTrip() { waitFor(roundTrip(tcp, buf)); }
  // ping out, the peer's pong handled and awaited here.
  void sessionTrip() {
    // The wait for the pong is set up before the ping leaves, so the answer cannot arrive
    // unobserved. 0x02 is the devp2p ping id and 0xC0 an empty RLP list. Both peers live on this
    // one loop, so polling it drives the two sides in turn.
    Future<pongObj> answer = dsl::nextMsg(*a, dsl::devP2PPongMsg());
    Future<void> sent = sendMsg(a, toolbin::Bytes{0x02, 0xC0});
    while (!answer.finished()) poll();
    (void)sent;
  }
};

void BM_PingPong_Tcp(benchmark::State& state) {
  Rig rig;
  // Read after the rig is built, so set-up turns are left out: 4000 further turns over 1000 trips
  // report 4 turns/trip.
  const uint64_t turns0 = getGlobalDispatcher()->turns;
  for (auto _ : state) rig.tcpTrip();
  state.counters["turns/trip"] = double(getGlobalDispatcher()->turns - turns0) / double(state.iterations());
}

void BM_PingPong_Session(benchmark::State& state) {
  Rig rig;
  const uint64_t turns0 = getGlobalDispatcher()->turns;
  for (auto _ : state) rig.sessionTrip();
  state.counters["turns/trip"] = double(getGlobalDispatcher()->turns - turns0) / double(state.iterations());
}

// The goal's ratio: short slices of session trips and of bare TCP trips in
// alternation, so load from outside the benchmark falls on both alike.
benchsupport::PairRatio sessionAgainstTcp() {
  // Both sides share one rig and one dispatcher, so the slices differ only in the trip they make.
  Rig rig;
  return benchsupport::pairRatio(
      [&](int64_t trips) {
        for (int64_t i = 0; i < trips; ++i) rig.sessionTrip();
      },
      [&](int64_t trips) {
        for (int64_t i = 0; i < trips; ++i) rig.tcpTrip();
      });
}

BENCHMARK(BM_PingPong_Tcp)->MinTime(0.5);
BENCHMARK(BM_PingPong_Session)->MinTime(0.5);

using GoalReporter = benchsupport::SecondsReporter;
using benchsupport::goal;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The registered benchmark keeps a pointer to this object, so it has to outlive the run. Session
  // speed is divided by TCP speed: 25 us against 20 us per trip gives 0.8, which meets the target
  // of 0.6.
  benchsupport::PairGoals pairGoals;
  pairGoals.add("session_pingpong_vs_tcp", 0.6, sessionAgainstTcp);
  GoalReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = [&](const char* n) { return rep.of(n); };
  const double tcp = t("BM_PingPong_Tcp"), session = t("BM_PingPong_Session");
  std::printf("round trips per second: %.0f over one session, %.0f over bare TCP\n",
              session > 0 ? 1.0 / session : 0.0, tcp > 0 ? 1.0 / tcp : 0.0);
  pairGoals.print();
  return 0;
}
