// The dispatcher: timers, the ready queue, descriptor callbacks and the turn.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/syscalls.hpp"
#include "support/fake_syscalls.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

using testing::LoopFixture;

std::vector<intptr_t> calls;
void record(void*, void* udata) { calls.push_back(reinterpret_cast<intptr_t>(udata)); }
void* tag(intptr_t n) { return reinterpret_cast<void*>(n); }

class LoopTest : public LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    calls.clear();
  }
};

TEST(WaitTime, RoundsUpToWholeMillisecondsWithinRange) {
  struct Case {
    int64_t ns;
    int ms;
  } cases[] = {
      {1, 1},
      {1000000, 1},
      {1000001, 2},
      {int64_t(30) * 24 * 3600 * 1000000000, 2147483646},
      {int64_t(30) * 24 * 3600 * 1000000000 + 1, 2147483647},
  };
  for (auto c : cases) EXPECT_EQ(getAsyncTimestamp(Duration{c.ns}), c.ms) << c.ns;
}

int lastTimeout = -2;
int recordTimeout(int ep, epoll_event* e, int m, int t) {
  lastTimeout = t;
  return libcSysCalls().epoll_wait(ep, e, m, t == -1 ? 0 : std::min(t, 5));
}

TEST_F(LoopTest, PollWaitTimeFollowsTimersAndReadyQueue) {
  testing::FakeSys fake;
  sys().epoll_wait = recordTimeout;
  poll();
  EXPECT_EQ(lastTimeout, -1);  // nothing at all: no limit
  addTimer(fromNow(seconds(10)), CallbackProc{record}, tag(1));
  poll();
  EXPECT_GT(lastTimeout, 9000);
  callSoon(CallbackProc{record}, tag(2));
  poll();
  EXPECT_EQ(lastTimeout, 0);  // a ready entry beats the timer
  EXPECT_EQ(calls, (std::vector<intptr_t>{2}));
}

TEST_F(LoopTest, ExpiredTimersRunInTheNextTurnAndRemoveTimerMatchesExactly) {
  Moment past = now() - milliseconds(1);
  addTimer(past, CallbackProc{record}, tag(1));
  addTimer(past, CallbackProc{record}, tag(2));
  removeTimer(past, CallbackProc{record}, tag(2));  // udata tells them apart
  removeTimer(past, CallbackProc{record}, tag(3));  // no match: nothing
  EXPECT_TRUE(calls.empty());
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{1}));
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
}

// Random arm / remove / fire sequences against a reference model: the heap
// fires in deadline order, loses and duplicates nothing, and every handle
// names its entry's place after each step.
TEST(TimerHeapModel, HandlesFollowTheirEntriesThroughRandomSequences) {
  for (uint32_t seed : {1u, 7u, 4242u}) {
    SCOPED_TRACE(seed);
    uint32_t x = seed;
    auto rnd = [&x](uint32_t n) {
      x = x * 1664525u + 1013904223u;
      return (x >> 8) % n;
    };
    constexpr int kOps = 4000;
    TimerHeap heap;
    std::vector<TimerHandle> handles(kOps);
    std::multimap<int64_t, intptr_t> model;  // deadline -> timer id
    std::vector<bool> live(kOps, false), seen(kOps, false), hasHandle(kOps, false);
    intptr_t nextId = 0;
    auto forget = [&](intptr_t id, int64_t at) {
      auto range = model.equal_range(at);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == id) {
          model.erase(it);
          live[size_t(id)] = false;
          return true;
        }
      return false;
    };
    auto deadlineOf = [&](intptr_t id) {
      for (auto& [at, i] : model)
        if (i == id) return at;
      return int64_t(-1);
    };
    for (int op = 0; op < kOps; ++op) {
      uint32_t what = rnd(10);
      if (what < 5 || model.empty()) {  // arm; small deadlines give many ties
        intptr_t id = nextId++;
        int64_t at = rnd(64);
        bool withHandle = rnd(4) != 0;
        hasHandle[size_t(id)] = withHandle;
        heap.push(TimerCallback{Moment{at}, CallbackProc{record}, tag(id), {},
                                withHandle ? &handles[size_t(id)] : nullptr});
        model.emplace(at, id);
        live[size_t(id)] = true;
      } else if (what < 8) {  // remove some timer, by handle or by its key
        intptr_t id = intptr_t(rnd(uint32_t(nextId)));
        int64_t at = deadlineOf(id);
        bool byHandle = rnd(2) == 0;
        bool removed = byHandle ? heap.remove(handles[size_t(id)])
                                : heap.removeMatching(Moment{at}, CallbackProc{record}, tag(id));
        EXPECT_EQ(removed, live[size_t(id)] && (!byHandle || hasHandle[size_t(id)])) << id;
        if (removed) forget(id, at);
      } else {  // fire the earliest
        int64_t top = heap.top().value;
        EXPECT_EQ(top, model.begin()->first);
        intptr_t id = reinterpret_cast<intptr_t>(heap.pop().udata);
        ASSERT_TRUE(forget(id, top)) << "fired a timer that is not armed: " << id;
        EXPECT_FALSE(seen[size_t(id)]);
        seen[size_t(id)] = true;
      }
      ASSERT_EQ(heap.size(), model.size());
      for (intptr_t id = 0; id < nextId; ++id) {
        const TimerHandle& h = handles[size_t(id)];
        if (!h.armed()) continue;
        ASSERT_TRUE(live[size_t(id)]) << id;
        ASSERT_EQ(h.heap, &heap);
        ASSERT_LT(h.index, heap.size());
        ASSERT_EQ(heap.at(h.index).handle, &h);
      }
    }
    int64_t last = -1;
    while (!heap.empty()) {
      int64_t top = heap.top().value;
      EXPECT_GE(top, last);
      last = top;
      intptr_t id = reinterpret_cast<intptr_t>(heap.pop().udata);
      ASSERT_TRUE(forget(id, top)) << id;
    }
    EXPECT_TRUE(model.empty());
    for (const TimerHandle& h : handles) EXPECT_FALSE(h.armed());
  }
}

// What a removed timer kept alive goes only once the heap is whole again,
// so its destructor may remove timers itself.
struct RemovesAnotherTimer : RcObject {
  explicit RemovesAnotherTimer(TimerHandle* other) : other(other) {}
  ~RemovesAnotherTimer() override { removeTimer(*other); }
  TimerHandle* other;
};

TEST_F(LoopTest, ReleasingARemovedTimersKeepMayRemoveOtherTimers) {
  Moment base = now() + seconds(10);
  std::vector<TimerHandle> handles(20);
  for (int i = 1; i < 20; ++i) addTimer(handles[size_t(i)], base + nanoseconds(i), CallbackProc{record}, tag(i), {});
  addTimer(handles[0], base, CallbackProc{record}, tag(0), makeRc<RemovesAnotherTimer>(&handles[7]));
  removeTimer(handles[0]);
  EXPECT_FALSE(handles[7].armed());
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), 18u);
  for (int i = 1; i < 20; ++i) removeTimer(handles[size_t(i)]);
  EXPECT_TRUE(getGlobalDispatcher()->timers.empty());
  removeTimer(handles[3]);  // no longer armed: nothing

  // The same while a heap goes with its timers still armed.
  std::vector<TimerHandle> more(2);
  {
    TimerHeap heap;
    heap.push(TimerCallback{base, CallbackProc{record}, tag(1), {}, &more[1]});
    heap.push(TimerCallback{base, CallbackProc{record}, tag(0), makeRc<RemovesAnotherTimer>(&more[1]), &more[0]});
  }
  EXPECT_FALSE(more[0].armed());
  EXPECT_FALSE(more[1].armed());
}

// A timer is withdrawn from the loop it was added to, whichever loop is
// current: a loop's objects may go after a newer loop was installed (a test
// fixture's, or a server's handler that the old loop still holds).
TEST_F(LoopTest, TimersAreWithdrawnFromTheLoopTheyWereAddedTo) {
  PDispatcher first = getGlobalDispatcher();
  Future<void> sleeping = sleepAsync(seconds(10));
  TimerHandle direct;
  addTimer(direct, now() + seconds(10), CallbackProc{record}, tag(1), {});
  ASSERT_EQ(first->timers.size(), 2u);

  // The second loop's own timers sit at the same places in its heap.
  setGlobalDispatcher(newDispatcher());
  PDispatcher second = getGlobalDispatcher();
  addTimer(now() + seconds(10), CallbackProc{record}, tag(2));
  Future<void> own = sleepAsync(seconds(10));
  ASSERT_EQ(second->timers.size(), 2u);

  EXPECT_NO_THROW(sleeping.cancel());
  EXPECT_NO_THROW(removeTimer(direct));
  EXPECT_FALSE(direct.armed());
  EXPECT_TRUE(first->timers.empty());
  EXPECT_EQ(second->timers.size(), 2u);
  own.cancel();
  EXPECT_EQ(second->timers.size(), 1u);
  runTurns(2);
  EXPECT_TRUE(sleeping.cancelled());
  EXPECT_TRUE(calls.empty());
}

// Held for its loop: on release it cancels a sleep, withdraws a timer and
// queues a callback.
struct CancelsOnRelease : RcObject {
  ~CancelsOnRelease() override {
    sleep.cancel();
    removeTimer(timer);
    callSoon(CallbackProc{record}, tag(9));
  }
  Future<void> sleep;
  TimerHandle timer;
};

// A loop whose last reference goes while another loop is current releases
// what it holds with itself current: nothing reaches the current loop.
TEST_F(LoopTest, ALoopThatGoesWhileAnotherIsCurrentReleasesItsObjectsInItself) {
  {
    PDispatcher old = getGlobalDispatcher();
    auto held = makeRc<CancelsOnRelease>();
    held->sleep = sleepAsync(seconds(10));
    addTimer(held->timer, now() + seconds(10), CallbackProc{record}, tag(1), {});
    holdForLoop(held);
    setGlobalDispatcher(newDispatcher());
    addTimer(now() + seconds(10), CallbackProc{record}, tag(2));
  }
  EXPECT_TRUE(getGlobalDispatcher()->callbacks.empty());
  EXPECT_EQ(getGlobalDispatcher()->timers.size(), 1u);
  runTurns(2);
  EXPECT_TRUE(calls.empty());
}

// Removal from the middle of the heap keeps the order of all the others.
TEST_F(LoopTest, RemovingTimersAnywhereKeepsDeadlineOrder) {
  Moment base = now() - seconds(1);
  std::vector<intptr_t> expect;
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245u + 12345u;  // a fixed shuffle of deadlines
    intptr_t at = intptr_t(x % 100000);
    addTimer(base + nanoseconds(at), CallbackProc{record}, tag(at));
    expect.push_back(at);
  }
  std::vector<intptr_t> kept;
  for (size_t i = 0; i < expect.size(); ++i) {
    if (i % 3 == 0) {
      removeTimer(base + nanoseconds(expect[i]), CallbackProc{record}, tag(expect[i]));
    } else {
      kept.push_back(expect[i]);
    }
  }
  std::sort(kept.begin(), kept.end());
  poll();  // all expired: moved in deadline order
  EXPECT_EQ(calls, kept);
}

void reschedule(void*, void* udata) {
  calls.push_back(reinterpret_cast<intptr_t>(udata));
  callSoon(CallbackProc{record}, tag(20));
}

TEST_F(LoopTest, CallSoonFromACallbackRunsInTheNextTurn) {
  callSoon(CallbackProc{reschedule}, tag(10));
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{10}));
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{10, 20}));
}

void raiser(void*, void*) { throw toolbin::ValueError("cb"); }

TEST_F(LoopTest, ARaisingCallbackLeavesTheRestQueued) {
  callSoon(CallbackProc{record}, tag(1));
  callSoon(CallbackProc{raiser});
  callSoon(CallbackProc{record}, tag(3));
  EXPECT_THROW(poll(), toolbin::ValueError);
  EXPECT_EQ(calls, (std::vector<intptr_t>{1}));
  EXPECT_EQ(getGlobalDispatcher()->callbacks.size(), 1u);
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{1, 3}));
}

struct CtlLog {
  static inline std::vector<int> ops;
  static int ctl(int ep, int op, int fd, epoll_event* ev) {
    ops.push_back(op);
    return libcSysCalls().epoll_ctl(ep, op, fd, ev);
  }
};

TEST_F(LoopTest, InterestChangesMapToAddModDel) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::FakeSys fake;
  sys().epoll_ctl = CtlLog::ctl;
  CtlLog::ops.clear();
  try {
    addReader(sv[0], CallbackProc{record});
    FAIL();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "File descriptor not registered.");
  }
  register_(sv[0]);
  EXPECT_TRUE(CtlLog::ops.empty());
  addReader(sv[0], CallbackProc{record});
  addWriter(sv[0], CallbackProc{record});
  removeReader(sv[0]);
  removeWriter(sv[0]);
  removeWriter(sv[0]);  // unchanged set: no call
  EXPECT_EQ(CtlLog::ops, (std::vector<int>{EPOLL_CTL_ADD, EPOLL_CTL_MOD, EPOLL_CTL_MOD, EPOLL_CTL_DEL}));
  EXPECT_TRUE(isRegistered(sv[0]));
  unregister(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(LoopTest, DescriptorsBeyondTheLimitAreRefused) {
  try {
    register_(int(std::min<int64_t>(maxDescriptors(), INT32_MAX)));
    FAIL();
  } catch (const IOSelectorsException& e) {
    EXPECT_STREQ(e.what(), "Maximum number of descriptors is exhausted!");
  }
}

// Synthetic readiness: report `events` for `fd` once.
struct FakeEvents {
  static inline int fd = -1;
  static inline uint32_t events = 0;
  static int wait(int, epoll_event* e, int, int) {
    if (fd < 0) return 0;
    e[0].events = events;
    e[0].data.u64 = uint64_t(fd);
    fd = -1;
    return 1;
  }
};

void readerCb(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  calls.push_back(100 + cd->fd * 0 + reinterpret_cast<intptr_t>(cd->udata));
}

TEST_F(LoopTest, HangUpAloneWakesBothSidesWithReadinessOnlyTheReadySide) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  register_(sv[0]);
  testing::FakeSys fake;
  sys().epoll_wait = FakeEvents::wait;
  addReader(sv[0], CallbackProc{readerCb}, tag(1));
  addWriter(sv[0], CallbackProc{readerCb}, tag(2));
  struct Case {
    uint32_t events;
    std::vector<intptr_t> expect;
  } cases[] = {
      {EPOLLHUP, {101, 102}},
      {EPOLLERR, {101, 102}},
      {EPOLLHUP | EPOLLIN, {101}},
      {EPOLLOUT, {102}},
      {EPOLLRDHUP, {}},
  };
  for (auto& c : cases) {
    calls.clear();
    FakeEvents::fd = sv[0];
    FakeEvents::events = c.events;
    poll();
    EXPECT_EQ(calls, c.expect) << c.events;
  }
  sys() = fake.saved;
  removeReader(sv[0]);
  removeWriter(sv[0]);
  unregister(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(LoopTest, CloseSocketRunsThePendingReaderOnceThenClosesThenAftercb) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  register_(sv[0]);
  addReader(sv[0], CallbackProc{readerCb}, tag(1));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);  // keeps the reader ready
  closeSocket(sv[0], CallbackProc{record}, {});
  EXPECT_TRUE(calls.empty());
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{101, 0}));  // once more, then aftercb(nullptr)
  EXPECT_FALSE(isRegistered(sv[0]));
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // closed
  ::close(sv[1]);
}

TEST_F(LoopTest, EpollWaitInterruptedCountsAsNoEvents) {
  testing::FakeSys fake;
  testing::FakeSys::epoll_wait.plan(EINTR);
  callSoon(CallbackProc{record}, tag(1));
  poll();
  EXPECT_EQ(calls, (std::vector<intptr_t>{1}));
  testing::FakeSys::epoll_wait.plan(EBADF);
  EXPECT_THROW(poll(), IOSelectorsException);
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

TEST(UnhandledReport, WritesTheDocumentedLineAndGivesStatusOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  auto e = std::make_exception_ptr(toolbin::ValueError("went wrong"));
  injectStacktrace(e);
  int status = reportUnhandled(e);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  char buf[512] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  EXPECT_EQ(status, 1);
  std::string out(buf, size_t(n > 0 ? n : 0));
  EXPECT_NE(out.find("Async traceback:\n"), std::string::npos);
  EXPECT_NE(out.find("Error: unhandled exception: went wrong [ValueError]\n"), std::string::npos);
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// The timeouts of the epoll_wait calls made.
struct WaitLog {
  static inline std::vector<int> timeouts;
  static int wait(int ep, epoll_event* e, int m, int t) {
    timeouts.push_back(t);
    return libcSysCalls().epoll_wait(ep, e, m, t);
  }
};

// Keeps the ready queue busy: queues itself again every turn.
void busy(void*, void*) { callSoon(CallbackProc{busy}); }
void ignoreEvent(void*, void*) {}

// While work is queued a turn looks for events without waiting; while those
// looks find nothing, the turn after one that asked the kernel skips it. A
// change to the epoll set, or a look that finds events, makes every turn look.
TEST_F(LoopTest, LooksWithoutWaitingAreSkippedEveryOtherTurnOnlyWhileTheyFindNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  register_(sv[0]);
  const SysCalls saved = sys();
  sys().epoll_wait = WaitLog::wait;
  WaitLog::timeouts.clear();
  callSoon(CallbackProc{busy});
  for (int i = 0; i < 6; ++i) poll();
  EXPECT_EQ(WaitLog::timeouts, (std::vector<int>{0, 0, 0}));  // the kernel asked every other turn
  WaitLog::timeouts.clear();
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  addReader(sv[0], CallbackProc{ignoreEvent});  // level-triggered: reported every look
  for (int i = 0; i < 4; ++i) poll();
  EXPECT_EQ(WaitLog::timeouts.size(), 4u);
  sys() = saved;
  removeReader(sv[0]);
  unregister(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  getGlobalDispatcher()->callbacks.popFront();  // stop the busy callback
}

}  // namespace
}  // namespace horlo
