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

// A frame whose header announces `size` body bytes, built with the side's
// secrets; only the header block (32 bytes) is returned.
Bytes headerOnly(eth::p2p::SecretState& s, uint64_t size) {
  Bytes body(static_cast<size_t>(size), 0x80);
  Bytes frame = eth::p2p::encryptMsg(body, s);
  frame.resize(32);
  return frame;
}

// A base-protocol body of exactly `total` bytes (256 or more): the id, then
// one list of empty strings.
Bytes baseBody(uint8_t id, size_t total) {
  const size_t n = total - 4;
  Bytes b{id, 0xF9, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(total, 0x80);
  return b;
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
  // Short close delay: a test that waits for the delayed close waits little.
  static P2pSettings quickClose() {
    P2pSettings s;
    s.closeDelay = horlo::milliseconds(30);
    return s;
  }
  void rawB(P2pSettings settings = quickClose()) { connectPeers({DemoProtocol, ZedProtocol}, {DemoProtocol, ZedProtocol}, true, false, settings); }

  DemoPeer& demoA() { return *getState<DemoPeer>(*a.peer); }
};

TEST_F(SessionTest, PingIsAnsweredByExactlyOnePong) {
  rawB();
  // Any list is accepted as a ping's empty list.
  const size_t limit = static_cast<size_t>(P2pSettings{}.maxBaseMessageSize);
  for (Bytes ping : {Bytes{0x02, 0xC0}, Bytes{0x02, 0xC1, 0x05}, baseBody(0x02, limit)}) {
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

TEST_F(SessionTest, BodyOfTheLimitIsReadAndOneByteMoreEndsTheSession) {
  P2pSettings settings;
  rawB(settings);
  // 0xA00000 bytes: id 17 (note), then an RLP integer, padded with a long
  // ignored tail: the note handler reads its one field and stops there.
  Bytes big(0xA00000, 0);
  big[0] = 0x11;
  big[1] = 0x09;
  sendBody(b, big);
  ASSERT_TRUE(runUntil([&] { return demoA().notes == 1; }, 20000));
  EXPECT_EQ(demoA().lastNote, 9u);

  // One byte more: refused from the header alone, before any body byte.
  sendRaw(b, headerOnly(b.peer->secretsState, 0xA00001));
  ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
  EXPECT_FALSE(readBody(b));  // no disconnect message, the stream just ends
}

// A peer may stay silent between frames as long as it likes, but once a
// header is in, the body must follow within the limit (counted from the
// header, however the body trickles in); a stalled body ends the session as
// a failed read does.
TEST_F(SessionTest, StalledFrameBodyEndsTheSessionWhileIdleSessionsStay) {
  P2pSettings settings = quickClose();
  settings.frameBodyTimeout = horlo::milliseconds(200);
  rawB(settings);
  auto waitMs = [&](int ms) {
    const horlo::Moment end = horlo::fromNow(horlo::milliseconds(ms));
    runUntil([&] { return horlo::now() >= end; }, 10 * ms);
  };
  waitMs(450);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);

  // Header and a first piece, the rest well within the limit: handled.
  const Bytes slow = encryptMsg(noteBody(17, 4), b.peer->secretsState);
  ASSERT_EQ(slow.size(), 64u);
  sendRaw(b, Bytes(slow.begin(), slow.begin() + 40));
  waitMs(100);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
  sendRaw(b, Bytes(slow.begin() + 40, slow.end()));
  ASSERT_TRUE(runUntil([&] { return demoA().notes == 1; }));

  // Header and a first piece, then silence.
  LogCapture logs;
  const Bytes stalled = encryptMsg(noteBody(17, 5), b.peer->secretsState);
  sendRaw(b, Bytes(stalled.begin(), stalled.begin() + 40));
  const horlo::Moment start = horlo::now();
  ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }, 500));
  const int64_t elapsed = horlo::toMilliseconds(horlo::now() - start);
  EXPECT_NE(logs.take().find("Dropped connection"), std::string::npos);
  EXPECT_GE(elapsed, 180);
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(demoA().notes, 1);
  EXPECT_FALSE(readBody(b));  // no disconnect message, the stream just ends
}

TEST(FrameBodyReads, BufferGrowsWithWhatHasArrived) {
  constexpr int64_t K = 1024, M = 1024 * 1024;
  struct Case {
    int64_t total, got, want;
  } cases[] = {{48, 0, 48}, {10 * M + 16, 0, 64 * K}, {10 * M + 16, 64 * K, 64 * K},
               {10 * M + 16, 128 * K, 128 * K}, {10 * M + 16, 8 * M, 2 * M + 16}};
  for (const auto& c : cases) EXPECT_EQ(bodyReadSize(c.total, c.got), c.want) << c.total << " " << c.got;
  // Reading a whole 10 MiB body never holds more than twice what came.
  int64_t got = 0;
  while (got < 10 * M + 16) {
    const int64_t next = got + bodyReadSize(10 * M + 16, got);
    EXPECT_LE(next, std::max<int64_t>(2 * got, 64 * K));
    got = next;
  }
}

TEST_F(SessionTest, UnreadableFramesEndTheSessionWithoutAMessage) {
  struct Case {
    const char* what;
    Bytes (*wire)(SecretState&);
  } cases[] = {
      {"bad header MAC",
       [](SecretState& s) {
         Bytes f = encryptMsg(noteBody(17, 1), s);
         f[20] ^= 1;
         return f;
       }},
      {"bad frame MAC",
       [](SecretState& s) {
         Bytes f = encryptMsg(noteBody(17, 1), s);
         f.back() ^= 1;
         return f;
       }},
      {"id of 5 bytes", [](SecretState& s) { return encryptMsg(Bytes{0x85, 1, 0, 0, 0, 0, 0xC0}, s); }},
      {"id is a list", [](SecretState& s) { return encryptMsg(Bytes{0xC1, 0x02, 0xC0}, s); }},
      {"id not canonical", [](SecretState& s) { return encryptMsg(Bytes{0x81, 0x02, 0xC0}, s); }},
      // Base-protocol messages are small: a large one is refused before its
      // payload is decoded.
      {"ping above the base limit",
       [](SecretState& s) { return encryptMsg(baseBody(0x02, size_t(P2pSettings{}.maxBaseMessageSize) + 1), s); }},
      {"hello above the base limit",
       [](SecretState& s) { return encryptMsg(baseBody(0x00, size_t(P2pSettings{}.maxBaseMessageSize) + 1), s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rawB();
    sendRaw(b, c.wire(b.peer->secretsState));
    ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
    EXPECT_FALSE(readBody(b));
    resetPeers();
  }
}

TEST_F(SessionTest, IdsWithoutAHandlerAreLoggedAndTheLoopGoesOn) {
  rawB();
  LogCapture logs;
  sendBody(b, {0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0});  // 0xFFFFFFFF reads as -1
  sendBody(b, noteBody(5, 1));                        // ids 4..15 are never assigned
  sendBody(b, noteBody(20, 1));                       // unregistered id inside demo's range
  sendBody(b, noteBody(272, 1));                      // beyond the table
  sendBody(b, noteBody(18, 1));                       // demo "fail": its handler raises
  sendBody(b, noteBody(17, 3));
  ASSERT_TRUE(runUntil([&] { return demoA().notes == 1; }));
  const std::string out = logs.take();
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Connected);
  for (const char* text : {"RLPx message with an invalid id -1 on a connection supporting demo,zed",
                           "RLPx message with an invalid id 5 on", "RLPx message with an invalid id 20 on",
                           "RLPx message with an invalid id 272 on", "demo handler refused"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  EXPECT_NE(out.find("msg=-1"), std::string::npos);
  EXPECT_NE(out.find("msg=fail"), std::string::npos);
}

TEST_F(SessionTest, UndecodablePayloadIsAnsweredWithBreachOfProtocolThenClosed) {
  P2pSettings settings;
  settings.closeDelay = horlo::milliseconds(150);
  rawB(settings);
  sendBody(b, {0x11, 0xC1, 0x01});  // note expects an integer, gets a list
  auto body = readBody(b);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Bytes{0x01, 0xC1, 0x02}));
  // The session ends once its message has left, a turn or two after the
  // other side has read it.
  EXPECT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }, 20));
  EXPECT_FALSE(horlo::closed(a.peer->transport));  // the peer has the close delay to hang up
  const horlo::Moment start = horlo::now();
  EXPECT_TRUE(peerClosedOn(b));
  EXPECT_GE(toMilliseconds(horlo::now() - start), 100);
}

Bytes helloBody(int items, size_t nodeIdLen) {
  eth::rlp::RlpWriter w;
  w.appendInt(0);
  w.startList(items);
  w.appendInt(4);
  w.appendImpl(std::string_view("c"));
  w.startList(0);
  w.appendInt(30303);
  w.appendBlob(Bytes(nodeIdLen, 7));
  for (int i = 5; i < items; ++i) w.appendInt(i);
  return w.takeOutput();
}

TEST_F(SessionTest, HelloOnARunningSessionIsOnlyCheckedForItsForm) {
  struct Case {
    const char* what;
    Bytes body;
    bool ends;
    const char* failedRead;  // the dataType of the "Failed rlp.read" line, or null
  } cases[] = {
      {"five fields", helloBody(5, 64), false, nullptr},
      {"a sixth field", helloBody(6, 64), false, nullptr},
      {"a 63-byte node id", helloBody(5, 63), true, "dataType=\"array[0..63, byte]\""},
      {"not a list", Bytes{0x80, 0x05}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rawB();
    LogCapture logs;
    sendBody(b, c.body);
    sendBody(b, noteBody(17, 1));
    if (c.ends) {
      auto body = readBody(b);
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, (Bytes{0x01, 0xC1, 0x02}));
    } else {
      ASSERT_TRUE(runUntil([&] { return demoA().notes == 1; }));
    }
    const std::string out = logs.take();
    if (c.failedRead != nullptr) {
      EXPECT_NE(out.find("Failed rlp.read"), std::string::npos);
      EXPECT_NE(out.find(c.failedRead), std::string::npos);
    } else {
      EXPECT_EQ(out.find("Failed rlp.read"), std::string::npos);
    }
    resetPeers();
  }
}

TEST_F(SessionTest, ReceivedDisconnectEndsTheSessionWithoutAnswer) {
  for (uint8_t reason : {uint8_t{4}, uint8_t{12}}) {
    rawB();
    enterPool(a);
    const double gauge = eth::connectedPeersValue();
    sendBody(b, {0x01, 0xC1, reason});
    ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
    EXPECT_FALSE(readBody(b));
    EXPECT_TRUE(a.node->peerPool->connectedNodes.empty());
    EXPECT_EQ(eth::connectedPeersValue(), gauge - 1);
    resetPeers();
  }
}

TEST_F(SessionTest, DisconnectRunsOnceAndNotifiesWithTheCloseDelay) {
  P2pSettings settings;
  settings.closeDelay = horlo::milliseconds(100);
  rawB(settings);
  enterPool(a);
  const double gauge = eth::connectedPeersValue();
  auto first = disconnect(a.peer, DisconnectionReason::BreachOfProtocol, true);
  auto second = disconnect(a.peer, DisconnectionReason::TcpError, true);  // while the first is under way
  EXPECT_TRUE(second.finished());
  ASSERT_TRUE(runUntil([&] { return first.finished(); }));
  EXPECT_EQ(eth::connectedPeersValue(), gauge - 1);
  auto third = disconnect(a.peer, DisconnectionReason::TcpError, false);
  EXPECT_TRUE(third.finished());
  EXPECT_EQ(eth::connectedPeersValue(), gauge - 1);  // unchanged by the repeats
  auto body = readBody(b);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Bytes{0x01, 0xC1, 0x02}));
  EXPECT_FALSE(readBody(b, 3));  // exactly one message
  EXPECT_TRUE(peerClosedOn(b));

  // A removal of a peer that is not the pool's entry for its node changes nothing.
  rawB();
  enterPool(a);
  Peer other;
  other.remote = a.peer->remote;
  removePeer(*a.node, other, DisconnectionReason::ClientQuitting);
  EXPECT_EQ(a.node->peerPool->connectedNodes.size(), 1u);
}

TEST_F(SessionTest, PeerHangingUpEndsAConnectedSessionWithClientQuitting) {
  rawB();
  enterPool(a);
  LogCapture logs;
  horlo::close(b.peer->transport);
  ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
  EXPECT_NE(logs.take().find("Dropped connection"), std::string::npos);
  EXPECT_TRUE(a.node->peerPool->connectedNodes.empty());
}

TEST_F(SessionTest, DisconnectWithoutNotificationClosesAtOnce) {
  rawB();
  auto d = disconnect(a.peer, DisconnectionReason::ClientQuitting, false);
  EXPECT_TRUE(horlo::closed(a.peer->transport));
  ASSERT_TRUE(runUntil([&] { return d.finished(); }));
  EXPECT_FALSE(readBody(b));
}

// A session that ended with a disconnect message leaves only its transport
// to the delayed close, and nothing at all once the transport has closed,
// whichever way the session ended and whichever side closed. The close delay
// outlasts the test, so each case's loop turns end with the delayed close
// still armed: the sanitizer build sees anything left in a cycle.
TEST_F(SessionTest, SessionsEndedWithAMessageAreReleasedBeforeTheirCloseDelay) {
  enum class Ending : uint8_t { MalformedPayload, OwnersDisconnect };
  enum class Closer : uint8_t { Owner, OtherSide };
  P2pSettings settings;
  settings.closeDelay = horlo::seconds(30);
  for (Ending ending : {Ending::MalformedPayload, Ending::OwnersDisconnect}) {
    for (Closer closer : {Closer::Owner, Closer::OtherSide}) {
      SCOPED_TRACE(std::string(ending == Ending::MalformedPayload ? "malformed payload" : "owner's disconnect") +
                   (closer == Closer::Owner ? ", owner closes" : ", other side closes"));
      rawB(settings);
      enterPool(a);
      Future<void> ended;
      if (ending == Ending::MalformedPayload) {
        sendBody(b, {0x11, 0xC1, 0x01});  // note expects an integer, gets a list
      } else {
        ended = disconnect(a.peer, DisconnectionReason::DisconnectRequested, true);
      }
      auto body = readBody(b);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)[0], 0x01);
      EXPECT_FALSE(horlo::closed(a.peer->transport));  // the delay has begun
      horlo::close(closer == Closer::Owner ? a.peer->transport : b.peer->transport);
      if (ended) {
        ASSERT_TRUE(runUntil([&] { return ended.finished(); }));
        EXPECT_TRUE(ended.completed());
        ended = {};  // a finished procedure's future still holds its parameters
      }
      // Only the test's own reference is left.
      EXPECT_TRUE(runUntil([&] { return a.peer->rcCount() == 1; }, 50)) << a.peer->rcCount();
      EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
      resetPeers();
    }
  }
}

// The delayed close on its own: it closes after its delay, ends as soon as
// someone else closes the transport, and a cancelled one closes nothing.
TEST_F(SessionTest, DelayedCloseWaitsForItsDelayOrAnEarlierClose) {
  rawB();
  auto w = waitAndClose(a.peer, horlo::milliseconds(20));
  EXPECT_FALSE(horlo::closed(a.peer->transport));
  ASSERT_TRUE(runUntil([&] { return w.finished(); }));
  EXPECT_TRUE(w.completed());
  EXPECT_TRUE(horlo::closed(a.peer->transport));
  resetPeers();

  rawB();
  w = waitAndClose(a.peer, horlo::seconds(30));
  horlo::close(a.peer->transport);
  ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
  EXPECT_TRUE(w.completed());
  resetPeers();

  rawB();
  w = waitAndClose(a.peer, horlo::seconds(30));
  runTurns(1);
  w.cancel();
  ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
  EXPECT_TRUE(w.cancelled());
  runTurns(2);
  EXPECT_FALSE(horlo::closed(a.peer->transport));
}

TEST_F(SessionTest, DisconnectAndRaiseCarriesReasonAndText) {
  rawB();
  auto f = disconnectAndRaise(a.peer, DisconnectionReason::MessageTimeout, "too slow");
  ASSERT_TRUE(runUntil([&] { return f.finished(); }));
  ASSERT_TRUE(f.failed());
  try {
    std::rethrow_exception(f.readError());
  } catch (const PeerDisconnected& e) {
    EXPECT_EQ(e.reason, DisconnectionReason::MessageTimeout);
    EXPECT_EQ(std::string(e.what()).substr(0, 8), "too slow");
  }
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
}

TEST_F(SessionTest, UnawaitedSendsArriveInCallOrder) {
  rawB();
  auto s1 = dsl::send(a.peer, DemoNote, noteObj{1});
  auto s2 = dsl::send(a.peer, DemoLast, noteObj{2});
  auto first = readBody(b);
  auto second = readBody(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, noteBody(17, 1));
  EXPECT_EQ(*second, noteBody(143, 2));
  EXPECT_TRUE(s1.completed() && s2.completed());
}

TEST_F(SessionTest, OversizedMessageFailsItsSendAndEndsOnlyThatSession) {
  rawB();
  Bytes huge(MaxRlpxFrameBodySize + 1, 0x80);
  auto f = sendMsg(a.peer, huge);
  ASSERT_TRUE(runUntil([&] { return f.finished(); }));
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(f.read(), toolbin::OverflowError);
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
}

TEST_F(SessionTest, PeerThatNeverReadsIsDisconnectedPastTheUnsentLimit) {
  P2pSettings settings;
  settings.maxUnsentBytes = 256 * 1024;
  rawB(settings);  // b never reads
  Bytes chunk(60000, 0x80);
  chunk[0] = 0x02;  // never looked at by b
  std::vector<Future<void>> sends;
  for (int i = 0; i < 400 && a.peer->connectionState == ConnectionState::Connected; ++i) {
    sends.push_back(sendMsg(a.peer, chunk));
    runTurns(1);
  }
  ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
  EXPECT_LE(a.peer->unsentBytes, settings.maxUnsentBytes);
  bool limitHit = false;
  runUntil([&] { return std::all_of(sends.begin(), sends.end(), [](auto& f) { return f.finished(); }); });
  for (auto& f : sends)
    if (f.failed()) try { f.read(); } catch (const horlo::TransportLimitError&) { limitHit = true; } catch (...) {}
  EXPECT_TRUE(limitHit);
}

// A disconnect message stuck behind frames that a peer never reads, below
// the unsent limit, must not hold the session: the close delay bounds its
// wait, then the transport closes and every stuck send fails.
TEST_F(SessionTest, DisconnectMessageThatCannotLeaveEndsTheSessionAfterTheCloseDelay) {
  rawB();  // b never reads
  Bytes chunk(1 << 20, 0x80);
  chunk[0] = 0x02;  // never looked at by b
  std::vector<Future<void>> sends;
  const auto stalled = [&] {
    return std::any_of(sends.begin(), sends.end(), [](const Future<void>& f) { return !f.finished(); });
  };
  for (int i = 0; i < 24 && !(stalled() && i >= 4); ++i) {
    sends.push_back(sendMsg(a.peer, chunk));
    runTurns(2);
  }
  ASSERT_TRUE(stalled());
  ASSERT_LT(a.peer->unsentBytes, P2pSettings{}.maxUnsentBytes);
  LogCapture logs;
  sendBody(b, {0x11, 0xC1, 0x01});  // a malformed payload: a answers with a disconnect message
  EXPECT_TRUE(runUntil([&] { return horlo::closed(a.peer->transport); }, 100));
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
  EXPECT_TRUE(runUntil([&] { return !stalled(); }, 100));
  EXPECT_NE(logs.take().find("Failed to deliver disconnect message"), std::string::npos);
}

// Each pong waiting to be written holds about a kilobyte of send state
// besides its 64 bytes: a peer that pings and never reads must meet the
// limit by what that costs, not by the bytes alone (some 4,000 pongs here).
TEST_F(SessionTest, PeerThatPingsAndNeverReadsIsDisconnectedBeforePongsPileUp) {
  P2pSettings settings = quickClose();
  settings.maxUnsentBytes = 256 * 1024;
  rawB(settings);  // b never reads a's pongs
  int sent = 0;
  while (sent < 20000 && a.peer->connectionState == ConnectionState::Connected) {
    Bytes batch;
    for (int i = 0; i < 50; ++i) {
      Bytes f = encryptMsg(Bytes{0x02, 0xC0}, b.peer->secretsState);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    sent += 50;
    sendRaw(b, std::move(batch));
    runTurns(3);
  }
  ASSERT_TRUE(runUntil([&] { return a.peer->connectionState == ConnectionState::Disconnected; }));
  EXPECT_LT(sent, 1000);  // the socket buffers take a few hundred besides
}

TEST_F(SessionTest, NextMsgWaitersShareOneFutureAndANewOneAfterwards) {
  rawB();
  auto w1 = dsl::nextMsg(*a.peer, DemoNote);
  auto w2 = dsl::nextMsg(*a.peer, DemoNote);
  EXPECT_TRUE(w1 == w2);
  sendBody(b, noteBody(17, 42));
  ASSERT_TRUE(runUntil([&] { return w1.finished(); }));
  EXPECT_EQ(w1.read().value, 42u);
  EXPECT_EQ(w2.read().value, 42u);
  EXPECT_EQ(demoA().notes, 1);  // the handler ran as well
  EXPECT_FALSE(a.peer->awaitedMessages[17]);
  auto w3 = dsl::nextMsg(*a.peer, DemoNote);
  EXPECT_FALSE(w3 == w1);
  EXPECT_FALSE(w3.finished());
  // A handler that fails still lets the awaiting caller be served.
  auto wf = dsl::nextMsg(*a.peer, DemoFail);
  sendBody(b, noteBody(18, 7));
  ASSERT_TRUE(runUntil([&] { return wf.finished(); }));
  EXPECT_EQ(wf.read().value, 7u);
}

TEST_F(SessionTest, HandshakeTimesOutWithMessageTimeoutOrCompletesInTime) {
  P2pSettings settings;
  settings.statusTimeout = horlo::milliseconds(120);
  demoHandshake = DemoHandshake::Silent;
  rawB(settings);
  auto h = DemoProtocol->handshake(a.peer);
  ASSERT_TRUE(runUntil([&] { return h.finished(); }, 300));
  ASSERT_TRUE(h.failed());
  try {
    std::rethrow_exception(h.readError());
  } catch (const PeerDisconnected& e) {
    EXPECT_EQ(e.reason, DisconnectionReason::MessageTimeout);
    EXPECT_NE(std::string(e.what()).find("Protocol handshake was not received in time."), std::string::npos);
  }
  EXPECT_EQ(a.peer->connectionState, ConnectionState::Disconnected);
  EXPECT_FALSE(readBody(b));  // no disconnect message

  // A reply before the limit completes it, although the own send failed.
  rawB(settings);
  auto failedSend = horlo::newFuture<void>("test.send");
  auto reply = dsl::nextMsg(*a.peer, DemoStatus);
  LogCapture logs;
  auto h2 = handshakeImpl(a.peer, failedSend, reply, settings.statusTimeout, DemoProtocol->logTopic);
  failedSend.fail(horlo::TransportError("gone"));
  eth::rlp::RlpWriter w;
  w.appendInt(16);
  eth::rlp::appendMessage(w, demoStatusObj{5, "peer"});
  sendBody(b, w.takeOutput());
  ASSERT_TRUE(runUntil([&] { return h2.finished(); }, 300));
  const std::string out = logs.take();
  ASSERT_TRUE(h2.completed());
  EXPECT_EQ(h2.read().value, 5u);
  EXPECT_NE(out.find("Handshake message not delivered"), std::string::npos);
  EXPECT_NE(out.find("demo"), std::string::npos);
}

TEST_F(SessionTest, ResponsesAreMatchedToOutstandingRequests) {
  rawB();
  Peer& p = *a.peer;
  noteObj msg{11};
  {
    LogCapture logs;
    resolveResponseFuture(p, 17, &msg, 7);
    resolveResponseFuture(p, 17, &msg, 0);
    resolveResponseFuture(p, 17, &msg, -1);
    const std::string out = logs.take();
    EXPECT_NE(out.find("RLPx response without a matching request"), std::string::npos);
    EXPECT_NE(out.find("receivedReqId=7"), std::string::npos);
    EXPECT_NE(out.find("receivedReqId=0"), std::string::npos);
    EXPECT_NE(out.find("receivedReqId=-1"), std::string::npos);
  }
  using Req = Future<std::optional<noteObj>>;
  auto req = [&](int64_t id) {
    Req f = horlo::newFuture<std::optional<noteObj>>("test.request");
    requestQueue(p, 17).push_back(OutstandingRequest{id, f, horlo::now()});
    return f;
  };
  p.lastReqId = 9;
  Req r3 = req(3), r5 = req(5), r9 = req(9);
  resolveResponseFuture(p, 17, &msg, 5);
  ASSERT_TRUE(r5.completed());
  EXPECT_EQ(r5.read()->value, 11u);
  ASSERT_EQ(requestQueue(p, 17).size(), 2u);
  EXPECT_EQ(requestQueue(p, 17)[0].id, 3);
  EXPECT_EQ(requestQueue(p, 17)[1].id, 9);  // moved into the gap
  {
    LogCapture logs;
    resolveResponseFuture(p, 17, &msg, 5);
    EXPECT_NE(logs.take().find("late or duplicate reply for a RLPx request"), std::string::npos);
  }
  // -1: finished entries at the front are dropped, the first pending one served.
  requestQueue(p, 17).clear();
  Req e1 = req(1), e2 = req(2), e3 = req(3);
  e1.complete(std::nullopt);
  e2.complete(std::nullopt);
  resolveResponseFuture(p, 17, &msg, -1);
  ASSERT_TRUE(e3.completed());
  EXPECT_EQ(e3.read()->value, 11u);
  // A time-out resolves a pending request with nothing.
  Req t = horlo::newFuture<std::optional<noteObj>>("test.request");
  DemoProtocol->messages[1].requestResolver(nullptr, t);
  ASSERT_TRUE(t.completed());
  EXPECT_FALSE(t.read().has_value());
}

}  // namespace
}  // namespace p2ptest
