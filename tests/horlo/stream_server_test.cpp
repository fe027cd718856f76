// Stream connect and stream servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/fake_syscalls.hpp"
#include "support/stream_pair.hpp"

namespace horlo {
namespace {

using testing::FakeSys;

// Drives connecting and accepting on real loopback and unix sockets, swapping in single faked
// system calls where an error or a pending state has to be forced. Loop work advances only while a
// test runs turns, so the checks between two runs see a fixed moment, such as a connect that is
// still pending. Connections that servers accept reach handlers: the fixture's keepConnection, or
// local ones that count, close or echo. Those local handlers report through namespace-level
// counters, which each test using them resets first, while tracker totals are compared with a
// value taken earlier in the same test.
class StreamServerTest : public testing::StreamPairFixture {
protected:
  // An exception held by a future can only be inspected by raising it again. The future must
  // already have failed, since rethrowing a null exception pointer is undefined. Any other
  // exception type yields -1, which no errno constant equals, so a comparison with an expected
  // code then fails.
  static int osCode(const FutureBase& f) {
    try {
      std::rethrow_exception(f.readError());
    } catch (const TransportOsError& e) {
      return e.code;
    } catch (...) {
      return -1;
    }
  }
  static TransportAddress loopback(uint16_t port) { return initTAddress(parseIpAddress("127.0.0.1"), port); }
};

// An owner that keeps its server, whose handler keeps the owner: the loop's
// end breaks the cycle, and both go with the loop.
struct KeepsItsServer : RcObject {
  ~KeepsItsServer() override { ++gone; }
  Rc<StreamServer> server;
  // Static, so the count can still be read after the object that raised it has been destroyed.
  static inline int gone = 0;
};

TEST_F(StreamServerTest, AnOwnerThatItsHandlerKeepsGoesWithTheLoop) {
  KeepsItsServer::gone = 0;
  {
    auto owner = makeRc<KeepsItsServer>();
    // Capturing owner by value closes the cycle: server to handler to owner to server. The
    // enclosing braces then drop the local reference, so the test itself keeps nothing alive.
    owner->server = createStreamServer(loopback(0), [owner](Rc<StreamServer> s, Rc<StreamTransport> t) {
      return keepConnection(std::move(s), std::move(t));
    });
    start(owner->server);
  }
  EXPECT_EQ(KeepsItsServer::gone, 0);  // the loop holds the server, its handler the owner
  freshLoop();
  EXPECT_EQ(KeepsItsServer::gone, 1);
}

TEST_F(StreamServerTest, ConnectDeliversATrackedTransportWithTheAddressPair) {
  int64_t opened = getStreamTransportTracker().opened;
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  EXPECT_EQ(remoteAddress(c), server->local);
  EXPECT_EQ(localAddress(s), server->local);
  EXPECT_EQ(remoteAddress(s), localAddress(c));
  EXPECT_EQ(getStreamTransportTracker().opened, opened + 2);  // dialled and accepted
  int64_t closedBefore = getStreamTransportTracker().closed;
  auto cw = closeWait(c);
  EXPECT_EQ(getStreamTransportTracker().closed, closedBefore);  // counted when done, not when asked
  ASSERT_TRUE(runUntil([&] { return cw.finished(); }, 5));
  EXPECT_EQ(getStreamTransportTracker().closed, closedBefore + 1);
}

TEST_F(StreamServerTest, RefusedAndImpossibleConnectsFailTheirFuture) {
  // A port nobody listens on: take one from a socket bound and then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  // Port 0 lets the kernel choose a free port. getsockname later overwrites ss with the address
  // really bound, so dead names a concrete port.
  toSAddr(loopback(0), ss, sl);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl), 0);
  // Goes in as the capacity of ss and comes back as the length of the address stored there.
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  TransportAddress dead;
  fromSAddr(&ss, len, dead);
  ::close(fd);
  int64_t opened = getStreamTransportTracker().opened;
  auto f = connect(dead);
  EXPECT_STREQ(f.name(), "stream.transport.connect");
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 50));
  EXPECT_EQ(osCode(f), ECONNREFUSED);
  // A refused connect must not count as an opened transport.
  EXPECT_EQ(getStreamTransportTracker().opened, opened);

  auto none = connect(TransportAddress{});
  EXPECT_TRUE(none.failed());  // socket creation fails at once
}

// Stands in for connect without touching the kernel, so the caller sees an attempt that is under
// way although none was started.
int fakeInProgress(int, const sockaddr*, socklen_t) {
  errno = EINPROGRESS;
  return -1;
}

TEST_F(StreamServerTest, CancellingAPendingConnectClosesItsSocket) {
  FakeSys fake;
  sys().connect = fakeInProgress;
  auto f = connect(loopback(1));
  // No turn has run since the connect, so it is still pending when cancel is called.
  ASSERT_FALSE(f.finished());
  f.cancel();
  EXPECT_TRUE(f.cancelled());
  // Gives any clean-up left to the loop a chance to run. Afterwards the future must still be
  // cancelled and no callback may remain queued.
  runTurns(2);
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(getGlobalDispatcher()->callbacks.empty());
}

TEST_F(StreamServerTest, InterruptedConnectIsWaitedForLikeInProgress) {
  if (!server) server = listen();
  FakeSys fake;
  FakeSys::connect.plan(EINTR);
  // The interrupted call did not start the connection here; the writable
  // check then reports the outcome of a connection that never began.
  auto f = connect(server->local);
  EXPECT_FALSE(f.finished());
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 50));
  // Success and failure both pass, because the test only demands that the future finishes. A
  // transport to hand over exists only on success.
  if (f.completed()) transports.push_back(f.read());
}

// Suspends on the connect and drops the transport once resumed. It gives the next test a waiter
// that can be cancelled between the connect finishing and its own resumption.
Future<void> awaitConnect(Future<Rc<StreamTransport>> f) {
  Rc<StreamTransport> t = co_await f;
  (void)t;
}

TEST_F(StreamServerTest, CancelAfterDeliveryClosesTheDeliveredTransport) {
  if (!server) server = listen();
  auto f = connect(server->local);
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 50));
  Rc<StreamTransport> t = f.read();
  // A procedure whose connect finished but which has not resumed yet.
  auto f2 = connect(server->local);
  auto p2 = awaitConnect(f2);
  ASSERT_TRUE(runUntil([&] { return f2.finished(); }, 50));
  // Confirms that window: the connect has its result, but the waiter has not yet run to take it.
  ASSERT_FALSE(p2.finished());
  // A reference of the test's own keeps the transport inspectable after the cancelled waiter has
  // let go of it.
  Rc<StreamTransport> delivered = f2.read();
  int64_t closedBefore = getStreamTransportTracker().closed;
  p2.cancel();
  ASSERT_TRUE(runUntil([&] { return p2.finished() && delivered->future.finished(); }, 10));
  EXPECT_TRUE(p2.cancelled());
  EXPECT_TRUE(closed(delivered));
  // Exactly one close: the transport from the first connect stays open until the end of the test.
  EXPECT_EQ(getStreamTransportTracker().closed, closedBefore + 1);
  close(t);
}

TEST_F(StreamServerTest, ServerBindsPortZeroAndRefusesABusyPort) {
  auto a = createStreamServer(loopback(0), keepConnection, {.flags = {ServerFlag::ReuseAddr}});
  EXPECT_NE(a->local.port, 0);
  EXPECT_EQ(a->status, ServerStatus::Starting);
  EXPECT_STREQ(a->loopFuture.name(), "stream.transport.server");
  int64_t servers = getStreamServerTracker().opened;
  try {
    // The first server has not been started, yet its port is already taken, so creation alone
    // claims the address.
    createStreamServer(a->local, keepConnection);
    FAIL();
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.code, EADDRINUSE);
  }
  EXPECT_EQ(getStreamServerTracker().opened, servers);
  runTurns(1);  // the failed attempt's socket is closed by the loop

  // Same busy address, but now with a socket supplied by the caller, whose ownership must not pass
  // to the failed server.
  int given = ::socket(AF_INET, SOCK_STREAM, 0);
  try {
    createStreamServer(a->local, keepConnection, {.sock = given});
    FAIL();
  } catch (const TransportOsError&) {
  }
  EXPECT_TRUE(isRegistered(given));  // the caller's socket stays open
  EXPECT_NE(fcntl(given, F_GETFD), -1);
  // Uses closeSocket rather than a plain ::close because the descriptor is still registered at
  // this point.
  closeSocket(given);
}

TEST_F(StreamServerTest, UnixServerReplacesAStaleSocketButNeverAFile) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test runs that share a temporary directory apart.
  std::string path = dir + "/horlo-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto s1 = createStreamServer(initUnixAddress(path), keepConnection, {.flags = {ServerFlag::ReuseAddr}});
  start(s1);
  EXPECT_EQ(toString(s1->local), path);
  // The path now holds a socket file; a new server may take it over.
  auto s2 = createStreamServer(initUnixAddress(path), keepConnection);
  start(s2);
  auto f = connect(initUnixAddress(path));
  ASSERT_TRUE(runUntil([&] { return f.finished() && !accepted.empty(); }, 50));
  transports.push_back(f.read());
  ::unlink(path.c_str());

  std::string file = dir + "/horlo-" + std::to_string(::getpid()) + ".txt";
  FILE* fp = std::fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("data", fp);
  std::fclose(fp);
  EXPECT_THROW(createStreamServer(initUnixAddress(file), keepConnection), TransportOsError);
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);  // left in place
  ::unlink(file.c_str());
}

int acceptCount = 0;
// Returns a future that is already complete instead of being a coroutine, so the count rises
// during the handler call itself.
Future<void> countConnection(Rc<StreamServer>, Rc<StreamTransport> t) {
  ++acceptCount;
  close(t);
  Future<void> done = newFuture<void>("test.count");
  done.complete();
  return done;
}

TEST_F(StreamServerTest, AcceptsOnlyAfterStartAndOnePerEvent) {
  acceptCount = 0;
  auto srv = createStreamServer(loopback(0), countConnection);
  // The kernel can finish both handshakes from the listen queue, so these clients may connect
  // before the server accepts anything.
  auto c1 = connect(srv->local);
  auto c2 = connect(srv->local);
  runTurns(3);
  EXPECT_EQ(acceptCount, 0);  // not started
  start(srv);
  // The second start must be harmless: the server stays Running and each client is still counted
  // once.
  start(srv);
  EXPECT_EQ(srv->status, ServerStatus::Running);
  ASSERT_TRUE(runUntil([&] { return acceptCount == 2; }, 50));
  transports.push_back(c1.read());
  transports.push_back(c2.read());
}

struct MyTransport : StreamTransport {
  int tag = 42;
};
// The init lambda below captures nothing, so it reports through these two globals.
int initCalls = 0;
int lastInitFd = -1;

TEST_F(StreamServerTest, TransportFactoryAndUserData) {
  initCalls = 0;
  struct Ctx : RcObject {
    int value = 7;
  };
  auto ctx = makeRc<Ctx>();
  auto srv = createStreamServer(
      loopback(0), keepConnection, ctx,
      {.init = [](Rc<StreamServer>, int fd) -> Rc<StreamTransport> {
         ++initCalls;
         lastInitFd = fd;
         return makeRc<MyTransport>();
       }});
  EXPECT_TRUE(srv->flags.has(ServerFlag::GCUserData));
  EXPECT_EQ(getUserData<Ctx>(srv)->value, 7);
  start(srv);
  auto f = connect(srv->local);
  ASSERT_TRUE(runUntil([&] { return f.finished() && !accepted.empty(); }, 50));
  transports.push_back(f.read());
  // One connection gives one call: the dialling side's transport does not come from the server's
  // factory.
  EXPECT_EQ(initCalls, 1);
  auto* mine = dynamic_cast<MyTransport*>(accepted.back().get());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->tag, 42);
  // The factory never stores fd in the object, so this shows that the descriptor is filled in
  // after it returns.
  EXPECT_EQ(mine->fd, lastInitFd);

  // A null Rc still sets the flag, so it follows the type of the argument and not its value.
  auto plain = createStreamServer(loopback(0), keepConnection, Rc<Ctx>());
  EXPECT_TRUE(plain->flags.has(ServerFlag::GCUserData));
}

TEST_F(StreamServerTest, AcceptErrorsPauseSkipOrRaise) {
  acceptCount = 0;
  auto srv = createStreamServer(loopback(0), countConnection);
  start(srv);
  FakeSys fake;
  // With raises the error comes out of turn(); with pauses a timer is added. With neither, the
  // error is passed over and accepting goes on.
  struct Case {
    int err;
    bool raises;
    bool pauses;
  } cases[] = {
      {EAGAIN, false, false},      {ECONNABORTED, false, false}, {EPROTO, false, false},
      {EPERM, false, false},       {ENETUNREACH, false, false},  {EMFILE, false, true},
      {ENOMEM, false, true},
      {EBADF, true, false},        {EINVAL, true, false},        {ENOTSOCK, true, false},
      {EOPNOTSUPP, true, false},
  };
  for (auto& cs : cases) {
    // Baseline for spotting a pause: with EMFILE the count rises above it, then returns to it once
    // the timer has fired.
    size_t timersBefore = getGlobalDispatcher()->timers.size();
    // Planned before the client connects, so the accept that this connection triggers is the one
    // that fails.
    FakeSys::accept.plan(cs.err);
    auto c = connect(srv->local);
    bool raised = false;
    // Runs until the planned failure has been used up, with 20 turns as a limit.
    for (int i = 0; i < 20 && FakeSys::accept.times > 0; ++i) {
      try {
        turn();
      } catch (const TransportOsError& e) {
        EXPECT_EQ(e.code, cs.err);
        raised = true;
      }
    }
    EXPECT_EQ(raised, cs.raises) << cs.err;
    EXPECT_EQ(getGlobalDispatcher()->timers.size() > timersBefore, cs.pauses) << cs.err;
    // A pause re-arms accepting after about 500 ms.
    ASSERT_TRUE(runUntil([&] { return getGlobalDispatcher()->timers.size() == timersBefore; }, 100));
    // The connection is taken later (after the pause re-arms accepting).
    ASSERT_TRUE(runUntil([&] { return c.finished(); }, 50));
    transports.push_back(c.read());
  }
  // The faked accept leaves the connection in the kernel's queue, so none is lost: all 11 cases
  // end in a handled connection, including the four whose error was raised.
  ASSERT_TRUE(runUntil([&] { return acceptCount == int(std::size(cases)); }, 400)) << acceptCount;
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// Notes each option name and then forwards to the real call, so the sockets are still configured
// as requested.
struct Opts {
  static inline std::vector<int> names;
  static int set(int fd, int lv, int nm, const void* v, socklen_t l) {
    names.push_back(nm);
    return libcSysCalls().setsockopt(fd, lv, nm, v, l);
  }
};

TEST_F(StreamServerTest, ServerOptionsFollowTheFlags) {
  FakeSys fake;
  sys().setsockopt = Opts::set;
  Opts::names.clear();
  createStreamServer(loopback(0), keepConnection, {.flags = {ServerFlag::ReusePort}});
  EXPECT_TRUE(Opts::names.empty());  // ReusePort has no effect
  createStreamServer(loopback(0), keepConnection, {.flags = {ServerFlag::ReuseAddr, ServerFlag::TcpNoDelay}});
  // Comparing the whole list checks the order as well, and that no further option is set.
  EXPECT_EQ(Opts::names, (std::vector<int>{SO_REUSEADDR, TCP_NODELAY}));
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

int echoed = 0;
// The buffer lives in the coroutine frame, so it stays valid while the read and write are
// suspended. A CatchableError is swallowed so that closeWait still runs, which means echoed counts
// ended sessions, not successful ones.
Future<void> echoOnce(Rc<StreamServer>, Rc<StreamTransport> t) {
  char buf[4];
  try {
    co_await readExactly(t, buf, 4);
    int64_t n = co_await write(t, buf, 4);
    (void)n;
  } catch (const CatchableError&) {
  }
  co_await closeWait(t);
  ++echoed;
}

// Takes the address by value because the coroutine may outlive the caller's expression; done must
// outlive the coroutine. The four bytes of "ping" match the four that each side reads. An error
// leaves before the increment, so done counts only full round trips.
Future<void> clientOnce(TransportAddress at, int* done) {
  Rc<StreamTransport> t = co_await connect(at);
  int64_t n = co_await write(t, std::string("ping"));
  (void)n;
  char buf[4];
  co_await readExactly(t, buf, 4);
  co_await closeWait(t);
  ++*done;
}

// Many short sessions: every transport, frame and future is released
// (the sanitizer build checks for leaks).
TEST_F(StreamServerTest, SessionChurnReleasesEverything) {
  echoed = 0;
  int done = 0;
  auto srv = createStreamServer(loopback(0), echoOnce, {.flags = {ServerFlag::ReuseAddr}});
  start(srv);
  int64_t opened0 = getStreamTransportTracker().opened, closed0 = getStreamTransportTracker().closed;
  constexpr int kSessions = 40;
  std::vector<Future<void>> clients;
  for (int i = 0; i < kSessions; ++i) clients.push_back(clientOnce(srv->local, &done));
  auto allDone = allFutures(clients);
  // Both conditions are needed: a client can finish while the server's handler is still waiting
  // for its own close.
  ASSERT_TRUE(runUntil([&] { return allDone.finished() && echoed == kSessions; }, 2000));
  for (auto& c : clients) EXPECT_TRUE(c.completed());
  EXPECT_EQ(done, kSessions);
  // Each session opens one dialled and one accepted transport, so 40 sessions give 80 opened and
  // 80 closed.
  EXPECT_EQ(getStreamTransportTracker().opened - opened0, 2 * kSessions);
  EXPECT_EQ(getStreamTransportTracker().closed - closed0, 2 * kSessions);
}

}  // namespace
}  // namespace horlo
