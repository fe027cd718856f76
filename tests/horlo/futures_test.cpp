// Futures, callbacks, cancellation and asynchronous procedures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

using testing::LoopFixture;

// Callbacks reach this through a raw env pointer, so a Log must outlive every loop turn that may
// still run a callback registered with it.
struct Log {
  std::vector<int> order;
};
// The udata pointer is a number in disguise, made by tag(), and is cast back without being
// dereferenced. The value pushed tells which registration ran, and the vector's order tells when.
void logCb(void* env, void* udata) {
  static_cast<Log*>(env)->order.push_back(int(reinterpret_cast<intptr_t>(udata)));
}
void* tag(int n) { return reinterpret_cast<void*>(intptr_t(n)); }

class FutureTest : public LoopFixture {};

TEST_F(FutureTest, IdsCountUpFromZeroPerThread) {
  // Ids come from a running counter, so without this reset the expected 0 and 1 would depend on
  // futures created earlier on the same thread.
  resetFutureIds();
  auto a = newFuture<int>("a");
  auto b = newFuture<void>("b");
  EXPECT_EQ(a.id(), 0);
  EXPECT_EQ(b.id(), 1);
  EXPECT_STREQ(a.name(), "a");
  EXPECT_EQ(a.state(), FutureState::Pending);
}

TEST_F(FutureTest, CallbacksRunInOrderOnALaterTurn) {
  Log log;
  auto f = newFuture<int>("f");
  f.addCallback(CallbackProc{logCb, &log}, tag(1));
  f.addCallback(CallbackProc{logCb, &log}, tag(2));
  // Completing queues the callbacks and runs none of them, hence the empty log on the next line.
  // Code that calls complete() is therefore not re-entered by its waiters.
  f.complete(7);
  EXPECT_TRUE(log.order.empty());
  f.addCallback(CallbackProc{logCb, &log}, tag(3));  // already finished: queued, not run
  EXPECT_TRUE(log.order.empty());
  runTurns(1);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(f.read(), 7);
}

TEST_F(FutureTest, RemovedCallbacksAreSkippedAndSetCallbackReplacesAll) {
  Log log;
  auto f = newFuture<void>("f");
  CallbackProc cb{logCb, &log};
  f.addCallback(cb, tag(1));
  f.addCallback(cb, tag(1));
  f.addCallback(cb, tag(2));
  // Removal matches on the procedure together with its udata: both tag(1) entries go, while
  // tag(2), with the same procedure and env, stays.
  f.removeCallback(cb, tag(1));  // both copies go
  f.complete();
  runTurns(1);
  EXPECT_EQ(log.order, (std::vector<int>{2}));

  auto g = newFuture<void>("g");
  for (int i = 0; i < 3; ++i) g.addCallback(cb, tag(10 + i));
  // Tags 10, 11 and 12 are discarded here. Had setCallback added instead of replaced, they would
  // show up in the log before 99.
  g.setCallback(cb, tag(99));
  g.complete();
  // Removal works on the future's own list, which complete() has already emptied into the loop, so
  // 99 still runs. The leading 2 in the expected log comes from the first half of the test.
  g.removeCallback(cb, tag(99));  // after finishing: already handed to the loop
  runTurns(1);
  EXPECT_EQ(log.order, (std::vector<int>{2, 99}));
}

TEST_F(FutureTest, FinishingACancelledFutureIsSilent) {
  Log log;
  auto f = newFuture<int>("f");
  f.cancel();
  f.addCallback(CallbackProc{logCb, &log}, tag(1));
  // Adding to a finished future queues the callback, so it runs in this turn. The log is then
  // cleared so that any entry seen later could come only from the late complete() or fail().
  runTurns(1);
  log.order.clear();
  // After a cancellation neither call raises, changes the state or queues callbacks. A producer
  // that is unaware of the cancellation can thus still deliver its result. Contrast the completed
  // future in the next test, where the same calls raise.
  f.complete(1);
  f.fail(toolbin::ValueError("late"));
  runTurns(1);
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(log.order.empty());
}

TEST_F(FutureTest, SecondCompletionRaisesFutureDefect) {
  auto f = newFuture<int>("twice");
  f.complete(1);
  struct Case {
    const char* what;
    std::function<void()> op;
  };
  // All three ways of finishing count as a second completion once a value is stored. The lambdas
  // capture f by reference, so every case acts on the same completed future.
  std::vector<Case> cases = {
      {"complete", [&] { f.complete(2); }},
      {"fail", [&] { f.fail(toolbin::ValueError("x")); }},
      {"cancel", [&] { f.cancel(); }},
  };
  for (auto& c : cases) {
    try {
      c.op();
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would return from the
      // test.
      ADD_FAILURE() << c.what << " did not raise";
    } catch (const FutureDefect& d) {
      EXPECT_EQ(d.cause, f) << c.what;
      // rfind with position 0 can match only at the very start, so this is a prefix test. The id
      // itself is left out because it depends on the counter.
      EXPECT_EQ(d.msg.rfind("An attempt was made to complete a Future more than once. Details:\n  Future ID: ", 0), 0u);
      // The path is expected without its directories, and the line number after the parenthesis is
      // left open so that edits to this test do not break it.
      EXPECT_NE(d.msg.find("  Creation location:\n    futures_test.cpp("), std::string::npos);
      EXPECT_NE(d.msg.find("    twice\n"), std::string::npos);
      EXPECT_NE(d.msg.find("  Second completion location:\n    futures_test.cpp("), std::string::npos);
      EXPECT_EQ(d.msg.substr(d.msg.size() - 2), "\n\n");
    }
  }
  EXPECT_EQ(f.read(), 1);
  // Not a recoverable error.
  EXPECT_THROW(
      {
        try {
          // FutureDefect has to pass through the inner handler and reach EXPECT_THROW, which shows
          // that it does not derive from CatchableError. Code that recovers from ordinary errors
          // will not swallow it.
          f.complete(3);
        } catch (const toolbin::CatchableError&) {
          ADD_FAILURE() << "caught as recoverable";
        }
      },
      FutureDefect);
}

TEST_F(FutureTest, StringFutureDefectShowsLengthNotContents) {
  auto f = newFuture<std::string>("secret");
  f.complete("hunter2-key-material");
  try {
    f.complete("again");
    FAIL();
  } catch (const FutureDefect& d) {
    // The stored string is 20 characters long, and the report gives that count in place of the
    // text, so defect messages can be logged without exposing values.
    EXPECT_NE(d.msg.find("  Contents (string): \n    (20 bytes)\n"), std::string::npos);
    EXPECT_EQ(d.msg.find("hunter2"), std::string::npos);
  }
}

TEST_F(FutureTest, ReadAndReadErrorGuards) {
  auto f = newFuture<int>("f");
  try {
    // Reading a pending future raises at once. It does not wait or turn the loop.
    f.read();
    FAIL();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "Future still in progress.");
  }
  // readError() needs a stored error: it raises while the future is pending and, below, also after
  // a successful completion.
  EXPECT_THROW(f.readError(), toolbin::ValueError);
  f.complete(1);
  EXPECT_THROW(f.readError(), toolbin::ValueError);
  auto g = newFuture<int>("g");
  g.cancel();
  EXPECT_THROW(g.read(), CancelledError);
  EXPECT_TRUE(bool(g.readError()));
}

// Shared by the tests that count cancellations, which set it to zero before use.
int cancelCbCalls = 0;
void* cancelCbArg = nullptr;
// The cancel callback receives the future's shared state as udata, which is what the test compares
// with f.get().
void countCancel(void*, void* udata) {
  ++cancelCbCalls;
  cancelCbArg = udata;
}

TEST_F(FutureTest, CancelOfAFutureWithoutChild) {
  cancelCbCalls = 0;
  Log log;
  auto f = newFuture<void>("f");
  f.setCancelCallback(CallbackProc{countCancel});
  f.addCallback(CallbackProc{logCb, &log}, tag(5));
  // The cancel call must stay on the line right after this one. Anything inserted between them,
  // even a comment, makes the expected line number wrong.
  int line = __LINE__ + 1;
  f.cancel();
  EXPECT_TRUE(f.cancelled());
  // The cancel callback has run inside cancel(), before any turn, whereas the ordinary callback
  // with tag 5 waits for runTurns below.
  EXPECT_EQ(cancelCbCalls, 1);
  EXPECT_EQ(cancelCbArg, f.get());
  EXPECT_EQ(f.location(1).line, line);
  EXPECT_TRUE(isCancelledError(f.readError()));
  runTurns(1);
  EXPECT_EQ(log.order, (std::vector<int>{5}));
}

// The future is taken by value so that the coroutine frame holds its own reference while
// suspended.
Future<void> awaitOne(Future<void> f) { co_await f; }
// Adds a second level, giving the chain outer future, inner, then f, for the cancellation test to
// walk.
Future<void> awaitProc(Future<void> f) {
  Future<void> inner = awaitOne(f);
  co_await inner;
}

TEST_F(FutureTest, CancelWalksToTheDeepestPendingFutureOneLevelPerTurn) {
  cancelCbCalls = 0;
  auto h = newFuture<void>("h");
  h.setCancelCallback(CallbackProc{countCancel});
  auto f = awaitProc(h);
  FutureBase g = f.child();
  ASSERT_TRUE(bool(g));
  EXPECT_EQ(g.child(), h);
  // The call follows the child links down to h and cancels that one alone. The two procedures
  // above learn of it as a CancelledError when they resume: g in the first turn, f in the second.
  f.cancel();
  EXPECT_TRUE(h.cancelled());
  EXPECT_EQ(cancelCbCalls, 1);
  EXPECT_EQ(g.state(), FutureState::Pending);
  EXPECT_EQ(f.state(), FutureState::Pending);
  EXPECT_EQ(f.location(1).line, 0);
  runTurns(1);
  EXPECT_TRUE(g.cancelled());
  EXPECT_EQ(f.state(), FutureState::Pending);
  runTurns(1);
  EXPECT_TRUE(f.cancelled());
}

TEST_F(FutureTest, CancelWithCancelledChildCancelsItselfAndFinishedChildIsOverwritten) {
  auto h = newFuture<void>("h");
  auto f = awaitOne(h);
  h.complete();  // f has not resumed yet
  // The child link still names h because f has not resumed, so the cancellation lands on h and
  // replaces its result. Calling cancel() directly on a completed future raises FutureDefect
  // instead.
  f.cancel();
  EXPECT_TRUE(h.cancelled());  // overwritten
  EXPECT_EQ(f.state(), FutureState::Pending);
  runTurns(1);  // resumes with the CancelledError
  EXPECT_TRUE(f.cancelled());

  auto k = newFuture<void>("k");
  auto p = awaitOne(k);
  k.cancel();  // child already Cancelled
  // There is nothing left to cancel below p, so p is cancelled on the spot. The check that follows
  // needs no turn.
  p.cancel();
  EXPECT_TRUE(p.cancelled());
}

Future<int> plusOne(Future<int> f) {
  int v = co_await f;
  co_return v + 1;
}
Future<int> failsEarly() {
  throw toolbin::ValueError("early");
  // Not reached, but the co_return makes this function a coroutine. Without it the throw would go
  // straight to the caller instead of into the returned future.
  co_return 0;
}
// Turns cancellation into an ordinary result, -1, to show that a body may absorb the request.
Future<int> catchesCancel(Future<int> f) {
  try {
    co_await f;
  } catch (const CancelledError&) {
    co_return -1;
  }
  co_return 0;
}

TEST_F(FutureTest, AsyncProcedureStartsEagerlyAndResumesOnALaterTurn) {
  auto ready = newFuture<int>("ready");
  ready.complete(1);
  auto a = plusOne(ready);
  EXPECT_TRUE(a.completed());  // no pending await: finished inside the call
  EXPECT_EQ(a.read(), 2);
  EXPECT_STREQ(a.name(), "plusOne");

  auto p = newFuture<int>("p");
  auto b = plusOne(p);
  EXPECT_FALSE(b.finished());
  EXPECT_EQ(b.child(), p);
  // Completing p only queues the resumption of b. The single turn counted below is the one in
  // which plusOne resumes and returns 10 + 1 = 11.
  p.complete(10);
  EXPECT_FALSE(b.finished());
  uint64_t t0 = turns();
  EXPECT_EQ(waitFor(b), 11);
  EXPECT_EQ(turns() - t0, 1u);
  EXPECT_FALSE(bool(b.child()));

  auto c = failsEarly();
  EXPECT_TRUE(c.failed());
  EXPECT_THROW(c.read(), toolbin::ValueError);
}

TEST_F(FutureTest, BodyThatCatchesCancellationCompletes) {
  auto p = newFuture<int>("p");
  auto f = catchesCancel(p);
  // The request reaches p, whose CancelledError is caught in the body, so f ends with a value.
  // Callers must not assume that cancel() leaves a procedure cancelled.
  f.cancel();
  EXPECT_EQ(waitFor(f), -1);
}

Future<void> failThenCancelSelf(Future<void> a) {
  try {
    co_await a;
  } catch (const toolbin::ValueError&) {
  }
  // The child link still names the failed future; ending by cancellation
  // must land on this procedure's own future.
  throw CancelledError();
}

TEST_F(FutureTest, CoroutineEndingInCancellationCancelsItsOwnFuture) {
  auto a = newFuture<void>("a");
  auto f = failThenCancelSelf(a);
  a.fail(toolbin::ValueError("boom"));
  runTurns(1);
  // The coroutine's ending must not be applied through the stale child link: f becomes cancelled,
  // while a keeps its original failure.
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(a.failed());
}

Future<void> awaitsNil() {
  // A default-constructed future has no shared state, which is what nil means here.
  Future<void> nothing;
  co_await nothing;
}

TEST_F(FutureTest, AwaitingANilFutureFailsWithAnAssertion) {
  auto f = awaitsNil();
  ASSERT_TRUE(f.failed());
  try {
    f.read();
  } catch (const toolbin::AssertionDefect& e) {
    // Only the first line is compared, because the traceback is appended to the message after it.
    EXPECT_EQ(std::string(e.msg).substr(0, std::string(e.msg).find('\n')),
              "Async procedure (awaitsNil) yielded `nil`, are you await'ing a `nil` Future?");
  }
}

Future<void> raisesAfterAwait(Future<void> a) {
  co_await a;
  throw toolbin::KeyError("missing");
}
Future<void> passesOn(Future<void> a) {
  Future<void> inner = raisesAfterAwait(a);
  co_await inner;
}

TEST_F(FutureTest, ErrorsTravelUpAsTheSameObjectWithOneTraceback) {
  auto a = newFuture<void>("a");
  auto outer = passesOn(a);
  a.complete();
  // Two resumptions are needed one after the other, first raisesAfterAwait and then passesOn, so a
  // single turn is not enough.
  ASSERT_TRUE(runUntil([&] { return outer.finished(); }, 5));
  ASSERT_TRUE(outer.failed());
  try {
    outer.read();
  } catch (const toolbin::KeyError& e) {
    std::string m = e.msg;
    EXPECT_EQ(m.rfind("missing\nAsync traceback:\n", 0), 0u);
    EXPECT_NE(m.find("raisesAfterAwait"), std::string::npos);
    EXPECT_NE(m.find("#[\n"), std::string::npos);  // raised again in passesOn
    EXPECT_NE(m.find("Exception message: missing\nException type:"), std::string::npos);
    // The second search starts one character past the first match. Finding nothing proves that
    // passing through two procedures added no second traceback header.
    EXPECT_EQ(m.find("Async traceback", m.find("Async traceback") + 1), std::string::npos);
  }
}

// ---- asyncCheck --------------------------------------------------------------

TEST_F(FutureTest, AsyncCheckRaisesFailuresOutOfTheLoop) {
  Log log;
  auto ok = newFuture<void>("ok");
  ok.addCallback(CallbackProc{logCb, &log}, tag(1));
  asyncCheck(ok);  // drops the earlier callback
  ok.complete();
  runTurns(1);
  EXPECT_TRUE(log.order.empty());

  auto bad = newFuture<void>("bad");
  // This future has failed before asyncCheck sees it, while the cancelled one below is checked
  // first. In both orders the error comes out of poll(), not out of asyncCheck().
  bad.fail(toolbin::ValueError("gone"));
  asyncCheck(bad);
  try {
    poll();
    FAIL() << "poll returned";
  } catch (const toolbin::ValueError& e) {
    EXPECT_EQ(std::string(e.msg).rfind("gone\nAsync traceback:\n", 0), 0u);
  }

  auto cancelled = newFuture<void>("c");
  asyncCheck(cancelled);
  cancelled.cancel();
  EXPECT_THROW(poll(), CancelledError);
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// Absorbs the cancellation and then fails, so the body ends with an error after its future may
// already have been settled.
Future<void> raisesAfterBeingCancelled(Future<void> k) {
  try {
    co_await k;
  } catch (const CancelledError&) {
  }
  throw toolbin::ValueError("late failure");
}

TEST_F(FutureTest, AnErrorAfterTheResultWasSettledLeavesTheLoopCleanly) {
  auto k = newFuture<void>("k");
  auto p = raisesAfterBeingCancelled(k);
  k.cancel();
  // This settles p while its coroutine is still suspended. When the body later throws, the future
  // can no longer take the error, so it leaves through poll().
  p.cancel();  // its child is Cancelled: p itself is cancelled now
  EXPECT_TRUE(p.cancelled());
  EXPECT_THROW(poll(), toolbin::ValueError);
  EXPECT_STREQ(activeProcedure(), "");  // no frame left linked
  auto in = newFuture<int>("in");
  // Starting another procedure after the escape shows that the chain of active frames was unlinked
  // properly and can be used again.
  auto q = plusOne(in);
  EXPECT_STREQ(activeProcedure(), "");
  in.complete(1);
  EXPECT_EQ(waitFor(q), 2);
}

}  // namespace
}  // namespace horlo

// ---- settle: awaiting an outcome ----------------------------------------------

namespace horlo {
namespace {

// The defaults must not pass for results: ran tells a real Ok from the initial kind, and -1
// differs from the 42 used in the cases.
struct Seen {
  bool ran = false;
  OutcomeKind kind = OutcomeKind::Ok;
  int value = -1;
  std::string message;
  std::string type;
  bool sameObject = false;
  bool isValueError = false;
};

// Writes through a raw pointer after a suspension, so the Seen object must live until this
// procedure has finished.
Future<void> settleInto(Future<int> f, Seen* seen) {
  auto r = co_await settle(f);
  seen->ran = true;
  seen->kind = r.kind();
  if (r.ok()) {
    seen->value = r.value();
  } else {
    seen->message = r.message();
    seen->type = r.typeName();
    // Comparing exception pointers tests identity, not equal text: the outcome must share the
    // error stored in the future and not hold a copy.
    seen->sameObject = r.error() == f.get()->error;
    seen->isValueError = r.as<toolbin::ValueError>() != nullptr;
  }
}

// Passes on what it does not handle, as a catch of CatchableError would.
Future<int> handlesRecoverable(Future<void> f) {
  auto r = co_await settle(f);
  switch (r.kind()) {
    case OutcomeKind::Ok: co_return 1;
    case OutcomeKind::Cancelled: co_return 2;
    case OutcomeKind::Error: co_return 3;
    // Rethrowing ends the coroutine with the stored error, so the defect becomes this procedure's
    // own failure and the co_return below is not reached.
    case OutcomeKind::Defect: r.rethrow();
  }
  co_return 0;
}

class SettleTest : public LoopFixture {};

TEST_F(SettleTest, EachWayAFutureEndsGivesItsKindAndTheSameErrorObject) {
  struct Case {
    const char* what;
    void (*finish)(const Future<int>&);
    OutcomeKind kind;
    const char* type;
  };
  // The kind follows the error's type and not the call that stored it. An Error outside the
  // CatchableError family and any standard exception both count as defects, and the latter is
  // named std::exception whatever its real class.
  const Case cases[] = {
      {"value", [](const Future<int>& f) { f.complete(42); }, OutcomeKind::Ok, ""},
      {"recoverable", [](const Future<int>& f) { f.fail(toolbin::ValueError("bad value")); }, OutcomeKind::Error,
       "ValueError"},
      {"cancelled", [](const Future<int>& f) { f.cancel(); }, OutcomeKind::Cancelled, "CancelledError"},
      // A CancelledError stored by fail() is a cancellation to its handlers too.
      {"failed as cancelled", [](const Future<int>& f) { f.fail(CancelledError()); }, OutcomeKind::Cancelled,
       "CancelledError"},
      {"defect", [](const Future<int>& f) { f.fail(toolbin::AssertionDefect("broken")); }, OutcomeKind::Defect,
       "AssertionDefect"},
      {"non-recoverable error", [](const Future<int>& f) { f.fail(toolbin::Error("fatal")); }, OutcomeKind::Defect,
       "Error"},
      {"standard exception", [](const Future<int>& f) { f.fail(std::make_exception_ptr(std::runtime_error("std"))); },
       OutcomeKind::Defect, "std::exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in both orders: awaiting a future that finishes later, and awaiting one that
    // is already finished. The outcome must be the same.
    for (bool finishedFirst : {false, true}) {
      Seen seen;
      auto f = newFuture<int>("f");
      if (finishedFirst) c.finish(f);
      uint64_t before = turns();
      auto p = settleInto(f, &seen);
      if (!finishedFirst) {
        EXPECT_FALSE(seen.ran);
        c.finish(f);
        ASSERT_TRUE(runUntil([&] { return p.finished(); }, 5));
      } else {
        // A finished future settles at once, without suspending.
        EXPECT_TRUE(p.completed());
        EXPECT_EQ(turns(), before);
      }
      // The procedure completes even when f failed, because settle hands over the error as a value
      // and does not raise it.
      EXPECT_TRUE(p.completed());
      EXPECT_EQ(seen.kind, c.kind) << name(seen.kind);
      EXPECT_EQ(seen.type, c.type);
      if (c.kind == OutcomeKind::Ok) {
        EXPECT_EQ(seen.value, 42);
      } else {
        EXPECT_TRUE(seen.sameObject);
      }
      // The one case with kind Error stores a ValueError, so as<ValueError>() must be non-null
      // there and null for the rest.
      EXPECT_EQ(seen.isValueError, c.kind == OutcomeKind::Error);
    }
  }
}

TEST_F(SettleTest, ErrorTextIsWhatARaisingAwaitWouldShow) {
  Seen seen;
  auto f = newFuture<int>("f");
  auto p = settleInto(f, &seen);
  f.fail(toolbin::KeyError("missing"));
  ASSERT_TRUE(runUntil([&] { return p.finished(); }, 5));
  EXPECT_EQ(seen.message.rfind("missing\nAsync traceback:\n", 0), 0u) << seen.message;
  // The traceback names the awaiting procedure although nothing was raised in it.
  EXPECT_NE(seen.message.find("settleInto"), std::string::npos);
}

TEST_F(SettleTest, DefectsArePassedOnAndRecoverableOutcomesHandled) {
  auto ok = newFuture<void>("ok");
  ok.complete();
  EXPECT_EQ(waitFor(handlesRecoverable(ok)), 1);
  auto cancelled = newFuture<void>("c");
  cancelled.cancel();
  EXPECT_EQ(waitFor(handlesRecoverable(cancelled)), 2);
  auto failed = newFuture<void>("e");
  failed.fail(toolbin::ValueError("x"));
  EXPECT_EQ(waitFor(handlesRecoverable(failed)), 3);

  auto defect = newFuture<void>("d");
  // Started while the future is pending, so the defect also passes through a suspension before it
  // is rethrown.
  auto p = handlesRecoverable(defect);
  defect.fail(toolbin::AssertionDefect("broken"));
  ASSERT_TRUE(runUntil([&] { return p.finished(); }, 5));
  ASSERT_TRUE(p.failed());
  EXPECT_EQ(p.get()->error, defect.get()->error);  // the same object, passed on
}

TEST_F(SettleTest, CancellingTheAwaitingProcedureSettlesAsCancelledAndItGoesOn) {
  Seen seen;
  auto f = newFuture<int>("f");
  auto p = settleInto(f, &seen);
  p.cancel();  // reaches the awaited future
  EXPECT_TRUE(f.cancelled());
  EXPECT_FALSE(p.finished());
  ASSERT_TRUE(runUntil([&] { return p.finished(); }, 5));
  EXPECT_EQ(seen.kind, OutcomeKind::Cancelled);
  EXPECT_TRUE(p.completed());  // the body handled it and returned
  EXPECT_TRUE(f.get()->child == nullptr);
}

TEST_F(SettleTest, OutcomeAccessors) {
  auto f = newFuture<std::string>("f");
  EXPECT_THROW(outcomeOf(f), toolbin::AssertionDefect);  // still pending
  f.complete("text");
  auto r = outcomeOf(f);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "text");
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(r.error(), nullptr);
  // With a value there is no error to raise, so calling rethrow() is itself a defect.
  EXPECT_THROW(r.rethrow(), toolbin::AssertionDefect);
  EXPECT_EQ(std::move(r).value(), "text");

  auto g = newFuture<void>("g");
  g.fail(toolbin::ValueError("no"));
  auto e = outcomeOf(g);
  EXPECT_THROW(e.value(), toolbin::ValueError);
  EXPECT_THROW(e.check(), toolbin::ValueError);
  EXPECT_EQ(e.as<CancelledError>(), nullptr);
  EXPECT_STREQ(name(e.kind()), "Error");
}

// ---- whenFinished: a callback with its context ---------------------------------

struct Ctx : RcObject {
  Ctx(int* freed, std::vector<int>* seen) : freed(freed), seen(seen) {}
  // Counts releases, which lets the tests pin down the exact moment the last reference goes.
  ~Ctx() override { ++*freed; }
  int* freed;
  std::vector<int>* seen;
};
void ctxSeesValue(Ctx& c, const Future<int>& f) { c.seen->push_back(f.read()); }
// Contexts may be taken as Rc or, as above, as a plain reference. Adding 100 to the state keeps
// these entries apart from values: 101 is a future whose state number is 1.
void ctxSeesState(const Rc<Ctx>& c, const FutureBase& f) { c->seen->push_back(100 + int(f.state())); }

// Not reference counted: shows that whenFinished also accepts a plain value and stores it with the
// callback.
struct Boxed {
  std::string text;
  std::vector<std::string>* out;
};
void boxedSees(Boxed& b, const Future<void>& f) { b.out->push_back(b.text + (f.failed() ? " failed" : " done")); }

TEST_F(SettleTest, WhenFinishedKeepsFutureAndContextUntilTheCallbackRan) {
  int freed = 0;
  std::vector<int> seen;
  Ctx* raw = nullptr;
  {
    auto f = newFuture<int>("f");
    Rc<Ctx> c = makeRc<Ctx>(&freed, &seen);
    // Taken before the move empties c. The pointer stays valid because the registered callback now
    // owns the context, and a second Rc can be built from it.
    raw = c.get();
    whenFinished<&ctxSeesValue>(f, std::move(c));
    // An added callback: the earlier ones stay.
    whenFinished<&ctxSeesState>(FutureBase(f), Rc<Ctx>(raw));
    f.complete(5);
  }  // neither the future nor the context has another holder now
  EXPECT_EQ(freed, 0);
  runTurns(1);
  EXPECT_EQ(seen, (std::vector<int>{5, 101}));
  EXPECT_EQ(freed, 1);

  // A future that never finishes and is dropped frees the context: no cycle.
  freed = 0;
  {
    auto f = newFuture<int>("never");
    whenFinished<&ctxSeesValue>(f, makeRc<Ctx>(&freed, &seen));
  }
  // Dropping the last handle to a pending future releases its callbacks at once, without a turn.
  EXPECT_EQ(freed, 1);

  // Withdrawn before finishing: not called, the context goes at once.
  freed = 0;
  auto g = newFuture<int>("g");
  seen.clear();
  Rc<Ctx> c = makeRc<Ctx>(&freed, &seen);
  whenFinished<&ctxSeesValue>(g, c);
  // The registration is found by the callback function and the context's address. Afterwards only
  // the local c holds the context, so the count is back to 1 before g finishes.
  dropWhenFinished<&ctxSeesValue>(g, c.get());
  EXPECT_EQ(c->rcCount(), 1u);
  g.complete(1);
  runTurns(1);
  EXPECT_TRUE(seen.empty());
}

TEST_F(SettleTest, WhenFinishedWithAValueContextAndAnAlreadyFinishedFuture) {
  std::vector<std::string> out;
  auto f = newFuture<void>("f");
  f.fail(toolbin::ValueError("x"));
  whenFinished<&boxedSees>(f, Boxed{"first", &out});
  EXPECT_TRUE(out.empty());  // queued, never run in place
  auto g = newFuture<void>("g");
  whenFinished<&boxedSees>(g, Boxed{"second", &out});
  g.complete();
  runTurns(1);
  // Queue order decides: the first entry was queued by whenFinished itself as f had already
  // failed, the second only when g completed.
  EXPECT_EQ(out, (std::vector<std::string>{"first failed", "second done"}));
}

}  // namespace
}  // namespace horlo
