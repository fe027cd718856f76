// Timed futures and combinators, asserted in loop turns.
#include <gtest/gtest.h>

#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

using testing::LoopFixture;
class CombinatorTest : public LoopFixture {};

TEST_F(CombinatorTest, SleepOfZeroOrNegativeCompletesOnTheNextTurn) {
  for (Duration d : {ZeroDuration, milliseconds(-5)}) {
    auto s = sleepAsync(d);
    // Even a sleep that is already due does not finish during the call; its timer fires in the
    // next turn.
    EXPECT_FALSE(s.finished());
    poll();
    EXPECT_TRUE(s.completed());
    EXPECT_STREQ(s.name(), "horlo.sleepAsync(Duration)");
  }
}

TEST_F(CombinatorTest, CancellingASleepRemovesItsTimer) {
  auto s = sleepAsync(seconds(100));
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), 1u);
  // Cancelling takes the timer out at once, without waiting for a turn.
  s.cancel();
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  // The refusal is thrown by the call itself, not stored in a returned future.
  EXPECT_THROW(sleepAsync(InfiniteDuration), toolbin::OverflowError);
}

TEST_F(CombinatorTest, WithTimeoutImmediateCases) {
  auto done = newFuture<int>("done");
  done.complete(1);
  // The watched future is finished, so the result is true even for a zero limit.
  for (Duration d : {ZeroDuration, milliseconds(1), InfiniteDuration}) {
    auto w = withTimeout(done, d);
    EXPECT_TRUE(w.completed());
    EXPECT_TRUE(w.read());
  }
  auto pending = newFuture<int>("pending");
  // Zero on a pending future answers false during the call and cancels nothing. A negative limit,
  // as in the next test, cancels the future when it times out.
  auto w = withTimeout(pending, ZeroDuration);
  EXPECT_TRUE(w.completed());
  EXPECT_FALSE(w.read());
  EXPECT_EQ(pending.state(), FutureState::Pending);  // left alone
  EXPECT_STREQ(w.name(), "horlo.`withTimeout`");
}

TEST_F(CombinatorTest, WithTimeoutRaces) {
  // Times out: false, the watched future ends Cancelled.
  auto slow = newFuture<void>("slow");
  auto w1 = withTimeout(slow, milliseconds(-1));
  poll();
  EXPECT_FALSE(w1.read());
  EXPECT_TRUE(slow.cancelled());

  // Watched future fails first: true; its error is read from it.
  auto bad = newFuture<void>("bad");
  auto w2 = withTimeout(bad, seconds(100));
  bad.fail(toolbin::ValueError("x"));
  poll();
  // True says only that the future finished in time, not that it succeeded.
  EXPECT_TRUE(w2.read());
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());

  // Infinite: no timer at all.
  auto later = newFuture<void>("later");
  auto w3 = withTimeout(later, InfiniteDuration);
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  later.complete();
  poll();
  EXPECT_TRUE(w3.read());

  // Timer queued before the watched future's callback in the same turn:
  // false, and the already finished future is not cancelled.
  static Future<void> racing;
  racing = newFuture<void>("racing");
  auto w4 = withTimeout(racing, milliseconds(-1));
  callSoon(CallbackProc{[](void*, void*) { racing.complete(); }});
  poll();
  EXPECT_FALSE(w4.read());
  EXPECT_TRUE(racing.completed());
  // The static would otherwise keep the future beyond this test and its loop.
  racing = {};
}

// The future is taken by value, so the coroutine's frame holds it while suspended; a reference
// could outlive what it refers to.
Future<void> waitsLong(Future<void> f) { co_await f; }

TEST_F(CombinatorTest, CancellingAWithTimeoutCancelsTheWatchedProcedure) {
  auto inner = newFuture<void>("inner");
  auto proc = waitsLong(inner);
  auto w = withTimeout(proc, seconds(100));
  // Cancellation passes from the result through proc to the future it awaits, all within this
  // call. proc itself ends only when the next turn resumes it.
  w.cancel();
  EXPECT_TRUE(w.cancelled());
  EXPECT_TRUE(inner.cancelled());  // deepest of proc's chain
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  poll();
  EXPECT_TRUE(proc.cancelled());
}

TEST_F(CombinatorTest, OrFinishesWithTheFirstInput) {
  {  // a cancelled first input completes the result
    auto a = newFuture<int>("a");
    auto b = newFuture<void>("b");
    auto o = or_(a, b);
    // A cancelled input counts as finished, not as failed, so the result completes; a failed input
    // passes its error on, as the next block shows.
    a.cancel();
    poll();
    EXPECT_TRUE(o.completed());
    EXPECT_STREQ(o.name(), "horlo.`or`");
  }
  {  // both finished before the call: fut1 decides
    auto a = newFuture<int>("a");
    auto b = newFuture<void>("b");
    a.fail(toolbin::ValueError("first"));
    b.complete();
    auto o = or_(a, b);
    // Both inputs are done, yet the result still needs a turn.
    EXPECT_FALSE(o.finished());
    poll();
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.readError(), a.readError());  // the same error object
  }
  {  // earlier callbacks of the inputs are dropped
    static int hits = 0;
    auto a = newFuture<int>("a");
    auto b = newFuture<void>("b");
    // Added before or_ takes over the inputs' callbacks, which is why hits stays 0 even though the
    // future completes.
    a.addCallback(CallbackProc{[](void*, void*) { ++hits; }});
    auto o = or_(a, b);
    b.complete();
    a.complete(1);
    poll();
    EXPECT_TRUE(o.completed());
    EXPECT_EQ(hits, 0);
  }
}

TEST_F(CombinatorTest, AllReportsTheFirstFailureInArgumentOrder) {
  auto f1 = newFuture<void>("1"), f2 = newFuture<void>("2"), f3 = newFuture<void>("3");
  auto r = all(std::vector<Future<void>>{f1, f2, f3});
  // The failures come in reverse order: f3 fails first in time, but f2 stands earlier among the
  // arguments and supplies the error.
  f3.fail(toolbin::ValueError("third"));
  f2.fail(toolbin::KeyError("second"));
  f1.complete();
  EXPECT_FALSE(r.finished());
  poll();
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.readError(), f2.readError());

  auto c1 = newFuture<void>("c1"), c2 = newFuture<void>("c2");
  auto rc = all(std::vector<Future<void>>{c1, c2});
  c1.cancel();
  c2.complete();
  poll();
  EXPECT_TRUE(rc.completed());  // a cancelled input is no failure here

  // With no inputs there is nothing to wait for, so the result is complete on return.
  EXPECT_TRUE(all(std::vector<Future<void>>{}).completed());
  EXPECT_TRUE(allFutures({}).completed());
}

TEST_F(CombinatorTest, AllOverValuesKeepsArgumentOrderAndFailsOnCancelledInput) {
  auto a = newFuture<int>("a"), b = newFuture<int>("b");
  auto r = all(std::vector<Future<int>>{a, b});
  // b finishes before a, yet the values come back as {1, 2}: position follows the arguments, not
  // the time of completion.
  b.complete(2);
  a.complete(1);
  EXPECT_EQ(waitFor(r), (std::vector<int>{1, 2}));
  EXPECT_STREQ(r.name(), "horlo.all(T)");

  auto empty = all(std::vector<Future<bool>>{});
  EXPECT_TRUE(empty.read().empty());

  auto x = newFuture<int>("x"), y = newFuture<int>("y");
  auto rx = all(std::vector<Future<int>>{x, y});
  y.complete(5);
  // A cancelled input has no value to put in the result, so this form fails where the void form
  // above completes.
  x.cancel();
  poll();
  ASSERT_TRUE(rx.failed());
  EXPECT_TRUE(isCancelledError(rx.readError()));
}

TEST_F(CombinatorTest, AllFuturesIgnoresOutcomes) {
  auto a = newFuture<void>("a"), b = newFuture<void>("b");
  auto r = allFutures({a, b});
  a.fail(toolbin::ValueError("x"));
  b.cancel();
  poll();
  EXPECT_TRUE(r.completed());
  EXPECT_STREQ(r.name(), "horlo.allFutures()");
}

TEST_F(CombinatorTest, WaitForRaisesFailuresAndRunsNoTurnForFinished) {
  auto done = newFuture<int>("d");
  done.complete(3);
  // The turn counter shows that waiting on a finished future returns without running the loop.
  uint64_t t0 = turns();
  EXPECT_EQ(waitFor(done), 3);
  EXPECT_EQ(turns(), t0);
  auto bad = newFuture<std::string>("b");
  bad.fail(toolbin::KeyError("k"));
  EXPECT_THROW(waitFor(bad), toolbin::KeyError);
  EXPECT_NO_THROW(waitFor(sleepAsync(milliseconds(1))));
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

class WaitWithinTest : public testing::LoopFixture {};

TEST_F(WaitWithinTest, FinishedFutureGivesTrueAtOnceWhateverTheTimeout) {
  auto done = newFuture<int>("done");
  // A failed future counts as finished: the wait reports true and does not pass the error on.
  done.fail(toolbin::ValueError("x"));
  for (Duration d : {ZeroDuration, milliseconds(-1), seconds(5), InfiniteDuration}) {
    auto w = waitWithin(done, d);
    EXPECT_TRUE(w.completed());
    EXPECT_TRUE(w.read());
  }
  EXPECT_STREQ(waitWithin(done, ZeroDuration).name(), "horlo.waitWithin");
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
}

TEST_F(WaitWithinTest, TimeOutGivesFalseAndLeavesTheFutureAndItsCallbacksAlone) {
  for (Duration d : {ZeroDuration, milliseconds(-5)}) {
    auto f = newFuture<int>("f");
    bool other = false;
    // The callback writes through a pointer to a local of this loop body, so it has to run before
    // the body ends, which the turn after f.complete sees to.
    f.addCallback(CallbackProc{[](void* env, void*) { *static_cast<bool*>(env) = true; }, &other}, nullptr);
    auto w = waitWithin(f, d);
    EXPECT_FALSE(w.finished());  // a timer, never a result during the call
    // Unlike withTimeout, a zero limit here also goes through the loop, and timing out leaves f
    // pending.
    runTurns(1);
    ASSERT_TRUE(w.completed());
    EXPECT_FALSE(w.read());
    EXPECT_EQ(f.state(), FutureState::Pending);  // never cancelled
    f.complete(1);
    runTurns(1);
    EXPECT_TRUE(other);
    EXPECT_FALSE(w.read());  // finishing later changes nothing
  }
}

TEST_F(WaitWithinTest, FinishingFirstGivesTrueAndWithdrawsTheTimer) {
  for (bool fails : {false, true}) {
    auto f = newFuture<void>("f");
    auto w = waitWithin(f, seconds(100));
    EXPECT_EQ(getGlobalDispatcher()->timers.size(), 1u);
    if (fails) {
      f.fail(toolbin::ValueError("x"));
    } else {
      f.complete();
    }
    // The result is set by a callback of f, which needs this turn to run.
    runTurns(1);
    EXPECT_TRUE(w.read());
    EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  }
  auto g = newFuture<void>("g");
  auto forever = waitWithin(g, InfiniteDuration);
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  // Cancellation is a way of finishing too, so the wait gives true.
  g.cancel();
  runTurns(1);
  EXPECT_TRUE(forever.read());
}

Future<bool> awaitsWithin(Future<void> f) {
  Future<bool> w = waitWithin(f, seconds(100));
  bool r = co_await w;
  co_return r;
}

TEST_F(WaitWithinTest, CancellingTheWaitWithdrawsItButNotTheFuture) {
  auto f = newFuture<void>("f");
  auto p = awaitsWithin(f);
  // p is suspended on the waitWithin result, so the cancel lands there and withdraws the timer at
  // once. It stops short of f, which stays pending; p itself finishes in a later turn.
  p.cancel();
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  EXPECT_EQ(f.state(), FutureState::Pending);
  ASSERT_TRUE(runUntil([&] { return p.finished(); }, 5));
  EXPECT_TRUE(p.cancelled());
  f.complete();
  // Completing f after its waiter has gone must still work; the turns give any callback left on it
  // a chance to run.
  runTurns(2);
  EXPECT_EQ(f.state(), FutureState::Finished);
}

// A time limit beside an await: the awaiter sees the future itself.
Future<int> awaitsUnder(Future<int> f, Duration d, bool* expired) {
  // The limit lives in the coroutine's frame across the await. It must exist before the await
  // starts, and its destruction withdraws a timer still running.
  const TimeLimit limit(f, d);
  // settle hands back the outcome instead of throwing, so the line storing expired() is reached
  // after a cancellation too.
  auto r = co_await settle(f);
  *expired = limit.expired();
  // -1 stands for a future that gave no value.
  co_return r.ok() ? r.value() : -1;
}

class TimeLimitTest : public testing::LoopFixture {};

TEST_F(TimeLimitTest, PassingCancelsTheFutureAndSaysSo) {
  auto f = newFuture<int>("f");
  bool expired = false;
  auto p = awaitsUnder(f, milliseconds(10), &expired);
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), 1u);
  ASSERT_TRUE(runUntil([&] { return p.finished(); }, 200));
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(expired);
  EXPECT_EQ(p.read(), -1);
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
}

TEST_F(TimeLimitTest, FinishingFirstWakesTheAwaiterNextTurnAndWithdrawsTheTimer) {
  auto f = newFuture<int>("f");
  // Starts as true, the opposite of the expected result, so the check below fails unless the
  // coroutine writes it.
  bool expired = true;
  auto p = awaitsUnder(f, seconds(100), &expired);
  f.complete(7);
  runTurns(1);  // withTimeout's result would need one more
  ASSERT_TRUE(p.finished());
  EXPECT_EQ(p.read(), 7);
  EXPECT_FALSE(expired);
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
}

TEST_F(TimeLimitTest, ImmediateCases) {
  auto done = newFuture<int>("done");
  done.complete(1);
  // A future already finished needs no timer, and even a zero limit does not count as expired.
  for (Duration d : {ZeroDuration, milliseconds(5), InfiniteDuration}) {
    const TimeLimit limit(done, d);
    EXPECT_FALSE(limit.expired());
    EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  }
  auto pending = newFuture<int>("pending");
  {
    const TimeLimit forever(pending, InfiniteDuration);
    EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  }
  {
    const TimeLimit later(pending, seconds(100));
  }  // withdrawn with its owner; the future stays as it was
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  EXPECT_EQ(pending.state(), FutureState::Pending);
  // Zero on a pending future expires and cancels during construction, with no turn in between;
  // withTimeout with zero leaves the future pending.
  const TimeLimit now(pending, ZeroDuration);
  EXPECT_TRUE(now.expired());
  EXPECT_TRUE(pending.cancelled());
}

}  // namespace
}  // namespace horlo
