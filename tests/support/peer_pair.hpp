// Two connected RLPx sessions over a real loopback TCP pair, with mirrored
// frame secrets and without the auth/ack handshake, so dispatchers, the base
// protocol and sub-protocols are tested on real frames.
//
//   class MyTest : public p2ptest::PeerPairFixture {};
//   TEST_F(MyTest, Ping) {
//     connectPeers({MyProtocol}, {MyProtocol});        // both dispatch
//     ...
//   }
//
// A side made with `dispatch = false` runs no receive loop: the test reads
// its frames with readMsg() and writes crafted frames with sendRaw().
#pragma once

#include <vector>

#include "ciphra/keccak.hpp"
#include "scrivel/scrivel.hpp"
#include "eth/p2p.hpp"
#include "eth/p2p/p2p_backends_helpers.hpp"
#include "eth/p2p/rlpx.hpp"
#include "support/stream_pair.hpp"

namespace p2ptest {

// Log lines written while it lives, at every level, without the colour
// sequences of the line format.
class LogCapture {
public:
  LogCapture() {
    scrivel::setLogLevel(scrivel::LogLevel::TRACE);
    ::testing::internal::CaptureStdout();
  }
  std::string take() { return plain(::testing::internal::GetCapturedStdout()); }
  static std::string plain(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      out.push_back(raw[i]);
    }
    return out;
  }
};

using eth::p2p::EthereumNodeRef;
using eth::p2p::PeerRef;
using eth::p2p::ProtocolInfo;
using toolbin::Bytes;

// A node object for tests, made as the program makes one: fresh keys, the
// given protocols (kept in cmp order, with their node states) and an empty
// pool. Freezes the registry.
inline EthereumNodeRef makeTestNode(std::vector<ProtocolInfo> protocols, eth::p2p::P2pSettings settings = {},
                                    int64_t minPeers = 10) {
  using namespace eth::p2p;
  EthereumNodeRef node = newEthereumNode({.keys = eth::keys::newKeyPair(),
                                          .clientId = "test-node/1.0",
                                          .address = Address{horlo::parseIpAddress("127.0.0.1"), 0, 0},
                                          .minPeers = minPeers,
                                          .settings = settings});
  for (ProtocolInfo p : protocols) addCapability(*node, p);
  return node;
}

class PeerPairFixture : public horlo::testing::StreamPairFixture {
protected:
  struct Side {
    EthereumNodeRef node;
    PeerRef peer;
  };

  void TearDown() override {
    resetPeers();
    StreamPairFixture::TearDown();
  }

  // Ends both sessions' transports and forgets them (for table-driven tests
  // that connect a new pair per case).
  void resetPeers() {
    for (Side* s : {&a, &b}) {
      if (s->peer) {
        s->peer->awaitedMessages.clear();
        s->peer->outstandingRequests.clear();
        if (s->peer->transport && !horlo::closed(s->peer->transport)) horlo::close(s->peer->transport);
      }
    }
    runTurns(5);
    a = {};
    b = {};
  }

  // Both sides' secrets: one key pair, and each side's egress MAC is the
  // other's ingress MAC.
  static void mirrorSecrets(eth::p2p::Peer& x, eth::p2p::Peer& y) {
    eth::p2p::ConnectionSecret sx, sy;
    for (size_t i = 0; i < 32; ++i) {
      sx.aesKey[i] = sy.aesKey[i] = static_cast<uint8_t>(i + 1);
      sx.macKey[i] = sy.macKey[i] = static_cast<uint8_t>(0xA0 + i);
    }
    ciphra::KeccakContext m1, m2;
    ciphra::init(m1);
    ciphra::update(m1, std::string_view("one way"));
    ciphra::init(m2);
    ciphra::update(m2, std::string_view("the other way"));
    sx.egressMac = m1;
    sx.ingressMac = m2;
    sy.egressMac = m2;
    sy.ingressMac = m1;
    eth::p2p::initSecretState(sx, x.secretsState);
    eth::p2p::initSecretState(sy, y.secretsState);
  }

  // Connects a (client side) and b (accepted side). A side that dispatches
  // gets its dispatcher from the other's capabilities, runs its receive loop
  // and is Connected; set `settings` to shorten time limits.
  void connectPeers(std::vector<ProtocolInfo> protosA, std::vector<ProtocolInfo> protosB, bool dispatchA = true,
                    bool dispatchB = true, eth::p2p::P2pSettings settings = {}) {
    a.node = makeTestNode(protosA, settings);
    b.node = makeTestNode(protosB, settings);
    auto [ta, tb] = makePair();
    a.peer = horlo::makeRc<eth::p2p::Peer>();
    b.peer = horlo::makeRc<eth::p2p::Peer>();
    a.peer->network = a.node;
    b.peer->network = b.node;
    a.peer->transport = ta;
    b.peer->transport = tb;
    eth::p2p::Address addr;
    addr.ip = horlo::parseIpAddress("127.0.0.1");
    addr.tcpPort = addr.udpPort = horlo::remoteAddress(ta).port;
    a.peer->remote = eth::p2p::newNode(b.node->keys.pubkey, addr);
    addr.tcpPort = addr.udpPort = horlo::remoteAddress(tb).port;
    b.peer->remote = eth::p2p::newNode(a.node->keys.pubkey, addr);
    mirrorSecrets(*a.peer, *b.peer);
    if (dispatchA) activate(a, b.node->capabilities);
    if (dispatchB) activate(b, a.node->capabilities);
  }

  static void activate(Side& s, const std::vector<eth::p2p::Capability>& theirs) {
    eth::p2p::initPeerState(*s.peer, theirs);
    eth::p2p::startDispatchLoop(s.peer);
    s.peer->connectionState = eth::p2p::ConnectionState::Connected;
  }

  // Puts the side's peer in its node's pool, as the pool would (once).
  static void enterPool(Side& s) {
    const auto& live = s.node->peerPool->connectedNodes;
    if (auto it = live.find(s.peer->remote); it != live.end() && it->second == s.peer) return;
    auto admitted = eth::p2p::admitSession(s.node->peerPool, s.peer, eth::p2p::SessionSide::Ours);
    ASSERT_TRUE(admitted.completed() && admitted.read());
  }

  // Writes bytes as they are (a whole frame, or a piece of one).
  void sendRaw(Side& s, Bytes wire) {
    auto w = horlo::write(s.peer->transport, std::move(wire));
    ASSERT_TRUE(runUntil([&] { return w.finished(); }, 5000));
  }
  // One frame of `body` from side s, framed with its secrets, written raw.
  void sendBody(Side& s, Bytes body) { sendRaw(s, eth::p2p::encryptMsg(body, s.peer->secretsState)); }

  // The next frame's body as the side receives it (message id included);
  // nullopt when the session ends or nothing comes within the turns.
  std::optional<Bytes> readBody(Side& s, int maxTurns = 200) {
    auto f = eth::p2p::recvMsg(s.peer);
    if (!runUntil([&] { return f.finished(); }, maxTurns)) {
      f.cancel();
      runTurns(2);
      return std::nullopt;
    }
    if (!f.completed()) return std::nullopt;
    return f.read().data.bytes.toSeq();
  }

  // True once the side's transport has been closed by the other end or by itself.
  bool peerClosedOn(Side& s) {
    uint8_t byte;
    auto f = horlo::timedReadExactly(s.peer->transport, &byte, 1, horlo::milliseconds(2000));
    runUntil([&] { return f.finished(); }, 400);
    return f.finished() && f.completed() && f.read().outcome == horlo::ReadOutcome::Eof;
  }

  Side a, b;
};

}  // namespace p2ptest
