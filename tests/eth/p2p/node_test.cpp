// Node objects and the peer pool over real loopback sessions: dialling and
// accepting, duplicates and useless peers, the pool's passes over a fake
// discovery, the incoming set-up cap and session churn.
#include "eth/p2p.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/utils.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/rlp.hpp"
#include "metrics/metrics.hpp"
#include "scrivel/topics_registry.hpp"
#include "toolbin/byteutils.hpp"
#include "eth/p2p/kademlia_test_access.hpp"
#include "support/held_port.hpp"
#include "support/loop_fixture.hpp"
#include "support/peer_pair.hpp"

namespace {

using namespace eth::p2p;
namespace keys = eth::keys;
using horlo::Future;
using horlo::Rc;

const horlo::IpAddress Loopback = horlo::parseIpAddress("127.0.0.1");

// A sub-protocol with a node-wide state and no messages: enough for two
// nodes to share a capability.
struct DumNetwork : ProtocolState {
  int64_t created = 0;
  void initProtocolState(EthereumNode&) { ++created; }
};
ProtocolInfo DumProtocol = nullptr;
ProtocolInfo DumbProtocol = nullptr;  // equal to "dum" under cmp
ProtocolInfo OthProtocol = nullptr;   // shared with nobody
using Dum = dsl::ProtocolDecl<DumProtocol, void, DumNetwork>;
using Dumb = dsl::ProtocolDecl<DumbProtocol>;
using Oth = dsl::ProtocolDecl<OthProtocol>;

class Registry : public ::testing::Environment {
public:
  void SetUp() override {
    scrivel::setLogLevel(scrivel::LogLevel::FATAL);
    metrics::initMetrics();
    eth::initCommonUtils();
    initRlpx();
    Dum::init("dum", 1);
    Dum::registerProtocol();
    Dumb::init("dumb", 1);
    Dumb::registerProtocol();
    Oth::init("oth", 1);
    Oth::registerProtocol();
  }
};
const auto* const registryEnv = ::testing::AddGlobalTestEnvironment(new Registry);

// Discovery traffic of the pool's passes, counted instead of sent.
struct FakeWire : DiscoveryWire {
  int findNodes = 0;
  toolbin::Bytes sendPing(const Node&) override { return toolbin::Bytes(32, 0); }
  void sendPong(const Node&, const ciphra::MDigest&) override {}
  void sendFindNode(const Node&, const NodeId&) override { ++findNodes; }
  void sendNeighbours(const Node&, const std::vector<Node>&) override {}
};

// A loopback TCP port with no listener: a socket bound to port 0 that never
// listens holds it, so dials to it are refused at once and nobody else gets
// it. The sockets stay open for the rest of the run.
uint16_t deadTcpPort() {
  static std::vector<std::unique_ptr<testsupport::HeldPort>> held;
  return held.emplace_back(std::make_unique<testsupport::HeldPort>(SOCK_STREAM))->port;
}

Node deadNode(const char* ip = "127.0.0.1") {
  const uint16_t port = deadTcpPort();
  return newNode(keys::newKeyPair().pubkey, Address{horlo::parseIpAddress(ip), port, port});
}

// Admission of a session that needs no disconnect: it completes at once.
bool admitNow(const PeerPoolRef& pool, const PeerRef& peer) {
  Future<bool> admitted = admitSession(pool, peer, SessionSide::Ours);
  EXPECT_TRUE(admitted.completed());
  return admitted.completed() && admitted.read();
}

P2pSettings testSettings() {
  P2pSettings s;
  s.helloTimeout = horlo::seconds(3);
  s.closeDelay = horlo::milliseconds(20);
  s.statusTimeout = horlo::milliseconds(200);
  s.poolPause = horlo::milliseconds(10);
  s.peerWaitInterval = horlo::milliseconds(10);
  s.staticRedialDelay = horlo::milliseconds(10);
  s.staticRedialMaxDelay = horlo::milliseconds(80);
  return s;
}

// Log lines written at `level` and above while it lives, without colours.
class Captured {
public:
  explicit Captured(scrivel::LogLevel level) {
    scrivel::setLogLevel(level);
    ::testing::internal::CaptureStdout();
  }
  ~Captured() { take(); }
  std::string take() {
    if (done) return text;
    done = true;
    text = p2ptest::LogCapture::plain(::testing::internal::GetCapturedStdout());
    scrivel::setLogLevel(scrivel::LogLevel::FATAL);
    return text;
  }

private:
  bool done = false;
  std::string text;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NodeTest : public horlo::testing::LoopFixture {
protected:
  void TearDown() override {
    // Static nodes are dialled again whenever they go: forget them first, and
    // let a redial already waiting see that they are gone.
    bool hadStatic = false;
    for (auto& n : nodes) {
      hadStatic = hadStatic || !n->peerPool->staticNodes.empty();
      n->peerPool->staticNodes.clear();
    }
    if (hadStatic) {
      const horlo::Moment until = horlo::fromNow(horlo::milliseconds(150));
      runUntil([&] { return horlo::now() > until; }, 5000);
    }
    // Ends what a test left open, so the next test starts without sessions.
    for (auto& n : nodes) {
      std::vector<PeerRef> peers;
      for (auto& [node, peer] : n->peerPool->connectedNodes) peers.push_back(peer);
      for (auto& p : peers) (void)disconnect(p, DisconnectionReason::ClientQuitting);
    }
    // Until every session is gone and every transport closed (delayed closes
    // included): a task still waiting when its loop goes would never end.
    runUntil(
        [&] {
          for (auto& n : nodes)
            if (!n->peerPool->connectedNodes.empty() || !n->peerPool->connectingNodes.empty()) return false;
          return !horlo::leakStreamTransport();
        },
        5000);
    nodes.clear();
    ::unsetenv("ETH_DEBUG_ENODE");
    horlo::setEpochTimeSource(nullptr);
    LoopFixture::TearDown();
  }

  EthereumNodeRef makeNode(std::vector<ProtocolInfo> protocols, P2pSettings s = testSettings(),
                           keys::KeyPair k = keys::newKeyPair()) {
    EthereumNodeRef n = newEthereumNode(
        {.keys = k, .clientId = "node-test", .address = Address{Loopback, 0, 0}, .minPeers = 10, .settings = s});
    for (ProtocolInfo p : protocols) addCapability(*n, p);
    nodes.push_back(n);
    return n;
  }
  EthereumNodeRef listeningNode(std::vector<ProtocolInfo> protocols, P2pSettings s = testSettings()) {
    EthereumNodeRef n = makeNode(std::move(protocols), s);
    startListening(n);
    return n;
  }
  static Node nodeOf(const EthereumNodeRef& n) { return newNode(listeningAddress(*n)); }
  static size_t live(const EthereumNodeRef& n) { return n->peerPool->connectedNodes.size(); }

  bool dial(const EthereumNodeRef& from, const EthereumNodeRef& to) {
    Future<void> f = connectToNode(from->peerPool, nodeOf(to));
    return runUntil([&] { return f.finished(); }, 5000) && f.completed();
  }

  // The node's forever loops (pool passes, discovery lookups) live as long
  // as their event loop: a test that starts them keeps its loop for good.
  static void keepLoopAlive() {
    static std::vector<horlo::PDispatcher>* kept = new std::vector<horlo::PDispatcher>();
    kept->push_back(horlo::getGlobalDispatcher());
  }

  // A dialler played by hand: the handshake with `to`, then the first frame
  // body `to` sends (message id included); nothing when none comes.
  std::optional<toolbin::Bytes> firstBodyAfterHandshake(const EthereumNodeRef& to) {
    Future<Rc<horlo::StreamTransport>> c = horlo::connect(horlo::initTAddress(Loopback, to->address.tcpPort));
    if (!runUntil([&] { return c.finished(); }, 1000) || !c.completed()) return std::nullopt;
    const Rc<horlo::StreamTransport> t = c.read();
    Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8}, HandshakeVersion);
    h.host = keys::newKeyPair();
    toolbin::Bytes auth(MaxAuthMessageLength);
    size_t len = 0;
    EXPECT_EQ(authMessageEIP8(h, to->keys.pubkey, auth, len), AuthStatus::Success);
    auth.resize(len);
    Future<int64_t> w = horlo::write(t, auth);
    toolbin::Bytes ack(2);
    Future<void> r1 = horlo::readExactly(t, ack.data(), 2);
    if (!runUntil([&] { return r1.finished(); }, 1000) || !r1.completed()) return std::nullopt;
    const size_t rest = size_t(ack[0]) << 8 | ack[1];
    ack.resize(2 + rest);
    Future<void> r2 = horlo::readExactly(t, ack.data() + 2, int64_t(rest));
    if (!runUntil([&] { return r2.finished(); }, 1000) || !r2.completed()) return std::nullopt;
    EXPECT_EQ(decodeAckMessage(h, ack), AuthStatus::Success);
    ConnectionSecret secret;
    EXPECT_EQ(getSecrets(h, auth, ack, secret), AuthStatus::Success);
    PeerRef me = horlo::makeRc<Peer>();
    me->transport = t;
    initSecretState(secret, me->secretsState);
    Future<ReceivedMsg> m = recvMsg(me);
    const bool got = runUntil([&] { return m.finished(); }, 2000) && m.completed();
    std::optional<toolbin::Bytes> body;
    if (got) body = m.read().data.bytes.toSeq();
    if (!horlo::closed(t)) horlo::close(t);
    return body;
  }

  // Runs the loop for `ms` milliseconds of real time.
  static void runFor(int ms) {
    const horlo::Moment until = horlo::fromNow(horlo::milliseconds(ms));
    runUntil([&] { return horlo::now() > until; }, 100000);
  }

  std::vector<EthereumNodeRef> nodes;
};

// ---- dialling and accepting --------------------------------------------------

TEST_F(NodeTest, TwoNodesDialAcceptAndEndTheirSession) {
  const double gauge = eth::connectedPeersValue();
  EthereumNodeRef a = listeningNode({DumProtocol});
  EthereumNodeRef b = makeNode({DumProtocol});
  ASSERT_TRUE(dial(b, a));
  ASSERT_TRUE(runUntil([&] { return live(a) == 1; }, 5000));
  ASSERT_EQ(live(b), 1u);

  PeerRef atB = b->peerPool->connectedNodes.begin()->second;
  PeerRef atA = a->peerPool->connectedNodes.begin()->second;
  EXPECT_EQ(atB->remote, nodeOf(a));
  EXPECT_EQ(atA->remote->node.pubkey.data, b->keys.pubkey.data);
  EXPECT_EQ(atB->connectionState, ConnectionState::Connected);
  EXPECT_TRUE(a->peerPool->connectingNodes.empty());
  EXPECT_TRUE(b->peerPool->connectingNodes.empty());
  EXPECT_EQ(eth::connectedPeersValue(), gauge + 2);

  (void)disconnect(atB, DisconnectionReason::DisconnectRequested, true);
  ASSERT_TRUE(runUntil([&] { return live(a) == 0 && live(b) == 0; }, 5000));
  EXPECT_EQ(eth::connectedPeersValue(), gauge);
}

TEST_F(NodeTest, TheDialledNodeIsAlwaysConnectingOrConnectedNeverBoth) {
  EthereumNodeRef a = listeningNode({DumProtocol});
  EthereumNodeRef b = makeNode({DumProtocol});
  const Node target = nodeOf(a);
  Future<void> f = connectToNode(b->peerPool, target);
  // Checked after every loop turn: the hand-over from connecting to connected
  // leaves no turn in which an accept of the same node would find neither.
  int turns = 0;
  while (!f.finished() && turns++ < 5000) {
    const bool connecting = b->peerPool->connectingNodes.contains(target);
    const bool connected = b->peerPool->connectedNodes.contains(target);
    ASSERT_NE(connecting, connected) << "after turn " << turns;
    turn();
  }
  ASSERT_TRUE(f.completed());
  EXPECT_TRUE(b->peerPool->connectedNodes.contains(target));
  EXPECT_FALSE(b->peerPool->connectingNodes.contains(target));
}

TEST_F(NodeTest, APeerThatLeavesDuringTheOtherSidesSetUpNeverEntersItsPool) {
  for (int i = 0; i < 5; ++i) {
    EthereumNodeRef a = listeningNode({DumProtocol});
    EthereumNodeRef b = makeNode({DumProtocol});
    // b is done once a's hello is in; a may still wait for b's. b leaves at once.
    ASSERT_TRUE(dial(b, a));
    (void)disconnect(b->peerPool->connectedNodes.begin()->second, DisconnectionReason::ClientQuitting);
    ASSERT_TRUE(runUntil([&] { return live(a) == 0 && a->peerPool->connectingNodes.empty(); }, 500))
        << "a kept a dead session";
  }
}

TEST_F(NodeTest, DuplicateDialsAndAcceptsMakeOneSession) {
  EthereumNodeRef a = listeningNode({DumProtocol});
  EthereumNodeRef b = makeNode({DumProtocol});
  const Node target = nodeOf(a);

  // Twice in one list, and once more while the first dial is under way.
  Future<void> both = connectToNodes(b->peerPool, {target, target});
  EXPECT_TRUE(both.completed());
  EXPECT_EQ(b->peerPool->connectingNodes.size(), 1u);
  Future<PeerRef> whileDialling = connect(b->peerPool, target);
  ASSERT_TRUE(whileDialling.completed());
  EXPECT_FALSE(whileDialling.read());
  ASSERT_TRUE(runUntil([&] { return live(a) == 1 && live(b) == 1; }, 5000));
  PeerRef first = a->peerPool->connectedNodes.begin()->second;

  // Connected already: nothing is dialled.
  Future<PeerRef> again = connect(b->peerPool, target);
  ASSERT_TRUE(again.completed());
  EXPECT_FALSE(again.read());
  EXPECT_TRUE(b->peerPool->connectingNodes.empty());

  // Another process with b's key: a refuses it and keeps the first session.
  EthereumNodeRef twin = makeNode({DumProtocol}, testSettings(), b->keys);
  EXPECT_TRUE(dial(twin, a));
  // a answers hello before it finds the duplicate, then closes: the twin's
  // session ends on its own.
  EXPECT_TRUE(runUntil([&] { return live(twin) == 0; }, 5000));
  ASSERT_EQ(live(a), 1u);
  EXPECT_EQ(a->peerPool->connectedNodes.begin()->second, first);
  EXPECT_TRUE(a->peerPool->connectingNodes.empty());

  // The other way round: a dials b's node while that session is live.
  Future<PeerRef> back = connect(a->peerPool, first->remote);
  ASSERT_TRUE(back.completed());
  EXPECT_FALSE(back.read());
}

TEST_F(NodeTest, PeersWithoutASharedCapabilityStayOutOfBothPools) {
  const double gauge = eth::connectedPeersValue();
  EthereumNodeRef a = listeningNode({DumProtocol});
  EthereumNodeRef other = makeNode({OthProtocol});
  EthereumNodeRef bare = makeNode({});
  for (const EthereumNodeRef& n : {other, bare}) {
    EXPECT_TRUE(dial(n, a));
    EXPECT_EQ(live(n), 0u);
    EXPECT_TRUE(n->peerPool->connectingNodes.empty());
  }
  runTurns(10);
  EXPECT_EQ(live(a), 0u);
  EXPECT_TRUE(a->peerPool->connectingNodes.empty());
  EXPECT_EQ(eth::connectedPeersValue(), gauge);
}

TEST_F(NodeTest, AFailedDialLeavesConnectingNodesAndMayBeRetried) {
  EthereumNodeRef b = makeNode({DumProtocol});
  const Node gone = deadNode();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Future<void> f = connectToNode(b->peerPool, gone);
    EXPECT_TRUE(b->peerPool->connectingNodes.contains(gone));
    ASSERT_TRUE(runUntil([&] { return f.finished(); }, 5000));
    EXPECT_TRUE(f.completed());
    EXPECT_TRUE(b->peerPool->connectingNodes.empty());
    EXPECT_EQ(live(b), 0u);
  }
}

// ---- the pool's tables -------------------------------------------------------

TEST_F(NodeTest, AnEndedSessionIsNeverEnteredAndOnlyItsOwnEntryIsRemoved) {
  const double gauge = eth::connectedPeersValue();
  EthereumNodeRef n = makeNode({DumProtocol});
  const Node remote = deadNode();
  for (ConnectionState ended : {ConnectionState::Disconnecting, ConnectionState::Disconnected}) {
    PeerRef zombie = horlo::makeRc<Peer>();
    zombie->remote = remote;
    zombie->connectionState = ended;
    EXPECT_FALSE(admitNow(n->peerPool, zombie));
    EXPECT_TRUE(n->peerPool->connectedNodes.empty());
    EXPECT_EQ(eth::connectedPeersValue(), gauge);
  }

  PeerRef live = horlo::makeRc<Peer>();
  live->remote = remote;
  live->connectionState = ConnectionState::Connected;
  EXPECT_TRUE(admitNow(n->peerPool, live));
  EXPECT_EQ(eth::connectedPeersValue(), gauge + 1);
  // A stale session of the same remote leaves the live one alone.
  PeerRef stale = horlo::makeRc<Peer>();
  stale->remote = remote;
  removePeer(*n, *stale, DisconnectionReason::ClientQuitting);
  ASSERT_EQ(n->peerPool->connectedNodes.size(), 1u);
  EXPECT_EQ(n->peerPool->connectedNodes.begin()->second, live);
  removePeer(*n, *live, DisconnectionReason::ClientQuitting);
  EXPECT_TRUE(n->peerPool->connectedNodes.empty());
  EXPECT_EQ(eth::connectedPeersValue(), gauge);
}

// ---- ETH_DEBUG_ENODE ---------------------------------------------------------

TEST_F(NodeTest, DebugEnodeIsReadOnceAtCreation) {
  const std::string valid = toString(initENode(keys::newKeyPair().pubkey, Address{Loopback, 30303, 30303}));
  ::setenv("ETH_DEBUG_ENODE", "", 1);
  EXPECT_FALSE(makeNode({})->peerPool->debugNode);
  ::setenv("ETH_DEBUG_ENODE", valid.c_str(), 1);
  EthereumNodeRef n = makeNode({});
  ASSERT_TRUE(n->peerPool->debugNode);
  EXPECT_EQ(toString(*n->peerPool->debugNode), "Node[127.0.0.1:30303]");

  for (const char* bad : {"enode://00@127.0.0.1:30303", "http://127.0.0.1", "garbage"}) {
    ::setenv("ETH_DEBUG_ENODE", bad, 1);
    try {
      makeNode({});
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ENodeException& e) {
      EXPECT_NE(std::string(e.what()).find("ETH_DEBUG_ENODE"), std::string::npos) << e.what();
    }
  }
}

// ---- the pool's passes over a fake discovery ---------------------------------

class PoolPass : public NodeTest {
protected:
  void SetUp() override {
    NodeTest::SetUp();
    node = makeNode({DumProtocol});
    pool = node->peerPool;
    pool->minPeers = 2;
    boot = deadNode();
    DiscoveryRef d = newDiscoveryProtocol(node->keys.seckey, node->address, {boot->node});
    d->kademlia = newKademliaProtocol(d->thisNode, wire, shortSettings());
    pool->discovery = d;
    node->discovery = d;
  }
  void TearDown() override {
    // Lookups wait out their (short) reply time; dials to dead ports end at once.
    const horlo::Moment until = horlo::fromNow(horlo::milliseconds(100));
    runUntil([&] { return pool->connectingNodes.empty() && horlo::now() > until; }, 5000);
    NodeTest::TearDown();
  }
  void discovered(const Node& n) { KademliaTestAccess::routing(*pool->discovery->kademlia).addNode(n); }
  // A stand-in for a live session: only the pool's count matters here.
  // A live session that sends nothing, admitted at once.
  void fakeSession(SessionSide side = SessionSide::Ours, bool isStatic = false, const char* ip = "127.0.0.1") {
    PeerRef p = horlo::makeRc<Peer>();
    p->remote = deadNode(ip);
    p->connectionState = ConnectionState::Connected;
    if (isStatic) pool->staticNodes.try_emplace(p->remote);
    Future<bool> admitted = admitSession(pool, p, side);
    ASSERT_TRUE(admitted.completed() && admitted.read());
    fakes.push_back(p);
  }
  void TearDownFakes() {
    for (auto& p : fakes) removePeer(*node, *p, DisconnectionReason::ClientQuitting);
    fakes.clear();
  }

  FakeWire wire;
  EthereumNodeRef node;
  PeerPoolRef pool;
  Node boot;
  std::vector<PeerRef> fakes;
};

TEST_F(PoolPass, AtMinPeersAPassDoesNothing) {
  discovered(deadNode());
  fakeSession();
  fakeSession();
  Future<void> pass = maybeConnectToMorePeers(pool);
  EXPECT_TRUE(pass.completed());
  EXPECT_TRUE(pool->connectingNodes.empty());
  EXPECT_EQ(pool->lastLookupTime, 0.0);
  runTurns(3);
  EXPECT_EQ(wire.findNodes, 0);
  TearDownFakes();
}

TEST_F(PoolPass, DialsDiscoveredNodesButNotBootNodes) {
  pool->minPeers = 10;  // takes every discovered node
  const Node x = deadNode(), y = deadNode();
  discovered(x);
  discovered(y);
  discovered(boot);
  fakeSession();  // one live session: the boot-node dial of an empty pool is skipped
  Future<void> pass = maybeConnectToMorePeers(pool);
  EXPECT_TRUE(pass.completed());
  EXPECT_EQ(pool->connectingNodes, (NodeSet{x, y}));
  TearDownFakes();
}

TEST_F(PoolPass, AnEmptyPoolDialsABootNodeAndAwaitsIt) {
  Future<void> pass = maybeConnectToMorePeers(pool);
  EXPECT_FALSE(pass.finished());
  EXPECT_EQ(pool->connectingNodes, (NodeSet{boot}));
  ASSERT_TRUE(runUntil([&] { return pass.finished(); }, 5000));
  EXPECT_TRUE(pass.completed());
  EXPECT_TRUE(pool->connectingNodes.empty());
}

TEST_F(PoolPass, TheDebugNodeReplacesDiscoveredNodes) {
  const Node debug = deadNode();
  discovered(deadNode());
  pool->debugNode = debug;
  fakeSession();
  Future<void> pass = maybeConnectToMorePeers(pool);
  EXPECT_EQ(pool->connectingNodes, (NodeSet{debug}));
  ASSERT_TRUE(runUntil([&] { return pass.finished(); }, 5000));
  TearDownFakes();
}

double fixedNow() { return 1'000'000.0; }

TEST_F(PoolPass, ALookupStartsOnlyWhenStrictlyMoreThanTheIntervalHasPassed) {
  horlo::setEpochTimeSource(&fixedNow);
  discovered(deadNode());
  fakeSession();
  struct Case {
    double lastLookup;
    bool starts;
  } cases[] = {{0.0, true}, {fixedNow() - 5.0, false}, {fixedNow() - 5.001, true}};
  for (const Case& c : cases) {
    wire.findNodes = 0;
    pool->lastLookupTime = c.lastLookup;
    Future<void> pass = maybeConnectToMorePeers(pool);
    runTurns(3);
    EXPECT_EQ(wire.findNodes > 0, c.starts) << c.lastLookup;
    runUntil([&] { return pool->connectingNodes.empty(); }, 5000);
  }
  TearDownFakes();
}

TEST_F(PoolPass, TheLoopRunsPassesAndStartsOnce) {
  discovered(deadNode());
  start(pool);
  start(pool);
  EXPECT_TRUE(pool->running);
  // Each pass dials the discovered node again once the last dial failed.
  int dials = 0;
  bool wasConnecting = false;
  runUntil(
      [&] {
        const bool connecting = !pool->connectingNodes.empty();
        if (connecting && !wasConnecting) ++dials;
        wasConnecting = connecting;
        return dials >= 3;
      },
      5000);
  EXPECT_GE(dials, 3);
  keepLoopAlive();
}

// Which live sessions end a pass at minPeers (2): the node's own dials and
// the sessions of its static nodes, whichever side started them. Incoming
// sessions never do, however many, and while only they are live the boot
// node is dialled too. At the cap a pass dials nothing: every dial would be
// refused.
TEST_F(PoolPass, OnlyTheNodesOwnSessionsEndAPassAtMinPeers) {
  const Node x = deadNode();
  discovered(x);
  struct Case {
    const char* name;
    int ours, incoming, incomingStatic;
    bool atCap;  // the cap is minPeers, and all of it may be incoming
    bool dials;
  } cases[] = {
      {"incoming at minPeers", 0, 2, 0, false, true},
      {"incoming above minPeers", 0, 3, 0, false, true},
      {"one own beside incoming", 1, 2, 0, false, true},
      {"own at minPeers", 2, 0, 0, false, false},
      {"own and a static node that dialled in", 1, 1, 1, false, false},
      {"static nodes that dialled in", 0, 0, 2, false, false},
      {"incoming at the cap", 0, 2, 0, true, false},
  };
  const P2pSettings usual = node->settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.atCap) {
      node->settings.sessionsPerMinPeer = 1;
      node->settings.incomingShare = 1.0;
    }
    for (int i = 0; i < c.ours; ++i) fakeSession(SessionSide::Ours);
    for (int i = 0; i < c.incoming; ++i) fakeSession(SessionSide::Incoming);
    for (int i = 0; i < c.incomingStatic; ++i) fakeSession(SessionSide::Incoming, true);
    EXPECT_EQ(ownSessions(*pool), c.ours + c.incomingStatic);
    wire.findNodes = 0;
    pool->lastLookupTime = 0;

    Future<void> pass = maybeConnectToMorePeers(pool);
    NodeSet dialled;
    if (c.dials) dialled.insert(x);
    if (c.dials && c.ours + c.incomingStatic == 0) dialled.insert(boot);
    EXPECT_EQ(pool->connectingNodes, dialled);
    runTurns(3);
    EXPECT_EQ(wire.findNodes > 0, c.dials);
    // A lookup that started has ended, so the next case starts clean.
    ASSERT_TRUE(runUntil(
        [&] {
          return pass.finished() && pool->connectingNodes.empty() && (wire.findNodes == 0 || pool->lastLookupTime > 0);
        },
        5000));
    EXPECT_TRUE(pass.completed());
    if (!c.dials) {
      EXPECT_EQ(pool->lastLookupTime, 0.0);
    }

    // Static nodes first, or their sessions' end would dial them again.
    pool->staticNodes.clear();
    TearDownFakes();
    node->settings = usual;
  }
}

// Over loopback: silent peers hold more incoming sessions than minPeers, and
// passes still look up and dial discovered nodes (and, while no own session
// is live, a boot node) until the node's own sessions reach minPeers.
TEST_F(PoolPass, SilentIncomingSessionsDoNotStopLookupsAndDials) {
  startListening(node);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dial(makeNode({DumProtocol}), node));
  ASSERT_TRUE(runUntil([&] { return live(node) == 3; }, 5000));
  ASSERT_EQ(pool->incomingSessions, 3);
  ASSERT_EQ(ownSessions(*pool), 0);

  auto passThen = [&](const NodeSet& dialling) {
    Future<void> pass = maybeConnectToMorePeers(pool);
    EXPECT_EQ(pool->connectingNodes, dialling);
    EXPECT_TRUE(runUntil([&] { return pass.finished() && pool->connectingNodes.empty(); }, 5000));
    EXPECT_TRUE(pass.completed());
  };
  // Only incoming sessions: a discovered node and the boot node are dialled.
  EthereumNodeRef first = listeningNode({DumProtocol});
  discovered(nodeOf(first));
  passThen({nodeOf(first), boot});
  EXPECT_GT(wire.findNodes, 0);
  EXPECT_TRUE(pool->connectedNodes.contains(nodeOf(first)));
  EXPECT_EQ(ownSessions(*pool), 1);
  // Its lookup ends before the counts below are reset.
  ASSERT_TRUE(runUntil([&] { return pool->lastLookupTime > 0; }, 5000));

  // One own session: the next discovered node, and no boot node.
  EthereumNodeRef second = listeningNode({DumProtocol});
  discovered(nodeOf(second));
  passThen({nodeOf(second)});  // the first is connected already
  EXPECT_TRUE(pool->connectedNodes.contains(nodeOf(second)));
  EXPECT_EQ(ownSessions(*pool), 2);
  EXPECT_EQ(live(node), 5u);

  // Own sessions at minPeers: a pass does nothing, with a third node to dial.
  discovered(deadNode());
  wire.findNodes = 0;
  pool->lastLookupTime = 0;
  passThen({});
  runTurns(3);
  EXPECT_EQ(wire.findNodes, 0);
  EXPECT_EQ(pool->lastLookupTime, 0.0);
}

// With the local exemption off, 127.0.1.0/24 counts as one subnet (dials
// to it stay on loopback): of six discovered nodes in it a pass dials at most
// two, minus the node's own live sessions and dials there, beside every node
// of other subnets. Incoming sessions and static nodes do not count.
TEST_F(PoolPass, APassDialsAtMostTwoNodesOfOneSubnet) {
  node->settings.exemptLocalAddresses = false;
  pool->minPeers = 20;
  NodeSet crowded, others;
  for (int i = 1; i <= 6; ++i) crowded.insert(deadNode(("127.0.1." + std::to_string(i)).c_str()));
  for (const char* ip : {"127.0.2.1", "127.0.3.1", "127.0.4.1"}) others.insert(deadNode(ip));
  for (const Node& n : crowded) discovered(n);
  for (const Node& n : others) discovered(n);
  struct Case {
    const char* name;
    int ours, incoming, statics;  // live sessions in 127.0.1.0/24
    std::size_t dialled;          // nodes of 127.0.1.0/24 a pass dials
  } cases[] = {
      {"no sessions there", 0, 0, 0, 2},
      {"one own session there", 1, 0, 0, 1},
      {"two own sessions there", 2, 0, 0, 0},
      {"incoming and static sessions there", 0, 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSession();  // an own session elsewhere: no boot-node dial
    for (int i = 0; i < c.ours; ++i) fakeSession(SessionSide::Ours, false, "127.0.1.200");
    for (int i = 0; i < c.incoming; ++i) fakeSession(SessionSide::Incoming, false, "127.0.1.200");
    for (int i = 0; i < c.statics; ++i) fakeSession(SessionSide::Ours, true, "127.0.1.200");
    auto dialledThere = [&] {
      return std::size_t(std::count_if(crowded.begin(), crowded.end(),
                                       [&](const Node& n) { return pool->connectingNodes.contains(n); }));
    };
    Future<void> pass = maybeConnectToMorePeers(pool);
    EXPECT_EQ(dialledThere(), c.dialled);
    for (const Node& n : others) EXPECT_TRUE(pool->connectingNodes.contains(n));
    // The dials under way count: a second pass adds none there.
    Future<void> again = maybeConnectToMorePeers(pool);
    EXPECT_EQ(dialledThere(), c.dialled);
    ASSERT_TRUE(runUntil([&] { return pass.finished() && again.finished() && pool->connectingNodes.empty(); }, 5000));
    EXPECT_TRUE(pool->ownDials.empty());
    pool->staticNodes.clear();
    TearDownFakes();
  }
  // With the exemption, all six are dialled.
  node->settings.exemptLocalAddresses = true;
  fakeSession();
  Future<void> pass = maybeConnectToMorePeers(pool);
  for (const Node& n : crowded) EXPECT_TRUE(pool->connectingNodes.contains(n));
  ASSERT_TRUE(runUntil([&] { return pass.finished() && pool->connectingNodes.empty(); }, 5000));
  TearDownFakes();
}

// ---- the node object -----------------------------------------------------------

TEST_F(NodeTest, CapabilitiesKeepProtocolOrderAndStatesExistAtOnce) {
  EthereumNodeRef n = makeNode({OthProtocol, DumProtocol, DumbProtocol});
  // "dumb" equals "dum" under the order: the later added goes first.
  ASSERT_EQ(n->protocols, (std::vector<ProtocolInfo>{DumbProtocol, DumProtocol, OthProtocol}));
  ASSERT_EQ(n->capabilities.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(n->capabilities[i], asCapability(*n->protocols[i]));

  EXPECT_EQ(n->protocolStates.size(), gProtocols().size());
  auto* state = getNetworkState<DumNetwork>(*n);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->created, 1);
  EXPECT_EQ(getNetworkState(*n, *OthProtocol), nullptr);  // no state type

  EthereumNodeRef bare = makeNode({});
  EXPECT_EQ(bare->protocolStates.size(), gProtocols().size());
  EXPECT_EQ(getNetworkState<DumNetwork>(*bare), nullptr);
}

TEST_F(NodeTest, NetworkStartWithoutDiscoveryWaitsForAStaticSession) {
  EthereumNodeRef a = makeNode({DumProtocol});
  Future<void> started = connectToNetwork(a, {}, true, false);
  EXPECT_EQ(a->connectionState, ConnectionState::Connecting);
  ASSERT_TRUE(a->listeningServer);
  ASSERT_TRUE(a->discovery);
  EXPECT_FALSE(a->discovery->transp);  // no UDP socket
  EXPECT_EQ(a->peerPool->discovery, a->discovery);
  runTurns(5);
  EXPECT_FALSE(started.finished());
  EXPECT_FALSE(a->peerPool->running);

  EthereumNodeRef b = makeNode({DumProtocol});
  ASSERT_TRUE(dial(b, a));
  ASSERT_TRUE(runUntil([&] { return started.finished(); }, 5000));
  EXPECT_TRUE(started.completed());
  EXPECT_EQ(a->connectionState, ConnectionState::Connecting);

  EXPECT_THROW(addCapability(*a, OthProtocol), toolbin::AssertionDefect);
  Future<void> twice = connectToNetwork(a, {}, false, false);
  ASSERT_TRUE(twice.failed());
  EXPECT_THROW(twice.read(), toolbin::AssertionDefect);
}

TEST_F(NodeTest, NetworkStartWithoutListeningOpensNoListener) {
  EthereumNodeRef a = makeNode({DumProtocol});
  Future<void> started = connectToNetwork(a, {}, false, false);
  EXPECT_FALSE(a->listeningServer);
  EXPECT_FALSE(started.finished());
  EthereumNodeRef b = listeningNode({DumProtocol});
  ASSERT_TRUE(dial(a, b));
  ASSERT_TRUE(runUntil([&] { return started.finished(); }, 5000));
}

TEST_F(NodeTest, NetworkStartWithDiscoveryOpensItsSocketAndStartsThePool) {
  EthereumNodeRef a = makeNode({DumProtocol});
  a->address.udpPort = 0;  // the system picks the port
  Future<void> started = connectToNetwork(a, {}, true, true);
  ASSERT_TRUE(a->discovery->transp);
  // No boot nodes: the bootstrap ends at once and the pool loop starts.
  ASSERT_TRUE(runUntil([&] { return a->peerPool->running; }, 5000));
  EXPECT_FALSE(started.finished());
  keepLoopAlive();
}

TEST_F(NodeTest, OnTcpPortZeroDiscoveryAnnouncesTheListenersPort) {
  EthereumNodeRef a = makeNode({DumProtocol});
  a->address.udpPort = 0;
  ASSERT_EQ(a->address.tcpPort, 0);
  Future<void> started = connectToNetwork(a, {}, true, true);
  ASSERT_TRUE(a->listeningServer);
  const uint16_t port = a->listeningServer->local.port;
  ASSERT_NE(port, 0);
  // What pings carry as their source endpoint, and the node's own record.
  EXPECT_EQ(a->discovery->address.tcpPort, port);
  EXPECT_EQ(a->discovery->thisNode->node.address.tcpPort, port);
  EXPECT_EQ(a->discovery->kademlia->thisNode()->node.address.tcpPort, port);
  EXPECT_EQ(a->peerPool->listenPort, port);
  ASSERT_TRUE(runUntil([&] { return a->peerPool->running; }, 5000));
  EXPECT_FALSE(started.finished());
  keepLoopAlive();
}

// On UDP port 0 the node's own address, its discovery endpoint and the pings
// it sends name the port the system picked; binding announces and accepts
// nothing, and the network start then binds nothing more.
TEST_F(NodeTest, OnUdpPortZeroTheNodeAndItsPingsNameTheDiscoveryPort) {
  EthereumNodeRef a = makeNode({DumProtocol});
  ASSERT_EQ(a->address.udpPort, 0);
  bindNetwork(a, true, true);
  ASSERT_TRUE(a->listeningServer);
  ASSERT_TRUE(a->discovery && a->discovery->transp);
  EXPECT_EQ(a->listeningServer->status, horlo::ServerStatus::Starting);  // bound, not accepting
  const uint16_t tcp = a->listeningServer->local.port, udp = a->discovery->transp->local.port;
  ASSERT_NE(udp, 0);
  EXPECT_EQ(a->address, (Address{Loopback, udp, tcp}));
  EXPECT_EQ(a->discovery->address, a->address);
  EXPECT_EQ(a->discovery->thisNode->node.address, a->address);

  // A plain socket on a port of its own receives one ping.
  const testsupport::HeldPort raw(SOCK_DGRAM | SOCK_NONBLOCK);
  ASSERT_NE(raw.port, 0);
  const uint16_t rawPort = raw.port;
  a->discovery->sendPing(newNode(keys::newKeyPair().pubkey, Address{Loopback, rawPort, rawPort}));
  toolbin::Bytes got(2048);
  ssize_t n = -1;
  EXPECT_TRUE(runUntil([&] { return (n = ::recv(raw.fd, got.data(), got.size(), 0)) > 0; }, 5000));
  ASSERT_GT(n, 0);
  got.resize(size_t(n));
  auto [cmd, payload] = unpack(got);
  ASSERT_EQ(cmd, CommandId::cmdPing);
  const PingReceived ping = eth::rlp::decode<PingReceived>(toolbin::toImmutableRange(toolbin::ByteView(payload)));
  EXPECT_EQ(ping.from.udpPort, udp);
  EXPECT_EQ(ping.from.tcpPort, tcp);

  const horlo::StreamServer* server = a->listeningServer.get();
  const horlo::DatagramTransport* socket = a->discovery->transp.get();
  Future<void> started = connectToNetwork(a, {}, true, true);
  EXPECT_EQ(a->listeningServer.get(), server);
  EXPECT_EQ(a->discovery->transp.get(), socket);
  EXPECT_EQ(a->listeningServer->status, horlo::ServerStatus::Running);
  EXPECT_EQ(a->address, (Address{Loopback, udp, tcp}));
  ASSERT_TRUE(runUntil([&] { return a->peerPool->running; }, 5000));
  keepLoopAlive();
}

// A taken UDP port fails the start before the listener accepts or is announced.
TEST_F(NodeTest, ATakenUdpPortFailsTheStartBeforeTheListenerIsStarted) {
  auto taken = std::make_unique<testsupport::HeldPort>(SOCK_DGRAM);
  ASSERT_NE(taken->port, 0);
  EthereumNodeRef a = makeNode({DumProtocol});
  a->address.udpPort = taken->port;
  Future<void> started = connectToNetwork(a, {}, true, true);
  taken.reset();
  ASSERT_TRUE(started.failed());
  EXPECT_THROW(started.read(), horlo::TransportOsError);
  ASSERT_TRUE(a->listeningServer);
  EXPECT_EQ(a->listeningServer->status, horlo::ServerStatus::Starting);
  EXPECT_FALSE(a->discovery->transp);
}

// ---- the incoming set-up cap -----------------------------------------------------

TEST_F(NodeTest, ConnectionsBeyondTheIncomingSetUpCapAreClosedAtOnce) {
  P2pSettings s = testSettings();
  s.maxIncomingSetups = 2;
  EthereumNodeRef a = listeningNode({DumProtocol}, s);
  const auto at = horlo::initTAddress(Loopback, a->address.tcpPort);
  std::vector<Rc<horlo::StreamTransport>> clients;
  for (int i = 0; i < 3; ++i) {
    Future<Rc<horlo::StreamTransport>> c = horlo::connect(at);
    ASSERT_TRUE(runUntil([&] { return c.finished(); }));
    clients.push_back(c.read());
  }
  ASSERT_TRUE(runUntil([&] { return a->peerPool->incomingSetups == 2; }));
  // The third is refused at once: its read ends; the two in set-up stay open.
  uint8_t byte = 0;
  std::vector<Future<void>> reads;
  for (auto& c : clients) reads.push_back(horlo::readExactly(c, &byte, 1));
  ASSERT_TRUE(runUntil([&] { return reads[2].finished(); }));
  EXPECT_TRUE(reads[2].failed());
  runTurns(5);
  EXPECT_FALSE(reads[0].finished());
  EXPECT_FALSE(reads[1].finished());

  // Silent clients that leave free their slots.
  for (auto& c : clients) horlo::close(c);
  ASSERT_TRUE(runUntil([&] { return a->peerPool->incomingSetups == 0; }));
  EXPECT_TRUE(a->peerPool->connectingNodes.empty());
}

// ---- the incoming share of the session cap ---------------------------------------

TEST_F(NodeTest, SilentIncomingSessionsLeaveRoomForStaticNodesAndOwnDials) {
  P2pSettings s = testSettings();
  s.sessionsPerMinPeer = 3;
  EthereumNodeRef hub = listeningNode({DumProtocol}, s);
  hub->peerPool->minPeers = 2;
  ASSERT_EQ(maxLiveSessions(*hub), 6);
  ASSERT_EQ(maxIncomingSessions(*hub), 4);

  // Four peers complete their set-up and then say nothing.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dial(makeNode({DumProtocol}), hub));
  ASSERT_TRUE(runUntil([&] { return live(hub) == 4; }, 5000));
  EXPECT_EQ(hub->peerPool->incomingSessions, 4);

  // A further incoming set-up hears Disconnect TooManyPeers right after the
  // handshake; a further node's dial ends without a session.
  EXPECT_EQ(firstBodyAfterHandshake(hub), (toolbin::Bytes{0x01, 0xC1, 0x04}));
  EthereumNodeRef late = makeNode({DumProtocol});
  EXPECT_TRUE(dial(late, hub));
  EXPECT_EQ(live(late), 0u);

  // The node's own dials find room in the rest: a static node, a pool dial.
  EthereumNodeRef fixed = listeningNode({DumProtocol});
  EthereumNodeRef found = listeningNode({DumProtocol});
  addStaticNode(hub->peerPool, nodeOf(fixed));
  EXPECT_TRUE(dial(hub, found));
  ASSERT_TRUE(runUntil([&] { return live(hub) == 6; }, 5000));
  EXPECT_TRUE(hub->peerPool->connectedNodes.contains(nodeOf(fixed)));
  EXPECT_TRUE(hub->peerPool->connectedNodes.contains(nodeOf(found)));

  // At the cap, a static node that dials in is still let in; another is not.
  EthereumNodeRef fixedToo = makeNode({DumProtocol});
  hub->peerPool->staticNodes.try_emplace(newNode(fixedToo->keys.pubkey, Address{}));
  EXPECT_TRUE(dial(fixedToo, hub));
  ASSERT_TRUE(runUntil([&] { return live(hub) == 7; }, 5000));
  EXPECT_EQ(live(fixedToo), 1u);
  EXPECT_EQ(firstBodyAfterHandshake(hub), (toolbin::Bytes{0x01, 0xC1, 0x04}));
  EXPECT_EQ(hub->peerPool->incomingSessions, 5);
}

// ---- static nodes ------------------------------------------------------------------

TEST_F(NodeTest, AStaticNodeIsDialledUntilItIsUpAndAgainAfterItsSessionEnds) {
  // A node that closes every connection at once stands for one that is down.
  P2pSettings down = testSettings();
  down.maxIncomingSetups = 0;
  EthereumNodeRef peer = listeningNode({DumProtocol}, down);
  EthereumNodeRef n = makeNode({DumProtocol});
  Captured logs(scrivel::LogLevel::INFO);

  // Down at start: dialled again and again, then connected once it is up.
  addStaticNode(n->peerPool, nodeOf(peer));
  runFor(150);
  EXPECT_EQ(live(n), 0u);
  peer->settings.maxIncomingSetups = 32;
  ASSERT_TRUE(runUntil([&] { return live(n) == 1; }, 5000));

  // It restarts: its session ends and it stays down for a while.
  peer->settings.maxIncomingSetups = 0;
  ASSERT_TRUE(runUntil([&] { return live(peer) == 1; }, 5000));
  (void)disconnect(peer->peerPool->connectedNodes.begin()->second, DisconnectionReason::ClientQuitting);
  runFor(150);
  EXPECT_EQ(live(n), 0u);
  peer->settings.maxIncomingSetups = 32;
  ASSERT_TRUE(runUntil([&] { return live(n) == 1; }, 5000));

  // One INFO line per run of failures, with the address and the reason.
  const std::string out = logs.take();
  EXPECT_EQ(count(out, "Static node dial failed"), 2u) << out;
  EXPECT_EQ(count(out, "address=127.0.0.1:" + std::to_string(peer->address.tcpPort)), 2u) << out;
  EXPECT_EQ(count(out, "reason="), 2u) << out;
}

TEST_F(NodeTest, AStaticNodeThatIsConnectedOrBeingDialledIsNotDialledAgain) {
  EthereumNodeRef peer = listeningNode({DumProtocol});
  EthereumNodeRef n = makeNode({DumProtocol});
  ASSERT_TRUE(dial(n, peer));
  addStaticNode(n->peerPool, nodeOf(peer));
  addStaticNode(n->peerPool, nodeOf(peer));
  runFor(50);
  EXPECT_EQ(live(n), 1u);
  EXPECT_TRUE(n->peerPool->connectingNodes.empty());
  EXPECT_FALSE(n->peerPool->staticNodes.at(nodeOf(peer)).scheduled);
}

TEST_F(NodeTest, AStaticNodeThatDialledInIsRedialledAtItsOwnAddress) {
  EthereumNodeRef peer = listeningNode({DumProtocol});
  EthereumNodeRef n = listeningNode({DumProtocol});
  n->peerPool->staticNodes.try_emplace(nodeOf(peer), StaticNodeState{.nextDelay = horlo::milliseconds(10)});
  ASSERT_TRUE(dial(peer, n));
  ASSERT_TRUE(runUntil([&] { return live(n) == 1; }, 5000));
  EXPECT_TRUE(n->peerPool->connectedNodes.begin()->second->incoming);
  (void)disconnect(peer->peerPool->connectedNodes.begin()->second, DisconnectionReason::ClientQuitting);
  ASSERT_TRUE(runUntil([&] { return live(n) == 1 && !n->peerPool->connectedNodes.begin()->second->incoming; }, 5000));
  EXPECT_EQ(n->peerPool->connectedNodes.begin()->second->remote->node.address.tcpPort, peer->address.tcpPort);
}

// ---- peering log -------------------------------------------------------------------

TEST_F(NodeTest, PeeringIsLoggedAtDebugWithAddressIdAndReason) {
  EthereumNodeRef a = listeningNode({DumProtocol});
  EthereumNodeRef b = makeNode({DumProtocol});
  Captured logs(scrivel::LogLevel::DEBUG);
  ASSERT_TRUE(dial(b, a));
  ASSERT_TRUE(runUntil([&] { return live(a) == 1; }, 5000));
  (void)disconnect(b->peerPool->connectedNodes.begin()->second, DisconnectionReason::DisconnectRequested, true);
  ASSERT_TRUE(runUntil([&] { return live(a) == 0 && live(b) == 0; }, 5000));
  const std::string out = logs.take();

  auto linesWith = [&](const std::string& what) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = out.find(what, at)) != std::string::npos) {
      const size_t start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
      const size_t end = out.find('\n', at);
      found.push_back(out.substr(start, end - start));
      at = end;
    }
    return found;
  };
  auto idOf = [](const EthereumNodeRef& x) {
    const auto raw = keys::getRaw(x->keys.pubkey);
    return "id=" + toolbin::toHex(toolbin::ByteView(raw.data(), 4));
  };
  const std::string aAddress = "remote=127.0.0.1:" + std::to_string(a->address.tcpPort);
  for (const char* what : {"Peer connected", "Peer disconnected"}) {
    const auto lines = linesWith(what);
    ASSERT_EQ(lines.size(), 2u) << out;  // one on each side
    // b's line names a's listening address; a's names b's source address.
    const bool bFirst = lines[0].find(aAddress) != std::string::npos;
    const std::string& atB = bFirst ? lines[0] : lines[1];
    const std::string& atA = bFirst ? lines[1] : lines[0];
    EXPECT_NE(atB.find(aAddress), std::string::npos) << atB;
    EXPECT_NE(atB.find(idOf(a)), std::string::npos) << atB;
    EXPECT_NE(atA.find("remote=127.0.0.1:"), std::string::npos) << atA;
    EXPECT_NE(atA.find(idOf(b)), std::string::npos) << atA;
    EXPECT_NE(atA.find("DBG"), std::string::npos) << atA;
    EXPECT_NE(atB.find("DBG"), std::string::npos) << atB;
  }
  // b ended the session with its reason; a heard it in b's message.
  for (const auto& line : linesWith("Peer disconnected"))
    EXPECT_NE(line.find("reason=DisconnectRequested"), std::string::npos) << line;
  for (const auto& line : linesWith("Peer connected")) EXPECT_EQ(line.find("reason="), std::string::npos) << line;
}

// ---- churn -----------------------------------------------------------------------

TEST_F(NodeTest, SessionChurnLeavesNothingBehind) {
  const double gauge = eth::connectedPeersValue();
  EthereumNodeRef hub = listeningNode({DumProtocol});
  for (int round = 0; round < 3; ++round) {
    std::vector<EthereumNodeRef> clients;
    std::vector<Future<void>> dials;
    for (int i = 0; i < 12; ++i) {
      clients.push_back(makeNode({DumProtocol}));
      dials.push_back(connectToNode(clients.back()->peerPool, nodeOf(hub)));
    }
    ASSERT_TRUE(runUntil([&] { return live(hub) == clients.size(); }, 10000)) << "round " << round;
    // Half end from the hub's side with a disconnect message, half from theirs.
    for (size_t i = 0; i < clients.size(); ++i) {
      if (i % 2 == 0) {
        const Node client = newNode(clients[i]->keys.pubkey, Address{});
        (void)disconnect(hub->peerPool->connectedNodes.at(client), DisconnectionReason::TooManyPeers, true);
      } else {
        (void)disconnect(clients[i]->peerPool->connectedNodes.begin()->second, DisconnectionReason::ClientQuitting);
      }
    }
    ASSERT_TRUE(runUntil(
        [&] {
          if (live(hub) != 0) return false;
          for (auto& c : clients)
            if (live(c) != 0) return false;
          return true;
        },
        10000));
    for (auto& c : clients) nodes.erase(std::find(nodes.begin(), nodes.end(), c));
  }
  EXPECT_EQ(eth::connectedPeersValue(), gauge);
  EXPECT_TRUE(runUntil([] { return !horlo::leakStreamTransport(); }, 5000)) << horlo::dumpStreamTransportTracking();
  EXPECT_EQ(hub->peerPool->incomingSetups, 0);
  EXPECT_TRUE(hub->peerPool->connectingNodes.empty());
}

}  // namespace
