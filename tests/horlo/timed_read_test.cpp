// Reads with a time limit: one outcome per way a read can end, deadlines
// shared by several reads, and what a time-out leaves behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "support/fake_syscalls.hpp"
#include "support/stream_pair.hpp"

namespace horlo {
namespace {

using testing::FakeSys;

class TimedReadTest : public testing::StreamPairFixture {
protected:
  static void rawSend(const Rc<StreamTransport>& t, const std::string& s) {
    ASSERT_EQ(::send(t->fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  ReadResult finish(const Future<ReadResult>& f, int turns = 50) {
    EXPECT_TRUE(runUntil([&] { return f.finished(); }, turns));
    return f.read();
  }
};

const toolbin::Bytes kSep{'\r', '\n', '\r', '\n'};

// Every outcome, through both forms where it applies. `peer` acts on the
// client side before the server side reads; `exact` picks readExactly(4).
TEST_F(TimedReadTest, EachWayAReadEndsIsAnOutcome) {
  struct Case {
    const char* what;
    bool exact;
    std::function<void(const Rc<StreamTransport>& client, const Rc<StreamTransport>& server)> peer;
    ReadOutcome outcome;
    int64_t count;
    const char* message;
  };
  const Case cases[] = {
      {"exact bytes", true, [](auto& c, auto&) { rawSend(c, "abcdef"); }, ReadOutcome::Done, 4, ""},
      {"head up to the separator", false, [](auto& c, auto&) { rawSend(c, "GET /\r\n\r\nbody"); },
       ReadOutcome::Done, 9, ""},
      {"exact, stream ends early", true,
       [](auto& c, auto&) {
         rawSend(c, "ab");
         ::shutdown(c->fd, SHUT_WR);
       },
       ReadOutcome::Eof, 0, ""},
      {"until, stream ends", false, [](auto& c, auto&) { ::shutdown(c->fd, SHUT_WR); }, ReadOutcome::Eof, 0, ""},
      {"no separator within the limit", false, [](auto& c, auto&) { rawSend(c, "0123456789abcdef"); },
       ReadOutcome::Limit, 0, ""},
      {"receive fails", true,
       [](auto& c, auto&) {
         FakeSys::recv.plan(EIO);
         rawSend(c, "x");
       },
       ReadOutcome::OsError, 0, "(5) Input/output error"},
      {"closed transport", true, [](auto&, auto& s) { close(s); }, ReadOutcome::Error, 0,
       "Transport is already closed!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto pr = makePair();
    FakeSys fake;
    k.peer(pr.first, pr.second);
    char buf[16] = {};
    Future<ReadResult> f = k.exact ? timedReadExactly(pr.second, buf, 4, seconds(5))
                                   : timedReadUntil(pr.second, buf, 12, kSep, seconds(5));
    ReadResult r = finish(f);
    EXPECT_EQ(r.outcome, k.outcome) << name(r.outcome);
    EXPECT_EQ(r.done(), k.outcome == ReadOutcome::Done);
    EXPECT_EQ(r.count, k.count);
    EXPECT_EQ(r.message, k.message);
    EXPECT_EQ(r.code, k.outcome == ReadOutcome::OsError ? EIO : 0);
  }
}

TEST_F(TimedReadTest, SilentPeerTimesOutAndTheReadIsWithdrawn) {
  auto pr = makePair();
  auto s = pr.second;
  char buf[4];
  Moment start = now();
  auto f = timedReadExactly(s, buf, 4, milliseconds(30));
  ReadResult r = finish(f, 200);
  EXPECT_EQ(r.outcome, ReadOutcome::Timeout);
  EXPECT_GE(now() - start, milliseconds(30));
  // The cancelled read gives up its slot, so nothing is left waiting.
  EXPECT_TRUE(runUntil([&] { return !s->reader; }, 5));
  rawSend(pr.first, "wxyz");
  auto again = timedReadExactly(s, buf, 4, seconds(5));
  EXPECT_EQ(finish(again).outcome, ReadOutcome::Done);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
}

// One deadline over several reads (a size prefix, then the body): what is
// buffered is still taken after it passes; what must wait is not.
TEST_F(TimedReadTest, OneDeadlineCoversSeveralReads) {
  auto pr = makePair();
  auto s = pr.second;
  rawSend(pr.first, "\x02hi");
  char size = 0;
  Moment deadline = now();  // already passed
  auto first = timedReadExactly(s, &size, 1, deadline);
  ASSERT_TRUE(first.finished());  // the receive would need a turn: no waiting
  EXPECT_EQ(first.read().outcome, ReadOutcome::Timeout);

  Moment later = fromNow(seconds(5));
  auto prefix = timedReadExactly(s, &size, 1, later);
  ASSERT_EQ(finish(prefix).outcome, ReadOutcome::Done);
  EXPECT_EQ(size, 2);
  char body[2];
  auto rest = timedReadExactly(s, body, size, Moment{now().value - 1});
  ReadResult b = rest.read();  // buffered: done inside the call, though late
  EXPECT_EQ(b.outcome, ReadOutcome::Done);
  EXPECT_EQ(std::string(body, 2), "hi");
  auto more = timedReadUntil(s, body, 2, kSep, Moment{now().value - 1});
  EXPECT_TRUE(more.finished());
  EXPECT_EQ(more.read().outcome, ReadOutcome::Timeout);
}

TEST_F(TimedReadTest, NoLimitArmsNoTimer) {
  auto pr = makePair();
  auto s = pr.second;
  char buf[3];
  size_t timers = getGlobalDispatcher()->timers.size();
  auto a = timedReadExactly(s, buf, 3, InfiniteDuration);
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), timers);
  rawSend(pr.first, "abc");
  EXPECT_EQ(finish(a).outcome, ReadOutcome::Done);
  auto b = timedReadUntil(s, buf, 3, {'\n'}, Moment{InfiniteDuration.value});
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), timers);
  rawSend(pr.first, "z\n");
  ReadResult r = finish(b);
  EXPECT_EQ(r.outcome, ReadOutcome::Done);
  EXPECT_EQ(r.count, 2);
}

// Cancelling the task that reads is not an outcome: it unwinds that task.
TEST_F(TimedReadTest, CancellingTheHelperRaisesCancelledError) {
  auto pr = makePair();
  char buf[4];
  auto f = timedReadExactly(pr.second, buf, 4, seconds(5));
  runTurns(1);
  f.cancel();
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 10));
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(runUntil([&] { return !pr.second->reader; }, 5));
}

// A readUntil awaited under a TimeLimit gives the outcomes of the timed form,
// and wakes its awaiter on the turn after the read callback finished it.
Future<ReadResult> awaitsUntil(Rc<StreamTransport> t, char* buf, int64_t n, Duration limit) {
  Future<int64_t> reading = readUntil(std::move(t), buf, n, kSep);
  const TimeLimit within(reading, limit);
  co_return readResultOf(co_await settle(reading), within);
}

TEST_F(TimedReadTest, AReadUntilUnderATimeLimitSortsItsOutcomes) {
  struct Case {
    const char* what;
    const char* sent;  // null: nothing
    bool endStream;
    Duration limit;
    ReadOutcome outcome;
    int64_t count;
  };
  const Case cases[] = {
      {"head", "GET /\r\n\r\nbody", false, seconds(5), ReadOutcome::Done, 9},
      {"stream ends", nullptr, true, seconds(5), ReadOutcome::Eof, 0},
      {"no separator within the limit", "0123456789abcdef", false, seconds(5), ReadOutcome::Limit, 0},
      {"silent peer", nullptr, false, milliseconds(20), ReadOutcome::Timeout, 0},
      {"zero limit", nullptr, false, ZeroDuration, ReadOutcome::Timeout, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto pr = makePair();
    char buf[16] = {};
    auto f = awaitsUntil(pr.second, buf, 12, k.limit);
    if (k.sent != nullptr) rawSend(pr.first, k.sent);
    if (k.endStream) ::shutdown(pr.first->fd, SHUT_WR);
    const ReadResult r = finish(f, 200);
    EXPECT_EQ(r.outcome, k.outcome) << name(r.outcome);
    EXPECT_EQ(r.count, k.count);
    EXPECT_TRUE(runUntil([&] { return !pr.second->until; }, 5));  // nothing left waiting
  }
  // Any other cancellation is not an outcome: it unwinds the awaiter.
  auto pr = makePair();
  char buf[16];
  auto f = awaitsUntil(pr.second, buf, 12, seconds(5));
  f.cancel();
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 10));
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
}

}  // namespace
}  // namespace horlo
