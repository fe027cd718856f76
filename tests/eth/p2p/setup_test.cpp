// Session set-up between node objects on loopback: dialling, accepting,
// hello, the one time limit over the whole set-up, the live-session cap and
// hostile handshake input.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "eth/p2p/rlpx_fixtures.hpp"
#include "eth/p2p/session_protocols.hpp"
#include "support/peer_pair.hpp"

namespace p2ptest {
namespace {

using namespace eth::p2p;
using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;

bool noDelay(const Rc<StreamTransport>& t) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(t->fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v != 0;
}

class SetupTest : public horlo::testing::LoopFixture {
protected:
  static inline SetupTest* self = nullptr;

  void SetUp() override {
    registerTestProtocols();
    demoHandshake = DemoHandshake::Exchange;
    demoStatusValue = 1;
    LoopFixture::SetUp();
    self = this;
  }
  void TearDown() override {
    for (auto& f : accepts)
      if (f.completed() && f.read()) closePeer(f.read());
    for (auto& f : dials)
      if (f.completed() && f.read()) closePeer(f.read());
    for (auto& t : raw)
      if (!horlo::closed(t)) horlo::close(t);
    runTurns(5);
    accepts.clear();
    dials.clear();
    raw.clear();
    server = nullptr;
    self = nullptr;
    LoopFixture::TearDown();
  }
  static void closePeer(const PeerRef& p) {
    p->awaitedMessages.clear();
    if (p->transport && !horlo::closed(p->transport)) horlo::close(p->transport);
  }

  static Future<void> acceptIntoB(Rc<horlo::StreamServer>, Rc<StreamTransport> t) {
    self->accepts.push_back(rlpxAccept(self->b, t));
    Future<void> done = horlo::newFuture<void>("test.accept");
    done.complete();
    return done;
  }
  // A server that keeps each connection and answers nothing.
  static Future<void> keepRaw(Rc<horlo::StreamServer>, Rc<StreamTransport> t) {
    self->raw.push_back(t);
    Future<void> done = horlo::newFuture<void>("test.accept");
    done.complete();
    return done;
  }

  void listenB(bool silent = false) {
    server = horlo::createStreamServer(horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0),
                                       silent ? &keepRaw : &acceptIntoB, {.flags = {horlo::ServerFlag::ReuseAddr}});
    horlo::start(server);
  }
  Node nodeB() {
    Address addr;
    addr.ip = horlo::parseIpAddress("127.0.0.1");
    addr.tcpPort = addr.udpPort = server->local.port;
    return newNode(b->keys.pubkey, addr);
  }
  Future<PeerRef> dial() {
    dials.push_back(rlpxConnect(a, nodeB()));
    return dials.back();
  }
  // A plain TCP client to B's listener.
  Rc<StreamTransport> rawClient() {
    auto c = horlo::connect(server->local);
    EXPECT_TRUE(runUntil([&] { return c.finished(); }, 100));
    raw.push_back(c.read());
    return raw.back();
  }
  bool settled() {
    for (auto& f : dials)
      if (!f.finished()) return false;
    for (auto& f : accepts)
      if (!f.finished()) return false;
    return true;
  }
  bool runUntilSettled(int turns = 2000) {
    return runUntil([&] { return !(dials.empty() && accepts.empty()) && settled(); }, turns);
  }
  // Plays the initiator's auth/ack by hand over `t` (legacy or size-prefixed
  // form) and answers a peer whose frames use the derived secrets.
  PeerRef handshakeAsInitiator(const Rc<StreamTransport>& t, bool eip8) {
    Handshake h = eip8 ? newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8})
                       : newHandshake({HandshakeFlag::Initiator});
    h.host = a->keys;
    Bytes auth(MaxAuthMessageLength);
    size_t len = 0;
    EXPECT_EQ(eip8 ? authMessageEIP8(h, b->keys.pubkey, auth, len) : authMessagePreEIP8(h, b->keys.pubkey, auth, len),
              AuthStatus::Success);
    auth.resize(len);
    horlo::write(t, auth);
    Bytes ack(LegacyAckLength);
    auto r = horlo::readExactly(t, ack.data(), int64_t(ack.size()));
    EXPECT_TRUE(runUntil([&] { return r.finished(); }));
    if (eip8) {
      // The prefix tells how much follows the first 210 bytes.
      const size_t full = 2 + (size_t(ack[0]) << 8 | ack[1]);
      ack.resize(full);
      auto r2 = horlo::readExactly(t, ack.data() + LegacyAckLength, int64_t(full - LegacyAckLength));
      EXPECT_TRUE(runUntil([&] { return r2.finished(); }));
    }
    EXPECT_EQ(decodeAckMessage(h, ack), AuthStatus::Success);
    EXPECT_EQ(h.flags.contains(HandshakeFlag::Eip8), eip8);
    ConnectionSecret secret;
    EXPECT_EQ(getSecrets(h, auth, ack, secret), AuthStatus::Success);
    PeerRef me = horlo::makeRc<Peer>();
    me->transport = t;
    me->network = a;
    initSecretState(secret, me->secretsState);
    return me;
  }

  EthereumNodeRef a, b;
  Rc<horlo::StreamServer> server;
  std::vector<Future<PeerRef>> accepts, dials;
  std::vector<Rc<StreamTransport>> raw;
};

TEST_F(SetupTest, DialAndAcceptEndConnectedWithTheSharedProtocols) {
  a = makeTestNode({DemoProtocol, ZedProtocol});
  b = makeTestNode({DemoProtocol});
  listenB();
  auto d = dial();
  ASSERT_TRUE(runUntil([&] { return d.finished() && accepts.size() == 1 && accepts[0].finished(); }));
  PeerRef pa = d.read(), pb = accepts[0].read();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->connectionState, ConnectionState::Connected);
  EXPECT_EQ(pb->connectionState, ConnectionState::Connected);
  EXPECT_EQ(describeProtocols(*pa->dispatcher), "demo");
  EXPECT_EQ(pa->dispatcher->messages.size(), 144u);
  ASSERT_NE(getState<DemoPeer>(*pb), nullptr);
  // The accepted remote: the dialler's key, its source address on both ports.
  EXPECT_EQ(pb->remote->node.pubkey, a->keys.pubkey);
  const auto src = horlo::remoteAddress(pb->transport);
  EXPECT_EQ(pb->remote->node.address.tcpPort, src.port);
  EXPECT_EQ(pb->remote->node.address.udpPort, src.port);
  EXPECT_EQ(b->peerPool->connectingNodes.count(pb->remote), 1u);  // the listener hands it over
  EXPECT_TRUE(noDelay(pa->transport));
  EXPECT_TRUE(noDelay(pb->transport));
  // The session carries messages both ways.
  auto wait = dsl::nextMsg(*pb, DemoNote);
  auto s = dsl::send(pa, DemoNote, noteObj{77});
  ASSERT_TRUE(runUntil([&] { return wait.finished(); }));
  EXPECT_EQ(wait.read().value, 77u);
}

TEST_F(SetupTest, PeersWithoutASharedOrAcceptedProtocolAreUseless) {
  struct Case {
    std::vector<ProtocolInfo> protosA, protosB;
    uint64_t status;
  } cases[] = {
      {{DemoProtocol}, {ZedProtocol}, 1},   // nothing shared
      {{}, {DemoProtocol}, 1},              // a node with no sub-protocol
      {{DemoProtocol}, {DemoProtocol}, 0},  // the demo handshake refuses
  };
  for (const auto& c : cases) {
    demoStatusValue = c.status;
    a = makeTestNode(c.protosA);
    b = makeTestNode(c.protosB);
    listenB();
    auto d = dial();
    ASSERT_TRUE(runUntilSettled());
    EXPECT_FALSE(d.read());
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_FALSE(accepts[0].read());
    EXPECT_TRUE(b->peerPool->connectingNodes.empty());  // a later dial or accept proceeds
    TearDown();
    SetUp();
  }
}

TEST_F(SetupTest, SilentPeersEndTheSetUpAtTheTimeLimit) {
  P2pSettings fast;
  fast.helloTimeout = horlo::milliseconds(150);
  a = makeTestNode({DemoProtocol}, fast);
  b = makeTestNode({DemoProtocol}, fast);
  // Dialling a listener that never answers the auth.
  listenB(true);
  LogCapture logs;
  auto d = dial();
  ASSERT_TRUE(runUntil([&] { return d.finished(); }, 200));
  const std::string out = logs.take();
  EXPECT_FALSE(d.read());
  EXPECT_NE(out.find("Disconnect during rlpxConnect"), std::string::npos);
  EXPECT_NE(out.find("reason=MessageTimeout"), std::string::npos);

  // Accepting a client that sends nothing.
  listenB();
  rawClient();
  ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }, 200));
  EXPECT_FALSE(accepts[0].read());
}

// The limit covers auth and hello together: a peer that spends most of it on
// a slow auth has only the rest left for its hello.
TEST_F(SetupTest, OneTimeLimitCoversAuthAndHello) {
  P2pSettings limit;
  limit.helloTimeout = horlo::milliseconds(500);
  b = makeTestNode({DemoProtocol}, limit);
  a = makeTestNode({DemoProtocol});
  listenB();
  auto t = rawClient();
  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  h.host = a->keys;
  Bytes auth(MaxAuthMessageLength);
  size_t len = 0;
  ASSERT_EQ(authMessageEIP8(h, b->keys.pubkey, auth, len), AuthStatus::Success);
  auth.resize(len);
  const horlo::Moment start = horlo::now();
  horlo::write(t, Bytes(auth.begin(), auth.begin() + 100));
  const horlo::Moment resume = horlo::fromNow(horlo::milliseconds(350));
  runUntil([&] { return horlo::now() >= resume; }, 1000);
  horlo::write(t, Bytes(auth.begin() + 100, auth.end()));  // then silence: no hello
  ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }, 1000));
  EXPECT_FALSE(accepts[0].read());
  const int64_t elapsed = horlo::toMilliseconds(horlo::now() - start);
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 800);  // two separate limits would take at least 850
}

TEST_F(SetupTest, SetUpBeyondTheLiveSessionCapEndsWithTooManyPeers) {
  P2pSettings capped;
  capped.sessionsPerMinPeer = 1;
  capped.closeDelay = horlo::milliseconds(20);  // the refusal's close happens within the test
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol}, capped, /*minPeers=*/1);
  PeerRef occupant = horlo::makeRc<Peer>();
  occupant->remote = newNode(eth::keys::newKeyPair().pubkey, Address{});
  occupant->connectionState = ConnectionState::Connected;
  ASSERT_TRUE(admitSession(b->peerPool, occupant, SessionSide::Ours).read());
  listenB();
  LogCapture logs;
  auto d = dial();
  ASSERT_TRUE(runUntilSettled());
  const std::string out = logs.take();
  EXPECT_FALSE(d.read());
  EXPECT_FALSE(accepts[0].read());
  EXPECT_NE(out.find("disconnect message received in waitSingleMsg"), std::string::npos);
  EXPECT_NE(out.find("Disconnect during rlpxConnect"), std::string::npos);
  EXPECT_NE(out.find("reason=TooManyPeers"), std::string::npos);
  EXPECT_EQ(b->peerPool->connectedNodes.size(), 1u);
  releaseSession(*b->peerPool, *occupant, DisconnectionReason::ClientQuitting);
}

TEST_F(SetupTest, DuplicateOfAConnectingNodeIsRefused) {
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol});
  const Node aNode = newNode(a->keys.pubkey, Address{});
  ASSERT_TRUE(reserveDial(*b->peerPool, aNode));
  listenB();
  LogCapture logs;
  auto d = dial();
  ASSERT_TRUE(runUntilSettled());
  const std::string out = logs.take();
  EXPECT_FALSE(accepts[0].read());
  EXPECT_NE(out.find("Duplicate connection in rlpxAccept"), std::string::npos);
  EXPECT_NE(out.find("reason=AlreadyConnected"), std::string::npos);
  EXPECT_EQ(b->peerPool->connectingNodes.count(aNode), 1u);  // the dial under way keeps its entry
}

TEST_F(SetupTest, HostileHandshakeInputEndsOnlyThatSetUp) {
  P2pSettings fast;
  fast.helloTimeout = horlo::milliseconds(300);  // a prefix announcing more bytes waits for them
  b = makeTestNode({DemoProtocol}, fast);
  listenB();
  // A well-sealed auth whose contents are no valid signature, key or list.
  auto junkAuth = [&](Bytes plain) { return rlpxtest::sealEip8(b->keys.pubkey, plain); };
  eth::rlp::RlpWriter w;
  w.startList(4);
  w.appendBlob(Bytes(65, 0xFF));
  w.appendBlob(Bytes(64, 0xFF));
  w.appendBlob(Bytes(32, 1));
  w.appendInt(4);
  std::vector<Bytes> inputs = {
      Bytes(400, 0xAB),       // not ECIES
      Bytes(307, 0x00),       // legacy length, zero key
      junkAuth(w.finish()),   // signature and key that do not parse
      junkAuth(Bytes{0xC0}),  // an empty list
      junkAuth(Bytes(150, 0x82)),
  };
  for (const Bytes& in : inputs) {
    auto t = rawClient();
    horlo::write(t, in);
  }
  ASSERT_TRUE(runUntil([&] { return accepts.size() == inputs.size() && settled(); }, 2000));
  for (auto& f : accepts) EXPECT_FALSE(f.read());
  // A peer that hangs up in the middle of its auth.
  auto t = rawClient();
  horlo::write(t, Bytes(100, 1));
  runTurns(3);
  horlo::close(t);
  ASSERT_TRUE(runUntil([&] { return accepts.size() == inputs.size() + 1 && settled(); }, 500));
  EXPECT_FALSE(accepts.back().read());
}

// Each way a dial fails has its own line; a static node's failure is
// noted with the error's text (and the reason of a disconnect).
TEST_F(SetupTest, DialFailuresAreLoggedByKind) {
  enum class Peer : uint8_t { HangsUp, Silent, ShareNothing };
  struct Case {
    Peer peer;
    const char* level;
    const char* text;
    const char* noted;
  } cases[] = {
      {Peer::HangsUp, "TRC", "Connection dropped in rlpxConnect", "Data incomplete!"},
      {Peer::Silent, "TRC", "Disconnect during rlpxConnect", "Protocol handshake was not received in time. (MessageTimeout)"},
      {Peer::ShareNothing, "TRC", "Disconnecting useless peer", "Useless peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    P2pSettings fast;
    fast.helloTimeout = horlo::milliseconds(300);
    a = makeTestNode({DemoProtocol}, fast);
    b = makeTestNode({c.peer == Peer::ShareNothing ? ZedProtocol : DemoProtocol});
    listenB(c.peer != Peer::ShareNothing);
    a->peerPool->staticNodes[nodeB()] = StaticNodeState{};
    LogCapture logs;
    auto d = dial();
    if (c.peer == Peer::HangsUp) {
      runUntil([&] { return raw.size() == 1; }, 200);
      if (!raw.empty()) horlo::close(raw[0]);
    }
    const bool done = runUntilSettled(500);
    const std::string out = logs.take();
    ASSERT_TRUE(done);
    EXPECT_FALSE(d.read());
    const size_t at = out.find(c.text);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(out.rfind('\n', at) + 1, 3), c.level);
    EXPECT_EQ(a->peerPool->staticNodes[nodeB()].lastFailure, c.noted);
    TearDown();
    SetUp();
  }
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each garbage auth fails its set-up with one ERROR line: a burst of them
// writes the first few lines of the window, then one line with the count.
TEST_F(SetupTest, BurstOfGarbageAuthsWritesLimitedLines) {
  P2pSettings limited;
  limited.setupLogLinesPerWindow = 3;
  limited.setupLogWindow = horlo::milliseconds(1000);
  b = makeTestNode({DemoProtocol}, limited);
  listenB();
  // A size prefix announcing the rest of 512 bytes, all of which arrive.
  Bytes garbage(512, 0x5A);
  garbage[0] = 0x01;
  garbage[1] = 0xFE;
  constexpr size_t burst = 20;
  LogCapture logs;
  const horlo::Moment start = horlo::now();
  for (size_t i = 0; i < burst; ++i) horlo::write(rawClient(), garbage);
  const bool done = runUntil([&] { return accepts.size() == burst && settled(); }, 2000);
  const horlo::Moment windowEnd = start + horlo::milliseconds(1100);
  runUntil([&] { return horlo::now() >= windowEnd; }, 1000);
  const std::string out = logs.take();
  ASSERT_TRUE(done);
  for (auto& f : accepts) EXPECT_FALSE(f.read());
  EXPECT_EQ(countOf(out, "Unexpected exception in rlpxAccept"), 3u + 1) << out;  // the count line names it too
  EXPECT_EQ(countOf(out, "err=\"Error: EciesError\""), 3u);
  EXPECT_EQ(countOf(out, "Repeated log lines suppressed"), 1u);
  EXPECT_NE(out.find("count=17"), std::string::npos);
  // The count line comes under the topic of the lines it stands for.
  const size_t line = out.find("Repeated log lines suppressed");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(out.substr(line, out.find('\n', line) - line).find("topics=\"rlpx\""), std::string::npos) << out;
}

TEST_F(SetupTest, CorruptedAckIsReportedWithItsStatus) {
  P2pSettings fast;
  fast.helloTimeout = horlo::milliseconds(1000);
  a = makeTestNode({DemoProtocol}, fast);
  b = makeTestNode({DemoProtocol});
  listenB(true);
  LogCapture logs;
  auto d = dial();
  ASSERT_TRUE(runUntil([&] { return raw.size() == 1; }, 200));
  Bytes ack(210, 0x5A);
  ack[0] = 0x00;  // a size prefix too small for ECIES
  ack[1] = 0x50;
  horlo::write(raw[0], ack);
  ASSERT_TRUE(runUntil([&] { return d.finished(); }, 500));
  const std::string out = logs.take();
  EXPECT_FALSE(d.read());
  EXPECT_NE(out.find("Unexpected exception in rlpxConnect"), std::string::npos);
  EXPECT_NE(out.find("err=\"Error: EciesError\""), std::string::npos);
  EXPECT_NE(out.find("exc=CatchableError"), std::string::npos);
}

// A hand-driven initiator in the legacy form against the accepting side:
// the ack answers in the same form, hello is exactly the canonical version-4
// list, a ping before hello is dropped, and a ping after it gets one pong.
TEST_F(SetupTest, AcceptingSideSpeaksTheWireFormatByteForByte) {
  demoHandshake = DemoHandshake::Off;
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol});
  listenB();
  PeerRef me = handshakeAsInitiator(rawClient(), false);

  auto helloFut = recvMsg(me);
  ASSERT_TRUE(runUntil([&] { return helloFut.finished(); }));
  const Bytes body = helloFut.read().data.bytes.toSeq();
  eth::rlp::RlpWriter want;
  want.appendInt(0);
  want.startList(5);
  want.appendInt(4);
  want.appendImpl(std::string_view(b->clientId));
  want.startList(1);
  want.startList(2);
  want.appendImpl(std::string_view("demo"));
  want.appendInt(1);
  want.appendInt(server->local.port);
  want.appendBlob(eth::keys::getRaw(b->keys.pubkey));
  EXPECT_EQ(body, want.finish());

  LogCapture logs;
  sendMsg(me, Bytes{0x02, 0xC0});
  hello(me, 4, "other-client/9", {{"demo", 1}}, 30303, eth::keys::getRaw(a->keys.pubkey));
  ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }));
  const std::string out = logs.take();
  ASSERT_TRUE(accepts[0].read());
  EXPECT_NE(out.find("Dropped RLPX message"), std::string::npos);
  EXPECT_NE(out.find("msg=ping"), std::string::npos);
  EXPECT_EQ(out.find("not its public key"), std::string::npos);

  sendMsg(me, Bytes{0x02, 0xC0});
  auto pongFut = recvMsg(me);
  ASSERT_TRUE(runUntil([&] { return pongFut.finished(); }));
  EXPECT_EQ(pongFut.read().data.bytes.toSeq(), (Bytes{0x03, 0xC0}));
  me->transport = nullptr;
}

// Each frame before hello writes a WARN line: a burst of them writes the
// first few lines of the window, then one line with the count, and the
// set-up still completes on the hello that follows.
TEST_F(SetupTest, BurstOfFramesBeforeHelloWritesLimitedLines) {
  demoHandshake = DemoHandshake::Off;
  P2pSettings limited;
  limited.setupLogLinesPerWindow = 3;
  limited.setupLogWindow = horlo::milliseconds(300);
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol}, limited);
  listenB();
  PeerRef me = handshakeAsInitiator(rawClient(), false);
  auto helloFut = recvMsg(me);
  ASSERT_TRUE(runUntil([&] { return helloFut.finished(); }));

  constexpr size_t burst = 20;
  LogCapture logs;
  const horlo::Moment start = horlo::now();
  for (size_t i = 0; i < burst; ++i) sendMsg(me, Bytes{0x02, 0xC0});
  hello(me, 4, "other-client/9", {{"demo", 1}}, 30303, eth::keys::getRaw(a->keys.pubkey));
  const bool done = runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); });
  const horlo::Moment windowEnd = start + horlo::milliseconds(400);
  runUntil([&] { return horlo::now() >= windowEnd; }, 1000);
  const std::string out = logs.take();
  ASSERT_TRUE(done);
  EXPECT_TRUE(accepts[0].read());
  EXPECT_EQ(countOf(out, "Dropped RLPX message"), 3u + 1) << out;  // the count line names it too
  EXPECT_EQ(countOf(out, "msg=ping"), 3u);
  EXPECT_EQ(countOf(out, "Repeated log lines suppressed"), 1u);
  EXPECT_NE(out.find("count=17"), std::string::npos) << out;
  me->transport = nullptr;
}

TEST_F(SetupTest, HelloWithAnotherKeyIsOnlyWarnedAbout) {
  demoHandshake = DemoHandshake::Off;
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol});
  listenB();
  PeerRef me = handshakeAsInitiator(rawClient(), true);
  LogCapture logs;
  hello(me, 5, "x", {{"demo", 1}}, 1, toolbin::ByteArray<64>{});  // no key at all
  ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }));
  const std::string out = logs.take();
  PeerRef pb = accepts[0].read();
  ASSERT_TRUE(pb);
  EXPECT_NE(out.find("A Remote nodeId is not its public key"), std::string::npos);
  EXPECT_EQ(pb->remote->node.pubkey, a->keys.pubkey);  // the auth's key, never hello's
  me->transport = nullptr;
}

// A hello is decoded whole before anything is checked: one as large as a
// frame would hold millions of capabilities.
TEST_F(SetupTest, HelloAboveTheBaseLimitEndsTheSetUpUndecoded) {
  demoHandshake = DemoHandshake::Off;
  struct Case {
    int fillers;  // capabilities besides the shared one, ~5 bytes each
    bool accepted;
  } cases[] = {{1000, true}, {4000, false}};
  b = makeTestNode({DemoProtocol});
  listenB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fillers);
    a = makeTestNode({DemoProtocol});  // a new key: the last one is still connecting at b
    for (auto& f : accepts)
      if (f.completed() && f.read()) closePeer(f.read());
    accepts.clear();
    PeerRef me = handshakeAsInitiator(rawClient(), true);
    std::vector<Capability> caps{{"demo", 1}};
    for (int i = 0; i < c.fillers; ++i) caps.push_back({"zz", i});
    LogCapture logs;
    hello(me, 5, "x", caps, 1, eth::keys::getRaw(a->keys.pubkey));
    ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }));
    const std::string out = logs.take();
    EXPECT_EQ(bool(accepts[0].read()), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(out.find("Unexpected disconnect during rlpxAccept"), std::string::npos);
      EXPECT_NE(out.find("RLPx base protocol message exceeds maximum size"), std::string::npos);
      EXPECT_EQ(out.find("Failed rlp.read"), std::string::npos);
    }
    me->transport = nullptr;
  }
}

TEST_F(SetupTest, DisconnectBeforeHelloThatIsNoListIsAnRlpError) {
  a = makeTestNode({DemoProtocol});
  b = makeTestNode({DemoProtocol});
  listenB();
  PeerRef me = handshakeAsInitiator(rawClient(), true);
  LogCapture logs;
  sendMsg(me, Bytes{0x01, 0x04});
  ASSERT_TRUE(runUntil([&] { return accepts.size() == 1 && accepts[0].finished(); }));
  const std::string out = logs.take();
  EXPECT_FALSE(accepts[0].read());
  EXPECT_NE(out.find("Rlp error in rlpxAccept"), std::string::npos);
  me->transport = nullptr;
}

TEST_F(SetupTest, PeerTextsCannotBreakLogLines) {
  a = makeTestNode({DemoProtocol});
  a->clientId = "evil\nINF fake line \x1b[31mred";
  b = makeTestNode({DemoProtocol});
  listenB();
  LogCapture logs;
  auto d = dial();
  ASSERT_TRUE(runUntilSettled());
  const std::string out = logs.take();
  ASSERT_TRUE(accepts[0].read());
  EXPECT_NE(out.find("Received Hello"), std::string::npos);
  EXPECT_EQ(out.find("\nINF fake line"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[31mred"), std::string::npos);
}

}  // namespace
}  // namespace p2ptest
