/*
 * Checks that runOffLoop runs a callable on another thread and brings its outcome back through a
 * future. The tests start jobs on the loop thread and then turn the loop with runUntil, because a
 * result becomes visible only in a later turn. Where a job has to overlap with the loop, it spins
 * on a flag or a stop token, so the test decides when it may end.
 */
#include "horlo/offloop.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

class OffLoop : public testing::LoopFixture {};

TEST_F(OffLoop, ValueComesBackOnALaterTurnFromAnotherThread) {
  const pid_t loopThread = gettid();
  std::vector<int> data{1, 2, 3, 4};
  // The worker sums its own copy; the caller's vector is changed meanwhile.
  auto sum = runOffLoop([copy = data] {
    return std::pair<int, pid_t>{std::accumulate(copy.begin(), copy.end(), 0), gettid()};
  });
  // The job took its copy before this line, so the sum stays 1+2+3+4 = 10 and not 4 * 100 = 400.
  data.assign(4, 100);
  EXPECT_FALSE(sum.finished());
  ASSERT_TRUE(runUntil([&] { return sum.finished(); }, 500));
  EXPECT_EQ(sum.read().first, 10);
  EXPECT_NE(sum.read().second, loopThread);

  auto nothing = runOffLoop([] {});
  ASSERT_TRUE(runUntil([&] { return nothing.finished(); }, 500));
  EXPECT_TRUE(nothing.completed());
}

TEST_F(OffLoop, ExceptionsTravelToTheFuture) {
  // The written return type matters: a lambda that only throws would deduce void, and the future
  // would not be a Future<int>.
  auto ours = runOffLoop([]() -> int { throw toolbin::ValueError("bad input"); });
  auto standard = runOffLoop([]() -> int { throw std::runtime_error("standard"); });
  ASSERT_TRUE(runUntil([&] { return ours.finished() && standard.finished(); }, 500));
  ASSERT_TRUE(ours.failed());
  EXPECT_THROW(ours.read(), toolbin::ValueError);
  ASSERT_TRUE(standard.failed());
  EXPECT_THROW(standard.read(), std::runtime_error);
}

TEST_F(OffLoop, ManyAtOnceEachGetsItsOwnResult) {
  std::vector<Future<int>> all;
  for (int i = 0; i < 40; ++i) all.push_back(runOffLoop([i] { return i * i; }));
  ASSERT_TRUE(runUntil([&] { return std::all_of(all.begin(), all.end(), [](const auto& f) { return f.finished(); }); },
                       1000));
  // Futures are kept in starting order, so index 7 must hold 49 whichever job ends first.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(all[static_cast<size_t>(i)].read(), i * i);
}

TEST_F(OffLoop, LoopTurnsWhileTheWorkerIsBusy) {
  // Test-only shared flag: the worker spins until the loop has fired a timer.
  static std::atomic<bool> release{false};
  // The flag is static and keeps its value when the test is repeated in one process.
  release = false;
  auto busy = runOffLoop([] {
    while (!release.load()) sched_yield();
    return 7;
  });
  auto tick = sleepAsync(milliseconds(5));
  ASSERT_TRUE(runUntil([&] { return tick.finished(); }, 200));
  // The worker cannot leave its loop before release is set, so the timer fired while it was busy.
  EXPECT_FALSE(busy.finished());
  release = true;
  ASSERT_TRUE(runUntil([&] { return busy.finished(); }, 500));
  EXPECT_EQ(busy.read(), 7);
}

// Destroyed with the job; records on which thread that happened.
struct Witness {
  pid_t* destroyedOn;
  explicit Witness(pid_t* where) : destroyedOn(where) {}
  // Emptying the source leaves one recording owner; otherwise a moved-from temporary would write
  // the thread id too early.
  Witness(Witness&& o) noexcept : destroyedOn(std::exchange(o.destroyedOn, nullptr)) {}
  ~Witness() {
    if (destroyedOn) *destroyedOn = gettid();
  }
};

TEST_F(OffLoop, CancelRequestsStopAndTheJobEndsOnTheLoopThread) {
  pid_t destroyedOn = 0;
  auto spinning = runOffLoop([w = Witness(&destroyedOn)](std::stop_token stop) {
    while (!stop.stop_requested()) sched_yield();
    return 1;
  });
  runTurns(2);
  spinning.cancel();
  // The future counts as cancelled at once, even if the worker is still spinning.
  EXPECT_TRUE(spinning.cancelled());
  // Thread ids are never 0, so 0 means the job still exists.
  ASSERT_TRUE(runUntil([&] { return destroyedOn != 0; }, 500));
  EXPECT_EQ(destroyedOn, gettid());
  EXPECT_TRUE(spinning.cancelled());
}

TEST_F(OffLoop, WorkersRunAtTheLowestPriority) {
  const int loopPolicy = sched_getscheduler(0);
  // On Linux an id of 0 means the calling thread in both calls, so these values describe the
  // worker.
  auto seen = runOffLoop([] { return std::pair<int, int>{sched_getscheduler(0), getpriority(PRIO_PROCESS, 0)}; });
  ASSERT_TRUE(runUntil([&] { return seen.finished(); }, 500));
  const auto [policy, nice] = seen.read();
  EXPECT_TRUE(policy == SCHED_IDLE || nice == 19) << "policy " << policy << ", nice " << nice;
  // The loop thread itself is untouched.
  EXPECT_EQ(sched_getscheduler(0), loopPolicy);
}

}  // namespace
}  // namespace horlo
