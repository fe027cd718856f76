// Futures, asynchronous procedures (C++20 coroutines returning Future<T>)
// (the file name is the system's own).
// and the combinators sleepAsync, withTimeout, or_, all, allFutures, waitFor.
//
// A Future<T> is a cheap handle to shared state with a non-atomic count.
// Finishing a future never runs its callbacks in place: they go to the loop's
// ready queue. A coroutine starts eagerly, runs up to its first co_await of a
// pending future and resumes on a later loop turn; a failure is stored as
// std::exception_ptr and co_await rethrows that same object.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "horlo/asyncloop.hpp"
#include "horlo/srcloc.hpp"
#include "horlo/timer.hpp"
#include "toolbin/errors.hpp"

// The SrcLoc of the calling statement, for default arguments.
#define HORLO_HERE (::horlo::SrcLoc())

namespace horlo {

enum class FutureState : uint8_t { Pending = 0, Finished = 1, Cancelled = 2, Failed = 3 };
const char* name(FutureState s);

TB_DECLARE_ERROR(FutureError, CatchableError);
TB_DECLARE_ERROR(CancelledError, FutureError);

// Resets the per-thread future id counter (module set-up of the loop).
void resetFutureIds();

// The callbacks of one pending future: the first entry is held inline, as
// most futures have exactly one (the awaiting coroutine).
class CallbackList {
public:
  bool empty() const noexcept { return !hasFirst_ && rest_.empty(); }
  size_t size() const noexcept { return (hasFirst_ ? 1 : 0) + rest_.size(); }
  void add(AsyncCallback cb);
  // Marks matching entries deleted and hands back what they kept alive, so
  // that a withdrawn callback no longer pins its environment.
  void markDeleted(const CallbackProc& cb, void* udata, std::vector<Rc<RcObject>>& released);
  void clear() noexcept;
  // Moves every entry out, oldest first.
  template <class F>
  void drain(F&& f) {
    bool had = hasFirst_;
    hasFirst_ = false;
    if (rest_.empty()) {  // the usual case: one awaiting coroutine
      if (had) f(std::move(first_));
      return;
    }
    std::vector<AsyncCallback> rest = std::move(rest_);
    rest_.clear();
    if (had) f(std::move(first_));
    first_ = AsyncCallback{};
    for (auto& cb : rest) f(std::move(cb));
  }

private:
  AsyncCallback first_;
  bool hasFirst_ = false;
  std::vector<AsyncCallback> rest_;
};

class FutureBase;

// The untyped shared state of a future.
class FutureStateBase : public RcObject {
public:
  SrcLoc location[2] = {SrcLoc("", "", 0), SrcLoc("", "", 0)};  // 0: creation, 1: completion
  CallbackList callbacks;
  CallbackProc cancelcb;
  Rc<RcObject> cancelKeep;
  Rc<FutureStateBase> child;  // what the owning coroutine awaits right now
  FutureState state = FutureState::Pending;
  std::exception_ptr error;
  std::string errorStackTrace;
  const char* stackTrace = "";  // the async procedure running at creation
  int64_t id = 0;

  // Sets creation location and id; every state passes through it once.
  void initState(SrcLoc loc);
  bool finished() const noexcept { return state != FutureState::Pending; }

  void checkFinished(SrcLoc loc);
  // complete(): false when the future is Cancelled (the value is dropped).
  bool beginComplete(SrcLoc loc);
  void endComplete();
  void failWith(std::exception_ptr e, SrcLoc loc);
  void cancelChain(SrcLoc loc);
  void addCallback(AsyncCallback cb);
  void removeCallback(const CallbackProc& cb, void* udata);
  void callCallbacks();
  void internalCheckComplete() const;

protected:
  ~FutureStateBase() override = default;
  // Extra lines of the double-completion message (string futures).
  virtual void defectContents(std::string&) const {}
};

template <class T>
class FutureStateT : public FutureStateBase {
public:
  std::optional<T> value;

protected:
  void defectContents(std::string& out) const override {
    if constexpr (std::is_same_v<T, std::string>) {
      // Such futures carry key material: show the length only.
      out += "  Contents (string): \n    (";
      out += std::to_string(value ? value->size() : 0);
      out += " bytes)\n";
    } else {
      (void)out;
    }
  }
};

template <>
class FutureStateT<void> : public FutureStateBase {};

template <class T>
struct CoroPromise;

// The untyped handle, used by combinators and the error policy.
class FutureBase {
public:
  FutureBase() = default;
  explicit FutureBase(Rc<FutureStateBase> s) : s_(std::move(s)) {}

  FutureStateBase* get() const noexcept { return s_.get(); }
  const Rc<FutureStateBase>& rc() const noexcept { return s_; }
  explicit operator bool() const noexcept { return bool(s_); }
  friend bool operator==(const FutureBase& a, const FutureBase& b) noexcept { return a.s_ == b.s_; }

  FutureState state() const { return s_->state; }
  bool finished() const { return s_->finished(); }
  bool completed() const { return s_->state == FutureState::Finished; }
  bool failed() const { return s_->state == FutureState::Failed; }
  bool cancelled() const { return s_->state == FutureState::Cancelled; }

  void fail(std::exception_ptr e, SrcLoc loc = HORLO_HERE) const { s_->failWith(std::move(e), loc); }
  template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>>>
  void fail(E&& e, SrcLoc loc = HORLO_HERE) const {
    s_->failWith(std::make_exception_ptr(std::forward<E>(e)), loc);
  }
  // Cancels this future or, when its coroutine awaits something, the deepest
  // pending future of that chain.
  void cancel(SrcLoc loc = HORLO_HERE) const { s_->cancelChain(loc); }

  // udata defaults to the future's own state. `keep` is held until the
  // callback has run or has been dropped.
  void addCallback(CallbackProc cb, void* udata, Rc<RcObject> keep = {}) const;
  void addCallback(CallbackProc cb) const { addCallback(cb, s_.get()); }
  void removeCallback(CallbackProc cb, void* udata) const;
  void removeCallback(CallbackProc cb) const { removeCallback(cb, s_.get()); }
  void setCallback(CallbackProc cb, void* udata, Rc<RcObject> keep = {}) const;
  void setCallback(CallbackProc cb) const { setCallback(cb, s_.get()); }
  void setCancelCallback(CallbackProc cb, Rc<RcObject> keep = {}) const {
    s_->cancelcb = cb;
    s_->cancelKeep = std::move(keep);
  }
  void clearCallbacks() const { s_->callbacks.clear(); }

  // The stored error; ValueError "No error in future." when there is none.
  std::exception_ptr readError() const;
  // Raises the stored error (with its async traceback), if any.
  void internalCheckComplete() const { s_->internalCheckComplete(); }

  int64_t id() const { return s_->id; }
  const char* name() const { return s_->location[0].procedure; }
  const SrcLoc& location(int i) const { return s_->location[i]; }
  FutureBase child() const { return FutureBase(s_->child); }

protected:
  Rc<FutureStateBase> s_;
};

template <class T>
class Future : public FutureBase {
public:
  using value_type = T;
  using promise_type = CoroPromise<T>;

  Future() = default;
  explicit Future(Rc<FutureStateT<T>> s) : FutureBase(Rc<FutureStateBase>(std::move(s))) {}

  FutureStateT<T>* typed() const noexcept { return static_cast<FutureStateT<T>*>(s_.get()); }

  void complete(T value, SrcLoc loc = HORLO_HERE) const {
    auto* st = typed();
    if (!st->beginComplete(loc)) return;
    st->value.emplace(std::move(value));
    st->endComplete();
  }
  // The value of a finished future, or its error raised; ValueError
  // "Future still in progress." while pending.
  T read() const {
    if (!finished()) throw toolbin::ValueError("Future still in progress.");
    internalCheckComplete();
    return *typed()->value;
  }
  const T& internalRead() const { return *typed()->value; }
};

template <>
class Future<void> : public FutureBase {
public:
  using value_type = void;
  using promise_type = CoroPromise<void>;

  Future() = default;
  explicit Future(Rc<FutureStateT<void>> s) : FutureBase(Rc<FutureStateBase>(std::move(s))) {}

  void complete(SrcLoc loc = HORLO_HERE) const {
    if (!s_->beginComplete(loc)) return;
    s_->endComplete();
  }
  void read() const {
    if (!finished()) throw toolbin::ValueError("Future still in progress.");
    internalCheckComplete();
  }
  void internalRead() const {}
};

template <class T = void>
Future<T> newFuture(const char* name = "", const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  auto* st = new FutureStateT<T>();
  st->initState(SrcLoc{name, file, line});
  return Future<T>(Rc<FutureStateT<T>>(st));
}

// Raised when a future is finished twice; not a recoverable error.
class FutureDefect : public toolbin::Error {
public:
  FutureDefect(std::string message, FutureBase cause) : Error(std::move(message)), cause(std::move(cause)) {}
  const char* typeName() const noexcept override { return "FutureDefect"; }
  FutureBase cause;
};

bool isCancelledError(const std::exception_ptr& e);

// ---- outcomes: awaiting without exceptions ----------------------------------

// How a settled future ended, in the terms that handlers tell apart:
// a value, a cancellation (CancelledError), a recoverable error
// (CatchableError) or anything else (a Defect, a non-recoverable library
// error, a standard exception), which callers normally pass on.
enum class OutcomeKind : uint8_t { Ok = 0, Cancelled = 1, Error = 2, Defect = 3 };
const char* name(OutcomeKind k);

// The error part of an outcome. The error is the future's own object, with
// the async traceback recorded as a co_await that raised it would have.
class OutcomeBase {
public:
  OutcomeKind kind() const noexcept { return kind_; }
  bool ok() const noexcept { return kind_ == OutcomeKind::Ok; }
  // Null for a successful outcome.
  const std::exception_ptr& error() const noexcept { return error_; }
  // The error object, or null (successful, or not a std::exception).
  const std::exception* exception() const noexcept { return exc_; }
  // The error as E when it is one, else null: `if (r.as<TransportError>())`.
  template <class E>
  const E* as() const noexcept {
    return dynamic_cast<const E*>(exc_);
  }
  // The error's message (what a handler reads as e.msg), "" when successful.
  std::string message() const;
  // The error's own type name for logs; "" when successful.
  const char* typeName() const noexcept;
  // Raises the stored error; an AssertionDefect for a successful outcome.
  [[noreturn]] void rethrow() const;
  // Raises the stored error, if any.
  void check() const {
    if (!ok()) rethrow();
  }

protected:
  OutcomeBase() = default;
  // Classifies the error of a finished future that did not complete.
  void setError(std::exception_ptr e);

  std::exception_ptr error_;
  const std::exception* exc_ = nullptr;
  OutcomeKind kind_ = OutcomeKind::Ok;
};

template <class T>
class Outcome : public OutcomeBase {
public:
  // The value; raises the stored error when there is none.
  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }

private:
  template <class U>
  friend Outcome<U> outcomeOf(const Future<U>& fut);
  std::optional<T> value_;
};

template <>
class Outcome<void> : public OutcomeBase {
public:
  void value() const { check(); }

private:
  template <class U>
  friend Outcome<U> outcomeOf(const Future<U>& fut);
};

// The outcome of a finished future (a pending one is an AssertionDefect).
// Reading it records the error's traceback, as read() does.
template <class T>
Outcome<T> outcomeOf(const Future<T>& fut) {
  TB_ASSERT(fut.finished(), "the outcome of a pending future");
  Outcome<T> r;
  FutureStateBase* st = fut.get();
  if (st->state == FutureState::Finished) {
    if constexpr (!std::is_void_v<T>) r.value_.emplace(fut.internalRead());
  } else {
    r.setError(st->error);
  }
  return r;
}

// What `co_await settle(fut)` awaits: like `co_await fut`, but the result is
// an Outcome that holds the value or the error instead of raising it, so a
// handler can await in every branch:
//   auto r = co_await settle(f);
//   switch (r.kind()) { case OutcomeKind::Ok: ...; case OutcomeKind::Defect: r.rethrow(); ... }
// No future is made; a finished future gives its outcome without suspending.
// Cancelling the awaiting procedure cancels `fut`, and the outcome is
// Cancelled. A nil future raises, as co_await does.
template <class U>
struct Settle {
  Future<U> fut;
};
template <class U>
Settle<U> settle(Future<U> fut) {
  return Settle<U>{std::move(fut)};
}

// ---- asynchronous procedures ------------------------------------------------

namespace detail {

struct CoroutineFrame {
  std::coroutine_handle<> handle;
  ActiveFrame frame;
};

void resumeCoroutine(void* env, void* udata);
[[noreturn]] void raiseNilAwait(const char* procname);

// Where the body sits while it waits on a pending future: the future's
// callback resumes it on a later loop turn.
template <class U>
struct FutureAwaiter {
  Future<U> fut;
  CoroutineFrame* co;
  FutureStateBase* self;
  int64_t line;
  bool suspended = false;

  bool await_ready() {
    // A nil future raises in await_resume: raising here trips g++.
    if (!fut) return true;
    co->frame.line = line;
    self->child = fut.rc();
    return fut.finished();
  }
  void await_suspend(std::coroutine_handle<>) {
    fut.setCallback(CallbackProc{&resumeCoroutine, co}, nullptr, Rc<RcObject>(self));
    popActiveFrame(&co->frame);
    suspended = true;
  }
  U await_resume() {
    if (!fut) raiseNilAwait(co->frame.procname);
    if (suspended) pushActiveFrame(&co->frame);
    fut.internalCheckComplete();
    self->child = nullptr;
    if constexpr (!std::is_void_v<U>) return fut.internalRead();
  }
};

// The same wait, resuming with the outcome instead of raising.
template <class U>
struct SettleAwaiter : FutureAwaiter<U> {
  Outcome<U> await_resume() {
    if (!this->fut) raiseNilAwait(this->co->frame.procname);
    if (this->suspended) pushActiveFrame(&this->co->frame);
    this->self->child = nullptr;
    return outcomeOf(this->fut);
  }
};

struct PromiseSite {
  PromiseSite(const char* f, const char* fl, int l) : fn(f), file(fl), line(l) {}
  const char* fn;
  const char* file;
  int line;
};

template <class T>
struct PromiseCommon : FutureStateT<T>, CoroutineFrame {
  explicit PromiseCommon(PromiseSite site) {
    this->initState(SrcLoc{site.fn, site.file, site.line});
    frame.procname = site.fn;
    frame.file = site.file;
    frame.line = site.line;
  }

  struct InitialAwaiter {
    PromiseCommon* p;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept { pushActiveFrame(&p->frame); }
  };
  struct FinalAwaiter {
    PromiseCommon* p;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept { popActiveFrame(&p->frame); }
    void await_resume() const noexcept {}
  };

  InitialAwaiter initial_suspend() noexcept { return {this}; }
  FinalAwaiter final_suspend() noexcept { return {this}; }

  template <class U>
  FutureAwaiter<U> await_transform(Future<U> f, int line = __builtin_LINE()) {
    return FutureAwaiter<U>{std::move(f), this, this, line};
  }
  template <class U>
  SettleAwaiter<U> await_transform(Settle<U> s, int line = __builtin_LINE()) {
    return SettleAwaiter<U>{{std::move(s.fut), this, this, line}};
  }

  void unhandled_exception() {
    std::exception_ptr e = std::current_exception();
    bool cancel = isCancelledError(e);
    if (this->state != FutureState::Pending) {
      // A cancellation that reached this future directly while its awaited
      // child was being cancelled too: already settled the same way.
      if (cancel && this->state == FutureState::Cancelled) return;
      // Any other error after the result was settled leaves the driver. The
      // final suspension is skipped then, so leave the chain here.
      popActiveFrame(&this->frame);
      std::rethrow_exception(e);
    }
    recordRaise(e);
    if (cancel) {
      // Drop the awaited link first, so the cancellation lands on this
      // future and not on a stale child.
      this->child = nullptr;
      this->cancelChain(SrcLoc{"", this->frame.file, this->frame.line});
    } else {
      this->failWith(e, SrcLoc{"", this->frame.file, this->frame.line});
    }
  }

protected:
  void rcFree() noexcept override { handle.destroy(); }
};

}  // namespace detail

template <class T>
struct CoroPromise : detail::PromiseCommon<T> {
  CoroPromise(detail::PromiseSite site = detail::PromiseSite(__builtin_FUNCTION(), __builtin_FILE(),
                                                             __builtin_LINE()))
      : detail::PromiseCommon<T>(site) {}
  Future<T> get_return_object() {
    this->handle = std::coroutine_handle<CoroPromise>::from_promise(*this);
    return Future<T>(Rc<FutureStateT<T>>(this));
  }
  template <class V>
  void return_value(V&& v) {
    if (!this->beginComplete(SrcLoc{"", this->frame.file, this->frame.line})) return;
    this->value.emplace(std::forward<V>(v));
    this->endComplete();
  }
};

template <>
struct CoroPromise<void> : detail::PromiseCommon<void> {
  CoroPromise(detail::PromiseSite site = detail::PromiseSite(__builtin_FUNCTION(), __builtin_FILE(),
                                                             __builtin_LINE()))
      : detail::PromiseCommon<void>(site) {}
  Future<void> get_return_object() {
    this->handle = std::coroutine_handle<CoroPromise>::from_promise(*this);
    return Future<void>(Rc<FutureStateT<void>>(this));
  }
  void return_void() {
    if (!this->beginComplete(SrcLoc{"", this->frame.file, this->frame.line})) return;
    this->endComplete();
  }
};

// ---- fire-and-forget --------------------------------------------------------

// Replaces the future's callbacks with one that, on a later turn, raises the
// error of a failed or cancelled future out of the event loop.
void asyncCheck(const FutureBase& fut);

// ---- callbacks with a context ------------------------------------------------

namespace detail {
template <class F>
F futureOfState(void* st) {
  if constexpr (std::is_same_v<F, FutureBase>) {
    return FutureBase(Rc<FutureStateBase>(static_cast<FutureStateBase*>(st)));
  } else {
    using S = FutureStateT<typename F::value_type>;
    return F(Rc<S>(static_cast<S*>(static_cast<FutureStateBase*>(st))));
  }
}

template <auto Fn, class F, class C>
void callWhenFinished(void* env, void* udata) {
  F fut = futureOfState<F>(udata);
  C* ctx = static_cast<C*>(env);
  if constexpr (std::is_invocable_v<decltype(Fn), const Rc<C>&, const F&>) {
    Fn(Rc<C>(ctx), fut);
  } else {
    Fn(*ctx, fut);
  }
}

// The counted home of a context given by value.
template <class V>
struct ContextBox : RcObject {
  explicit ContextBox(V v) : value(std::move(v)) {}
  V value;
};

template <auto Fn, class F, class V>
void callWhenFinishedBoxed(void* env, void* udata) {
  F fut = futureOfState<F>(udata);
  Fn(static_cast<ContextBox<V>*>(env)->value, fut);
}

template <class T>
struct IsRc : std::false_type {};
template <class T>
struct IsRc<Rc<T>> : std::true_type {};
}  // namespace detail

// Calls Fn(ctx, fut) once `fut` has finished (on a later loop turn, as every
// callback; at once queued if it already has), keeping both the context and
// the future alive until then, without a record of the caller's own. Added
// beside the future's other callbacks. `fut` is a FutureBase or a Future<T>
// and Fn receives it as that type, by const reference.
// - `ctx` an Rc<C>: Fn takes C& or const Rc<C>&; nothing is allocated.
//     whenFinished<&Tracker::done>(send, trackerRef);
// - `ctx` any other value: it is moved into one counted box, Fn takes V&.
//     whenFinished<&reportFailure>(send, Report{peer, &topic});
template <auto Fn, class F, class C>
void whenFinished(const F& fut, Rc<C> ctx) {
  static_assert(std::is_base_of_v<FutureBase, F>);
  C* env = ctx.get();
  fut.addCallback(CallbackProc{&detail::callWhenFinished<Fn, F, C>, env}, fut.get(), Rc<RcObject>(std::move(ctx)));
}
template <auto Fn, class F, class V, class = std::enable_if_t<!detail::IsRc<std::decay_t<V>>::value>>
void whenFinished(const F& fut, V&& ctx) {
  static_assert(std::is_base_of_v<FutureBase, F>);
  using Box = detail::ContextBox<std::decay_t<V>>;
  Rc<Box> box(new Box(std::forward<V>(ctx)));
  Box* env = box.get();
  fut.addCallback(CallbackProc{&detail::callWhenFinishedBoxed<Fn, F, std::decay_t<V>>, env}, fut.get(),
                  Rc<RcObject>(std::move(box)));
}
// Withdraws a callback that whenFinished registered with an Rc context, and
// releases what it kept alive.
template <auto Fn, class F, class C>
void dropWhenFinished(const F& fut, C* ctx) {
  fut.removeCallback(CallbackProc{&detail::callWhenFinished<Fn, F, C>, ctx}, fut.get());
}

// ---- timed futures and combinators -----------------------------------------

// Completes after `d` through a loop timer; cancelling removes the timer.
Future<void> sleepAsync(Duration d);

// True when `fut` finished before the timeout, false when the time ran out
// (then `fut` is cancelled). Zero: false at once for a pending future;
// infinite: no timer.
Future<bool> withTimeoutBase(const FutureBase& fut, Duration timeout);
template <class T>
Future<bool> withTimeout(const Future<T>& fut, Duration timeout) {
  return withTimeoutBase(fut, timeout);
}

// A time limit on an await that puts no future of its own between the
// awaiter and `fut`: when `limit` passes before `fut` finishes, `fut` is
// cancelled (its awaiter wakes with a cancellation) and expired() tells that
// cancellation apart from any other. The limit is withdrawn when it goes out
// of scope. Its awaiter wakes a turn sooner than one of withTimeout(fut, limit),
// whose result a callback of `fut` finishes. Zero cancels a pending `fut` at
// once; infinite sets no timer; a finished `fut` sets none either.
//   Future<int64_t> writing = write(t, text);
//   const TimeLimit limit(writing, seconds(5));
//   auto r = co_await settle(writing);   // Cancelled and limit.expired(): too slow
class TimeLimit {
public:
  TimeLimit(const FutureBase& fut, Duration limit);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  bool expired() const noexcept;

private:
  struct State;
  Rc<State> st_;
};

// True when `fut` finished (in any state) within `timeout`, false when the
// time ran out first; it never fails, never cancels `fut` and leaves its other
// callbacks alone (only a deadline beyond the clock's range raises
// OverflowError, at the call). A finished `fut` gives true at once; the zero or a
// negative timeout gives false on the next turn for a pending one; the
// infinite timeout sets no timer. Cancelling the result only withdraws its
// timer and callback.
Future<bool> waitWithinBase(const FutureBase& fut, Duration timeout);
template <class T>
Future<bool> waitWithin(const Future<T>& fut, Duration timeout) {
  return waitWithinBase(fut, timeout);
}

// Finishes with the first of the two inputs: fails with its error when it
// failed, completes otherwise. Replaces the inputs' callbacks.
Future<void> orBase(const FutureBase& a, const FutureBase& b);
// `or` is a C++ keyword: the trailing underscore keeps the system's own name.
template <class T, class U>
Future<void> or_(const Future<T>& a, const Future<U>& b) {
  return orBase(a, b);
}

// Completes when every input has finished; fails with the error of the first
// failed input in argument order.
Future<void> all(const std::vector<Future<void>>& futs);

// Completes when every input has finished, whatever their outcome.
Future<void> allFutures(const std::vector<Future<void>>& futs);

namespace detail {
template <class T>
struct AllValuesState : FutureStateT<std::vector<T>> {
  int64_t completedFutures = 0;
  int64_t totalFutures = 0;
  std::vector<Future<T>> nfuts;
  std::vector<T> retValues;

  static void cb(void* env, void*) {
    auto* st = static_cast<AllValuesState*>(env);
    if (st->finished()) return;
    if (++st->completedFutures != st->totalFutures) return;
    for (size_t i = 0; i < st->nfuts.size(); ++i) {
      const Future<T>& f = st->nfuts[i];
      // A cancelled input fails the result with its CancelledError.
      if (f.failed() || f.cancelled()) {
        st->failWith(f.get()->error, HORLO_HERE);
        return;
      }
      st->retValues[i] = f.internalRead();
    }
    if (st->beginComplete(HORLO_HERE)) {
      st->value.emplace(std::move(st->retValues));
      st->endComplete();
    }
  }
};
}  // namespace detail

template <class T>
Future<std::vector<T>> all(const std::vector<Future<T>>& futs) {
  auto* st = new detail::AllValuesState<T>();
  st->initState(SrcLoc{"horlo.all(T)", __FILE__, __LINE__});
  Future<std::vector<T>> ret{Rc<FutureStateT<std::vector<T>>>(st)};
  st->totalFutures = int64_t(futs.size());
  st->nfuts = futs;
  st->retValues.resize(futs.size());
  for (const auto& f : futs) f.addCallback(CallbackProc{&detail::AllValuesState<T>::cb, st}, f.get(), ret.rc());
  if (futs.empty()) ret.complete(std::vector<T>{});
  return ret;
}

// Runs loop turns until `fut` has finished, then reads it. Only at a
// program's top level and in tests, never inside a coroutine.
template <class T>
T waitFor(const Future<T>& fut) {
  while (!fut.finished()) poll();
  return fut.read();
}

}  // namespace horlo
