// Stream transport writes, the write queue, peer resets and closing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_syscalls.hpp"
#include "support/stream_pair.hpp"

namespace horlo {
namespace {

using testing::FakeSys;
using TS = TransportState;

class StreamWriteTest : public testing::StreamPairFixture {
protected:
  // Reads n bytes through the transport.
  std::string readN(const Rc<StreamTransport>& t, size_t n) {
    std::string out(n, '\0');
    auto r = readExactly(t, out.data(), int64_t(n));
    EXPECT_TRUE(runUntil([&] { return r.finished(); }, 2000));
    EXPECT_TRUE(r.completed());
    return out;
  }
};

TEST_F(StreamWriteTest, WritesGoOutOnLaterTurnsInCallOrder) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  auto w1 = write(c, std::string("first-"));
  auto w2 = write(c, toolbin::Bytes{'s', 'e', 'c'});
  EXPECT_EQ(FakeSys::send.calls, 0);  // nothing during the call
  EXPECT_STREQ(w1.name(), "stream.transport.write(string)");
  EXPECT_STREQ(w2.name(), "stream.transport.write(seq)");
  runTurns(1);
  EXPECT_TRUE(w1.completed());
  EXPECT_FALSE(w2.finished());  // one vector per run
  ASSERT_TRUE(runUntil([&] { return w2.finished(); }, 5));
  EXPECT_EQ(w1.read(), 6);
  EXPECT_EQ(w2.read(), 3);
  EXPECT_EQ(readN(s, 9), "first-sec");
  runTurns(2);
  EXPECT_TRUE(c->state.has(TS::WritePaused));  // an empty run removed the callback
}

TEST_F(StreamWriteTest, LargeWriteCompletesOnceWithTheWholeLength) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  int small = 4096;
  ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  toolbin::Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  auto w = write(c, big);
  std::string got(big.size(), '\0');
  auto r = readExactly(s, got.data(), int64_t(got.size()));
  ASSERT_TRUE(runUntil([&] { return w.finished() && r.finished(); }, 5000));
  EXPECT_EQ(w.read(), 300000);
  EXPECT_EQ(0, std::memcmp(got.data(), big.data(), big.size()));
}

TEST_F(StreamWriteTest, LengthsAndEmptyWrites) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  auto a = write(c, std::string("0123456789"), 3);
  auto b = write(c, std::string("xyz"), 0);
  auto e1 = write(c, std::string());
  auto e2 = write(c, toolbin::Bytes{});
  auto e3 = write(c, nullptr, 0);
  auto tooLong = write(c, std::string("ab"), 10);  // clamped to the text
  ASSERT_TRUE(runUntil([&] { return tooLong.finished(); }, 20));
  EXPECT_EQ(a.read(), 3);
  EXPECT_EQ(b.read(), 3);
  EXPECT_EQ(e1.read(), 0);
  EXPECT_EQ(e2.read(), 0);
  EXPECT_EQ(e3.read(), 0);
  EXPECT_EQ(tooLong.read(), 2);
  EXPECT_EQ(readN(s, 8), "012xyzab");
}

TEST_F(StreamWriteTest, PointerWriteOwnsACopy) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  char* buf = new char[6];
  std::memcpy(buf, "secret", 6);
  auto w = write(c, buf, 6);
  EXPECT_STREQ(w.name(), "stream.transport.write(pointer)");
  std::memset(buf, 'X', 6);
  delete[] buf;  // the writer's memory is gone before the send
  ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
  EXPECT_EQ(readN(s, 6), "secret");
}

TEST_F(StreamWriteTest, PeerResetCompletesQueuedWritesWithZero) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  FakeSys::send.plan(ECONNRESET);
  auto w1 = write(c, std::string("a"));
  auto w2 = write(c, std::string("b"));
  ASSERT_TRUE(runUntil([&] { return w1.finished() && w2.finished(); }, 5));
  EXPECT_EQ(w1.read(), 0);
  EXPECT_EQ(w2.read(), 0);
  EXPECT_TRUE(c->state.has(TS::WriteEof));
  auto w3 = write(c, std::string("c"));
  EXPECT_EQ(errorOf(w3), "Transport connection is already dropped!");
}

TEST_F(StreamWriteTest, OtherSendErrorsFailAllQueuedWritesButAllowNewOnes) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  FakeSys::send.plan(EIO);
  auto w1 = write(c, std::string("a"));
  auto w2 = write(c, std::string("b"));
  ASSERT_TRUE(runUntil([&] { return w1.finished() && w2.finished(); }, 5));
  ASSERT_TRUE(w1.failed());
  EXPECT_NE(w1.readError(), w2.readError());  // an error object of its own each
  try {
    std::rethrow_exception(w1.readError());
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.code, EIO);
    EXPECT_EQ(std::string(e.msg).rfind("(5) ", 0), 0u);
  }
  auto w3 = write(c, std::string("c"));
  ASSERT_TRUE(runUntil([&] { return w3.finished(); }, 5));
  EXPECT_EQ(w3.read(), 1);
  EXPECT_EQ(readN(s, 1), "c");
}

TEST_F(StreamWriteTest, InterruptedAndNotReadySendsAreRetried) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  FakeSys::send.plan(EINTR);
  auto w1 = write(c, std::string("one"));
  ASSERT_TRUE(runUntil([&] { return w1.finished(); }, 5));
  EXPECT_EQ(w1.read(), 3);
  FakeSys::send.plan(EAGAIN);
  auto w2 = write(c, std::string("two"));
  ASSERT_TRUE(runUntil([&] { return w2.finished(); }, 5));
  EXPECT_EQ(w2.read(), 3);
  EXPECT_FALSE(c->state.has(TS::WriteError));
  EXPECT_EQ(readN(s, 6), "onetwo");
}

TEST_F(StreamWriteTest, CancelledWriterStillSendsItsBytes) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  auto w = write(c, std::string("keep"));
  w.cancel();
  auto w2 = write(c, std::string("!"));
  ASSERT_TRUE(runUntil([&] { return w2.finished(); }, 5));
  EXPECT_TRUE(w.cancelled());
  EXPECT_EQ(readN(s, 5), "keep!");
}

TEST_F(StreamWriteTest, CloseJoinAndWritesAfterOrDuringClose) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  int64_t closedBefore = getStreamTransportTracker().closed;
  auto early = join(c);
  auto q1 = write(c, std::string("x"));
  auto q2 = write(c, std::string("y"));
  auto q3 = write(c, std::string("z"));
  close(c);
  close(c);  // a second close does nothing
  auto after = write(c, std::string("late"));
  EXPECT_EQ(errorOf(after), "Transport is already closed!");
  auto cancelledJoin = join(c);
  cancelledJoin.cancel();
  EXPECT_FALSE(c->future.finished());
  ASSERT_TRUE(runUntil([&] { return early.finished(); }, 5));
  EXPECT_TRUE(c->future.completed());
  EXPECT_EQ(getStreamTransportTracker().closed, closedBefore + 1);
  // The last write-loop run may send one; the rest fail instead of hanging.
  for (auto* q : {&q2, &q3}) EXPECT_EQ(errorOf(*q), "Transport is already closed!");
  EXPECT_TRUE(q1.finished());
  EXPECT_TRUE(cancelledJoin.cancelled());
  auto late = join(c);
  EXPECT_TRUE(late.completed());
  auto cw = closeWait(s);
  ASSERT_TRUE(runUntil([&] { return cw.finished(); }, 5));
  EXPECT_TRUE(s->future.completed());
}

// A sender: awaits its write and so raises its failure again.
Future<void> awaitWrite(Future<int64_t> w) {
  (void)co_await w;
}

// Each raise of an error extends its traceback: writes failed with one shared
// error object, as by a peer that stopped reading while thousands of small
// frames were queued, grew it by every sender in turn (quadratic time and
// memory when the session closes).
TEST_F(StreamWriteTest, QueuedWritesFailedByCloseKeepTracebacksOfTheirOwn) {
  auto pr = makePair();
  auto c = pr.first;  // the other side never reads
  std::vector<Future<void>> senders;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 3000; ++i) senders.push_back(awaitWrite(write(c, chunk)));
  runTurns(3);
  close(c);
  ASSERT_TRUE(runUntil([&] { return std::all_of(senders.begin(), senders.end(), [](auto& f) { return f.finished(); }); },
                       50));
  size_t failed = 0, longest = 0;
  for (auto& f : senders) {
    if (!f.failed()) continue;
    ++failed;
    longest = std::max(longest, errorTrace(f.readError()).size());
  }
  EXPECT_GT(failed, 1000u);  // the loopback buffers take a few MiB at most
  EXPECT_LE(longest, 8u);
}

// Records how many events each epoll_wait returned.
struct EventCounts {
  static inline std::vector<int> seen;
  static int wait(int ep, epoll_event* e, int m, int t) {
    int n = libcSysCalls().epoll_wait(ep, e, m, t);
    seen.push_back(n);
    return n;
  }
};

TEST_F(StreamWriteTest, HalfClosedPeerThatStopsReadingLeavesTheLoopIdle) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  char buf[4];
  auto r = readExactly(s, buf, 4);
  ASSERT_EQ(::shutdown(c->fd, SHUT_WR), 0);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 50));
  EXPECT_EQ(errorOf(r), "Data incomplete!");
  // Far more than the socket buffers take, and the client never reads.
  auto w = write(s, std::string(size_t(32) << 20, 'x'));
  runTurns(5);
  ASSERT_FALSE(w.finished());
  const SysCalls saved = sys();
  EventCounts::seen.clear();
  sys().epoll_wait = EventCounts::wait;
  runTurns(3);  // each turn waits for its guard timer: nothing is ready
  sys() = saved;
  EXPECT_EQ(EventCounts::seen, (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(w.finished());
  close(s);
  ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
  EXPECT_EQ(errorOf(w), "Transport is already closed!");
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// A real reset from the peer (close with a zero linger time).
TEST_F(StreamWriteTest, RealPeerResetEndsReadsAndDropsWrites) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  auto cw = closeWait(c);
  ASSERT_TRUE(runUntil([&] { return cw.finished(); }, 10));
  char buf[4];
  auto r = readExactly(s, buf, 4);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 50));
  EXPECT_EQ(errorOf(r), "Data incomplete!");  // a reset reads as end of stream
  auto w1 = write(s, std::string("after reset"));
  ASSERT_TRUE(runUntil([&] { return w1.finished(); }, 50));
  EXPECT_EQ(w1.read(), 0);
  EXPECT_TRUE(s->state.has(TS::WriteEof));
  EXPECT_EQ(errorOf(write(s, std::string("x"))), "Transport connection is already dropped!");
}

}  // namespace
}  // namespace horlo
