// Sessions on real frames: the base protocol, the receive loop and its error
// policy, sending, ending sessions, awaited messages and requests.
#include <gtest/gtest.h>

#include "eth/common/utils.hpp"
#include "eth/p2p/session_protocols.hpp"
#include "support/peer_pair.hpp"

namespace p2ptest {
namespace {

using namespace eth::p2p;
using horlo::Future;

Bytes noteBody(int64_t id, uint64_t value) {
  eth::rlp::RlpWriter w;
  w.appendInt(id);
  w.appendInt(value);
  return w.takeOutput();
}

class SessionTest : public PeerPairFixture {
protected:
  void SetUp() override {
    registerTestProtocols();
    demoHandshake = DemoHandshake::Off;
    if (std::getenv("P2P_TEST_LOG") != nullptr) scrivel::setLogLevel(scrivel::LogLevel::TRACE);
    PeerPairFixture::SetUp();
  }
  // a dispatches; b is driven by the test.
  void rawB(P2pSettings settings = {}) { connectPeers({DemoProtocol, ZedProtocol}, {DemoProtocol, ZedProtocol}, true, false, settings); }

  DemoPeer& demoA() { return *getState<DemoPeer>(*a.peer); }
};

TEST_F(SessionTest, PingIsAnsweredByExactlyOnePong) {
  rawB();
  // Any list is accepted as a ping's empty list.
  for (Bytes ping : {Bytes{0x02, 0xC0}, Bytes{0x02, 0xC1, 0x05}}) {
    sendBody(b, ping);
    auto body = readBody(b);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (Bytes{0x03, 0xC0}));
  }
  sendBody(b, {0x03, 0xC0});  // a pong changes nothing and is not answered
  EXPECT_FALSE(readBody(b, 20));
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
}

TEST_F(SessionTest, SubProtocolMessagesReachTheirHandlersWithTypedState) {
  rawB();
  sendBody(b, noteBody(17, 5));    // demo "note"
  sendBody(b, noteBody(143, 6));   // demo "last"
  sendBody(b, noteBody(144, 7));   // zed "zping"
  ASSERT_TRUE(runUntil([&] { return demoA().notes == 2; }));
  EXPECT_EQ(demoA().lastNote, 6u);
  EXPECT_EQ(getNetworkState<DemoNetwork>(*a.node)->notes, 2);
}

}  // namespace
}  // namespace p2ptest
