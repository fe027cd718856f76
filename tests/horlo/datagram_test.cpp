// Datagram transports: receive callback, queued sends, errors and options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "horlo/transports/datagram.hpp"
#include "support/fake_syscalls.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

using testing::FakeSys;
using TS = TransportState;

struct Received {
  toolbin::Bytes data;
  TransportAddress from;
  bool error = false;
};
std::vector<Received> received;

Future<void> collect(Rc<DatagramTransport> t, TransportAddress from) {
  Received r;
  r.from = from;
  try {
    r.data = getMessage(t);
  } catch (const TransportOsError&) {
    r.error = true;
  }
  received.push_back(r);
  co_return;
}

class DatagramTest : public testing::LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    received.clear();
  }
  static TransportAddress loopback(uint16_t port) { return initTAddress(parseIpAddress("127.0.0.1"), port); }
  // A bound receiver on an ephemeral port; its address is read back.
  Rc<DatagramTransport> receiver(int64_t bufSize = 64, ServerFlags flags = {},
                                 int64_t readBatch = DatagramOptions{}.readBatch) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t sl = 0;
    toSAddr(loopback(0), ss, sl);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl), 0);
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    fromSAddr(&ss, len, rxAddr);
    return newDatagramTransportCommon(collect, AnyAddress, AnyAddress,
                                      {.sock = fd, .flags = flags, .bufferSize = bufSize, .readBatch = readBatch});
  }
  Rc<DatagramTransport> sender() { return newDatagramTransportCommon(collect, AnyAddress, AnyAddress); }
  TransportAddress rxAddr;
};

// An endpoint that keeps its transport, which keeps the endpoint as user data:
// the loop's end breaks the cycle, and both go with the loop.
struct KeepsItsTransport : RcObject {
  ~KeepsItsTransport() override { ++gone; }
  Rc<DatagramTransport> transport;
  static inline int gone = 0;
};

TEST_F(DatagramTest, AnEndpointThatKeepsItsTransportGoesWithTheLoop) {
  KeepsItsTransport::gone = 0;
  {
    auto owner = makeRc<KeepsItsTransport>();
    owner->transport = newDatagramTransport<KeepsItsTransport>(collect, owner, AnyAddress, loopback(0),
                                                               {.bindAnyPort = true});
  }
  EXPECT_EQ(KeepsItsTransport::gone, 0);  // the loop holds the transport, the transport its endpoint
  freshLoop();
  EXPECT_EQ(KeepsItsTransport::gone, 1);
}

TEST_F(DatagramTest, DatagramsArriveWithTheSenderAddressInOrder) {
  int64_t opened = getDgramTransportTracker().opened;
  auto rx = receiver();
  auto tx = sender();
  EXPECT_EQ(getDgramTransportTracker().opened, opened + 2);
  EXPECT_EQ(tx->local.family, AddressFamily::None);  // port 0: not bound here
  auto s1 = sendTo(tx, rxAddr, toolbin::Bytes{'o', 'n', 'e'});
  auto s2 = sendTo(tx, rxAddr, toolbin::Bytes{'t', 'w', 'o', '!'}, 3);
  EXPECT_STREQ(s1.name(), "datagram.transport.sendTo(seq)");
  EXPECT_FALSE(s1.finished());
  poll();
  EXPECT_TRUE(s1.completed());
  EXPECT_TRUE(s2.completed());  // all the socket takes, in one event
  ASSERT_TRUE(runUntil([&] { return received.size() == 2; }, 20));
  EXPECT_EQ(std::string(received[0].data.begin(), received[0].data.end()), "one");
  EXPECT_EQ(std::string(received[1].data.begin(), received[1].data.end()), "two");
  EXPECT_EQ(received[0].from.family, AddressFamily::IPv4);
  EXPECT_EQ(toString(received[0].from).rfind("127.0.0.1:", 0), 0u);
  runTurns(2);
  EXPECT_TRUE(tx->state.has(TS::WritePaused));
}

// bindAnyPort binds a local port 0 to a port the system picks, which `local`
// then names; datagrams sent there arrive.
TEST_F(DatagramTest, AnyPortIsBoundAndReadBack) {
  auto rx = newDatagramTransportCommon(collect, AnyAddress, loopback(0), {.bindAnyPort = true});
  ASSERT_EQ(rx->local.family, AddressFamily::IPv4);
  ASSERT_NE(rx->local.port, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(::getsockname(rx->fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  TransportAddress bound;
  fromSAddr(&ss, len, bound);
  EXPECT_EQ(rx->local, bound);
  auto tx = sender();
  sendTo(tx, rx->local, toolbin::Bytes{'p'});
  ASSERT_TRUE(runUntil([&] { return received.size() == 1; }, 20));
  EXPECT_EQ(received[0].data, toolbin::Bytes{'p'});
}

TEST_F(DatagramTest, EmptyExactAndOversizedDatagrams) {
  auto rx = receiver(8);
  auto tx = sender();
  sendTo(tx, rxAddr, toolbin::Bytes{});
  sendTo(tx, rxAddr, toolbin::Bytes(8, 'e'));
  sendTo(tx, rxAddr, toolbin::Bytes(20, 'l'));
  ASSERT_TRUE(runUntil([&] { return received.size() == 3; }, 30));
  EXPECT_TRUE(received[0].data.empty());
  EXPECT_EQ(received[0].from.family, AddressFamily::IPv4);
  EXPECT_EQ(received[1].data, toolbin::Bytes(8, 'e'));
  EXPECT_EQ(received[2].data, toolbin::Bytes(8, 'l'));  // cut to the buffer
}

TEST_F(DatagramTest, SendErrorsFailOnlyTheirDatagram) {
  auto rx = receiver();
  auto tx = sender();
  FakeSys fake;
  FakeSys::sendto.plan(EAGAIN);
  auto bad = sendTo(tx, rxAddr, toolbin::Bytes{'x'});
  auto good = sendTo(tx, rxAddr, toolbin::Bytes{'y'});
  auto cancelled = sendTo(tx, rxAddr, toolbin::Bytes{'z'});
  cancelled.cancel();
  ASSERT_TRUE(runUntil([&] { return good.finished() && received.size() == 2; }, 30));
  ASSERT_TRUE(bad.failed());
  try {
    std::rethrow_exception(bad.readError());
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.code, EAGAIN);
  }
  EXPECT_TRUE(good.completed());
  EXPECT_TRUE(cancelled.cancelled());  // still sent
  EXPECT_EQ(received[0].data, toolbin::Bytes{'y'});
  EXPECT_EQ(received[1].data, toolbin::Bytes{'z'});
}

TEST_F(DatagramTest, ReceiveErrorsReachTheCallbackOnce) {
  auto rx = receiver();
  auto tx = sender();
  FakeSys fake;
  FakeSys::recvfrom.plan(EINTR);
  sendTo(tx, rxAddr, toolbin::Bytes{'a'});
  ASSERT_TRUE(runUntil([&] { return received.size() == 1; }, 20));
  EXPECT_EQ(received[0].data, toolbin::Bytes{'a'});  // retried within the event
  FakeSys::recvfrom.plan(EAGAIN);
  sendTo(tx, rxAddr, toolbin::Bytes{'b'});
  ASSERT_TRUE(runUntil([&] { return received.size() == 3; }, 20));
  EXPECT_TRUE(received[1].error);
  EXPECT_EQ(received[1].from.family, AddressFamily::None);
  EXPECT_FALSE(received[2].error);  // later datagrams read as before
  EXPECT_EQ(received[2].data, toolbin::Bytes{'b'});
}

TEST_F(DatagramTest, NoAutoReadNeverReceives) {
  auto rx = receiver(64, {ServerFlag::NoAutoRead});
  EXPECT_TRUE(rx->state.has(TS::ReadPaused));
  auto tx = sender();
  auto s = sendTo(tx, rxAddr, toolbin::Bytes{'q'});
  ASSERT_TRUE(runUntil([&] { return s.finished(); }, 20));
  runTurns(3);
  EXPECT_TRUE(received.empty());
}

Future<void> failingCallback(Rc<DatagramTransport>, TransportAddress) {
  throw toolbin::ValueError("receiver broke");
  co_return;
}

TEST_F(DatagramTest, AFailingReceiveCallbackLeavesTheLoop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  toSAddr(loopback(0), ss, sl);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  TransportAddress at;
  fromSAddr(&ss, len, at);
  auto bad = newDatagramTransportCommon(failingCallback, AnyAddress, AnyAddress, {.sock = fd});
  auto tx = sender();
  sendTo(tx, at, toolbin::Bytes{'!'});
  bool raised = false;
  for (int i = 0; i < 20 && !raised; ++i) {
    try {
      turn();
    } catch (const toolbin::ValueError&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
}

TEST_F(DatagramTest, ConstructorFailuresAndOptions) {
  // A caller's socket whose bind fails stays open; the constructor's own closes.
  auto rx = receiver();
  int given = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_THROW(newDatagramTransportCommon(collect, AnyAddress, rxAddr, {.sock = given}), TransportOsError);
  EXPECT_TRUE(isRegistered(given));
  EXPECT_NE(fcntl(given, F_GETFD), -1);
  closeSocket(given);
  int64_t opened = getDgramTransportTracker().opened;
  try {
    newDatagramTransportCommon(collect, AnyAddress, rxAddr);  // port taken, no ReuseAddr
    FAIL();
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.code, EADDRINUSE);
  }
  EXPECT_EQ(getDgramTransportTracker().opened, opened);

  // Without Broadcast no ttl option is set; with it, SO_BROADCAST and the ttl.
  FakeSys fake;
  auto plain = newDatagramTransportCommon(collect, AnyAddress, AnyAddress, {.bufferSize = 64, .ttl = 5});
  EXPECT_EQ(FakeSys::setsockopt.calls, 0);
  auto bc = newDatagramTransportCommon(collect, AnyAddress, AnyAddress,
                                       {.flags = {ServerFlag::Broadcast}, .bufferSize = 64, .ttl = 5});
  EXPECT_EQ(FakeSys::setsockopt.calls, 2);
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(bc->fd, SOL_SOCKET, SO_BROADCAST, &v, &l);
  EXPECT_EQ(v, 1);

  struct Proto : RcObject {
    int id = 3;
  };
  auto ud = newDatagramTransport(collect, makeRc<Proto>(), AnyAddress, AnyAddress);
  EXPECT_EQ(getUserData<Proto>(ud)->id, 3);
  EXPECT_TRUE(ud->flags.has(ServerFlag::GCUserData));
  EXPECT_STREQ(ud->future.name(), "datagram.transport");
}

// A receive buffer asked for is forced past the system's cap when the
// process may, else granted as far as the cap allows; neither is an error.
TEST_F(DatagramTest, ReceiveBufferIsAskedForAndACapIsNoError) {
  auto granted = [](const Rc<DatagramTransport>& t) {
    int v = 0;
    socklen_t l = sizeof v;
    ::getsockopt(t->fd, SOL_SOCKET, SO_RCVBUF, &v, &l);
    return v;
  };
  auto plain = newDatagramTransportCommon(collect, AnyAddress, AnyAddress);
  auto big = newDatagramTransportCommon(collect, AnyAddress, AnyAddress, {.receiveBufferBytes = 1 << 20});
  EXPECT_GT(granted(big), granted(plain));

  FakeSys fake;
  FakeSys::setsockopt.plan(EPERM);  // not allowed to force
  auto capped = newDatagramTransportCommon(collect, AnyAddress, AnyAddress, {.receiveBufferBytes = 1 << 20});
  EXPECT_EQ(FakeSys::setsockopt.calls, 2);  // then asked for plainly
  EXPECT_GT(granted(capped), granted(plain));
}

TEST_F(DatagramTest, ConnectedRemoteIsKept) {
  auto rx = receiver();
  auto tx = newDatagramTransportCommon(collect, rxAddr, AnyAddress);
  EXPECT_EQ(tx->remote, rxAddr);
  sendTo(tx, rxAddr, toolbin::Bytes{'c'});
  ASSERT_TRUE(runUntil([&] { return received.size() == 1; }, 20));
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// A burst leaves in one writable event, and the queue stays within its bound:
// a datagram past it fails at once and is never sent.
TEST_F(DatagramTest, BurstDrainsInOneEventWithinTheQueueBound) {
  auto rx = receiver();
  auto tx = sender();
  std::vector<Future<void>> sends;
  size_t most = 0;
  for (size_t i = 0; i < kDatagramQueueLimit + 10; ++i) {
    sends.push_back(sendTo(tx, rxAddr, toolbin::Bytes{uint8_t(i)}));
    most = std::max(most, tx->queue.size());
  }
  EXPECT_EQ(most, kDatagramQueueLimit);
  for (size_t i = kDatagramQueueLimit; i < sends.size(); ++i) {
    ASSERT_TRUE(sends[i].failed());
    try {
      std::rethrow_exception(sends[i].readError());
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 28), "Datagram send queue is full!");
    }
  }
  uint64_t start = turns();
  ASSERT_TRUE(runUntil([&] { return tx->queue.empty(); }, 5));
  EXPECT_LE(turns() - start, 2u);
  for (size_t i = 0; i < kDatagramQueueLimit; ++i) EXPECT_TRUE(sends[i].completed()) << i;
  // Room again once drained.
  auto later = sendTo(tx, rxAddr, toolbin::Bytes{'!'});
  ASSERT_TRUE(runUntil([&] { return later.finished(); }, 5));
  EXPECT_TRUE(later.completed());
  ASSERT_TRUE(runUntil([&] { return !received.empty(); }, 20));
  EXPECT_EQ(received[0].data, toolbin::Bytes{0});  // in order
}

// Datagrams waiting in the socket are taken up to the bound per readable
// event, in order, each read by its callback before the next arrives; an
// empty socket ends the batch without a read error.
TEST_F(DatagramTest, WaitingDatagramsAreReceivedUpToTheBoundPerEvent) {
  for (int64_t bound : {int64_t(1), int64_t(5), DatagramOptions{}.readBatch}) {
    received.clear();
    auto rx = receiver(64, {}, bound);
    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t sl = 0;
    toSAddr(rxAddr, ss, sl);
    const int count = int(bound) + 6;
    for (int i = 0; i < count; ++i) {
      const uint8_t b = uint8_t(i);
      ASSERT_EQ(::sendto(raw, &b, 1, 0, reinterpret_cast<sockaddr*>(&ss), sl), 1);
    }
    ::close(raw);
    ASSERT_TRUE(runUntil([&] { return !received.empty(); }, 5));
    EXPECT_EQ(received.size(), size_t(bound)) << bound;  // one event's batch
    ASSERT_TRUE(runUntil([&] { return received.size() >= size_t(count); }, 20)) << bound;
    runTurns(2);
    ASSERT_EQ(received.size(), size_t(count)) << bound;  // no read error for the emptied socket
    for (int i = 0; i < count; ++i) {
      EXPECT_FALSE(received[size_t(i)].error) << bound << " " << i;
      EXPECT_EQ(received[size_t(i)].data, toolbin::Bytes{uint8_t(i)}) << bound << " " << i;
    }
  }
}

// A socket that takes no more ends the event's sends; the rest go in the next.
TEST_F(DatagramTest, FullSocketStopsTheBurstUntilTheNextEvent) {
  auto rx = receiver();
  auto tx = sender();
  FakeSys fake;
  FakeSys::sendto.plan(EAGAIN, 1, 3);
  std::vector<Future<void>> sends;
  for (int i = 0; i < 8; ++i) sends.push_back(sendTo(tx, rxAddr, toolbin::Bytes{uint8_t(i)}));
  ASSERT_TRUE(runUntil([&] { return sends[3].finished(); }, 5));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sends[i].completed());
  EXPECT_TRUE(sends[3].failed());  // refused, as a failed send is
  EXPECT_FALSE(sends[4].finished());
  EXPECT_EQ(tx->queue.size(), 4u);
  ASSERT_TRUE(runUntil([&] { return tx->queue.empty(); }, 5));
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(sends[i].completed());
}

}  // namespace
}  // namespace horlo
