/*
 * Runs the life of a future from creation to completion, failure or cancellation, and builds
 * sleeps, time limits and combinators on it. A state starts with initState, ends through
 * beginComplete and endComplete, failWith or cancelChain, and then passes its callbacks to
 * callSoon rather than running them in place. The combinators derive from a future state, register
 * static callbacks on their inputs and timers, and let those registrations hold a reference to the
 * state. A callback queued before a cancellation can still arrive afterwards, so the combinators'
 * callbacks check finished() first.
 */
#include "horlo/asyncfutures2.hpp"

#include <algorithm>

namespace horlo {

namespace {
thread_local int64_t currentID = 0;

// Strips white space from both ends and indents every line by four spaces.
std::string indentBlock(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "    \n";
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string body = text.substr(b, e - b + 1);
  std::string out = "    ";
  for (char c : body) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

std::string callStackText() {
  std::string s;
  for (const auto& e : activeChain()) {
    s += e.filename;
    s += '(';
    s += std::to_string(e.line);
    s += ") ";
    s += e.procname;
    s += '\n';
  }
  return s;
}
}  // namespace

void resetFutureIds() { currentID = 0; }

const char* name(FutureState s) {
  switch (s) {
    case FutureState::Pending: return "Pending";
    case FutureState::Finished: return "Finished";
    case FutureState::Cancelled: return "Cancelled";
    case FutureState::Failed: return "Failed";
  }
  return "Unknown";
}

void CallbackList::add(AsyncCallback cb) {
  // The first callback has its own slot, so a future with one waiter needs no vector. If that slot
  // is free while rest_ has entries, the newcomer goes to the end, behind those added earlier.
  if (!hasFirst_ && rest_.empty()) {
    first_ = std::move(cb);
    hasFirst_ = true;
    return;
  }
  if (rest_.empty()) rest_.reserve(4);
  rest_.push_back(std::move(cb));
}

// Matching entries are flagged, not erased, and callCallbacks skips them later. Their keep
// references move to released, so that dropping one cannot run a destructor in the middle of this
// walk.
void CallbackList::markDeleted(const CallbackProc& cb, void* udata, std::vector<Rc<RcObject>>& released) {
  auto mark = [&](AsyncCallback& e) {
    if (e.function == cb && e.udata == udata) {
      e.deleted = true;
      if (e.keep) released.push_back(std::move(e.keep));
    }
  };
  if (hasFirst_) mark(first_);
  for (auto& e : rest_) mark(e);
}

void CallbackList::clear() noexcept {
  // Entries may hold the last reference to a coroutine frame whose
  // destruction touches this list again; empty it before they go.
  AsyncCallback first = std::move(first_);
  first_ = AsyncCallback{};
  hasFirst_ = false;
  std::vector<AsyncCallback> rest = std::move(rest_);
  rest_.clear();
}

void FutureStateBase::initState(SrcLoc loc) {
  location[0] = loc;
  stackTrace = activeProcedure();
  id = currentID++;
}

// For a pending future this records the completion location and returns; in another state it
// throws a FutureDefect that holds a reference to the future.
void FutureStateBase::checkFinished(SrcLoc loc) {
  if (state == FutureState::Pending) {
    location[1] = loc;
    return;
  }
  std::string m = "An attempt was made to complete a Future more than once. Details:\n";
  m += "  Future ID: " + std::to_string(id) + "\n";
  m += "  Creation location:\n    " + toString(location[0]) + "\n";
  m += "  First completion location:\n    ";
  // A future cancelled through its parent has no completion location, because cancelChain records
  // one only when the target is the future it was called on.
  m += *location[1].file ? toString(location[1]) : std::string("[not recorded]");
  m += "\n";
  m += "  Second completion location:\n    " + toString(loc) + "\n";
  m += "  Stack trace to moment of creation:\n";
  m += indentBlock(stackTrace);
  defectContents(m);
  m += "  Stack trace to moment of secondary completion:\n";
  m += indentBlock(callStackText());
  m += "\n";
  throw FutureDefect(std::move(m), FutureBase(Rc<FutureStateBase>(this)));
}

// Opens a completion: the caller stores the value between a true result and endComplete. False
// means the future was cancelled, so a result that comes late is dropped without an error.
bool FutureStateBase::beginComplete(SrcLoc loc) {
  if (state == FutureState::Cancelled) return false;
  checkFinished(loc);
  TB_ASSERT(!error, "a pending future holds an error");
  return true;
}

void FutureStateBase::endComplete() {
  state = FutureState::Finished;
  callCallbacks();
}

void FutureStateBase::failWith(std::exception_ptr e, SrcLoc loc) {
  if (state == FutureState::Cancelled) return;
  checkFinished(loc);
  state = FutureState::Failed;
  error = std::move(e);
  StackTrace trace = errorTrace(error);
  errorStackTrace = trace.empty() ? callStackText() : toString(trace);
  callCallbacks();
}

// Cancels the innermost future along the child links, which is this one only when it has no child
// left to cancel. If A waits on B and B on C, only C becomes Cancelled here; B and A find out as
// C's callbacks run. The walk stops above a child that is already Cancelled.
void FutureStateBase::cancelChain(SrcLoc loc) {
  if (finished()) checkFinished(loc);
  FutureStateBase* target = this;
  while (target->child && target->child->state != FutureState::Cancelled) target = target->child.get();
  // Hold the target: its cancel callback may drop the last other reference.
  Rc<FutureStateBase> hold(target);
  if (target == this) checkFinished(loc);
  // The child may already have finished while its parent still links to it. Its callbacks were
  // handed over then, so they are called below only if it was pending.
  FutureState prev = target->state;
  target->state = FutureState::Cancelled;
  target->error = std::make_exception_ptr(CancelledError());
  // Runs after the state change, so an attempt by the callback to complete the target is ignored.
  if (!target->cancelcb.empty()) target->cancelcb(target);
  if (prev == FutureState::Pending) target->callCallbacks();
}

void FutureStateBase::addCallback(AsyncCallback cb) {
  TB_ASSERT(!cb.function.empty());
  // On a finished future the callback is scheduled at once, not called from here, and source keeps
  // the future alive until it runs.
  if (finished()) {
    cb.source = Rc<RcObject>(this);
    callSoon(std::move(cb));
    return;
  }
  callbacks.add(std::move(cb));
}

void FutureStateBase::removeCallback(const CallbackProc& cb, void* udata) {
  TB_ASSERT(!cb.empty());
  Rc<FutureStateBase> self(this);
  // Declared after self, so it is destroyed first: the last other reference to this future may
  // hang on those released, and the future must outlast their release.
  std::vector<Rc<RcObject>> released;
  callbacks.markDeleted(cb, udata, released);
}

void FutureStateBase::callCallbacks() {
  // Each entry handed to the loop keeps this future alive until it has run.
  callbacks.drain([this](AsyncCallback cb) {
    if (cb.deleted) return;
    cb.source = Rc<RcObject>(this);
    callSoon(std::move(cb));
  });
}

void FutureStateBase::internalCheckComplete() const {
  if (!error) return;
  recordRaise(error);
  injectStacktrace(error);
  std::rethrow_exception(error);
}

void FutureBase::addCallback(CallbackProc cb, void* udata, Rc<RcObject> keep) const {
  s_->addCallback(AsyncCallback{cb, udata, false, std::move(keep), {}});
}

void FutureBase::removeCallback(CallbackProc cb, void* udata) const { s_->removeCallback(cb, udata); }

void FutureBase::setCallback(CallbackProc cb, void* udata, Rc<RcObject> keep) const {
  s_->callbacks.clear();
  addCallback(cb, udata, std::move(keep));
}

std::exception_ptr FutureBase::readError() const {
  if (!s_->error) throw toolbin::ValueError("No error in future.");
  return s_->error;
}

// The type can only be examined by rethrowing, and e must not be null, which
// std::rethrow_exception does not allow.
bool isCancelledError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---- outcomes ---------------------------------------------------------------

const char* name(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::Ok: return "Ok";
    case OutcomeKind::Cancelled: return "Cancelled";
    case OutcomeKind::Error: return "Error";
    case OutcomeKind::Defect: return "Defect";
  }
  return "Unknown";
}

void OutcomeBase::setError(std::exception_ptr e) {
  TB_ASSERT(bool(e), "a finished future without a value holds no error");
  // The traceback a co_await would have recorded, so that texts stay alike.
  recordRaise(e);
  injectStacktrace(e);
  error_ = std::move(e);
  // Rethrowing sorts the error by type, with cancellation tested before the general kinds. exc_ is
  // a bare pointer to the caught object, so error_ must stay set for as long as exc_ is read. An
  // exception outside std::exception does not set exc_, which is why message() and typeName() have
  // fallback texts.
  try {
    std::rethrow_exception(error_);
  } catch (const CancelledError& x) {
    kind_ = OutcomeKind::Cancelled;
    exc_ = &x;
  } catch (const toolbin::CatchableError& x) {
    kind_ = OutcomeKind::Error;
    exc_ = &x;
  } catch (const std::exception& x) {
    kind_ = OutcomeKind::Defect;
    exc_ = &x;
  } catch (...) {
    kind_ = OutcomeKind::Defect;
  }
}

std::string OutcomeBase::message() const {
  if (ok()) return {};
  if (auto* e = dynamic_cast<const toolbin::Error*>(exc_)) return e->msg;
  if (exc_) return exc_->what();
  return "unknown error";
}

const char* OutcomeBase::typeName() const noexcept {
  if (ok()) return "";
  if (auto* e = dynamic_cast<const toolbin::Error*>(exc_)) return e->typeName();
  return exc_ ? "std::exception" : "unknown";
}

void OutcomeBase::rethrow() const {
  TB_ASSERT(!ok(), "rethrow of a successful outcome");
  std::rethrow_exception(error_);
}

namespace detail {

void resumeCoroutine(void* env, void*) { static_cast<CoroutineFrame*>(env)->handle.resume(); }

void raiseNilAwait(const char* procname) {
  throw toolbin::AssertionDefect(std::string("Async procedure (") + procname +
                                 ") yielded `nil`, are you await'ing a `nil` Future?");
}

}  // namespace detail

// ---- asyncCheck -------------------------------------------------------------

namespace {
// Rethrows out of the callback, so a failure or a cancellation surfaces in whatever runs the
// callbacks.
void asyncCheckCb(void*, void* udata) {
  auto* st = static_cast<FutureStateBase*>(udata);
  if (st->state == FutureState::Failed || st->state == FutureState::Cancelled) {
    injectStacktrace(st->error);
    std::rethrow_exception(st->error);
  }
}
}  // namespace

void asyncCheck(const FutureBase& fut) {
  TB_ASSERT(bool(fut), "asyncCheck of a nil future");
  fut.setCallback(CallbackProc{asyncCheckCb}, fut.get());
}

// ---- sleepAsync -------------------------------------------------------------

namespace {
struct SleepState : FutureStateT<void> {
  Moment moment;
  TimerHandle timer;

  static void completion(void*, void* udata) {
    auto* st = static_cast<SleepState*>(udata);
    // A cancelled sleep may have its timer callback queued already.
    if (!st->finished()) {
      if (st->beginComplete(HORLO_HERE)) st->endComplete();
    }
  }
  static void onCancel(void*, void* udata) {
    auto* st = static_cast<SleepState*>(udata);
    removeTimer(st->timer);
  }
};
}  // namespace

Future<void> sleepAsync(Duration d) {
  auto* st = new SleepState();
  st->initState(SrcLoc{"horlo.sleepAsync(Duration)", __FILE__, __LINE__});
  Future<void> ret{Rc<FutureStateT<void>>(static_cast<FutureStateT<void>*>(st))};
  st->moment = fromNow(d);
  st->cancelcb = CallbackProc{SleepState::onCancel};
  // The timer holds a reference, so the state lives until the timer fires or is removed, even if
  // the caller drops the future.
  addTimer(st->timer, st->moment, CallbackProc{SleepState::completion}, st, ret.rc());
  return ret;
}

// ---- withTimeout ------------------------------------------------------------

namespace {
// continuation serves both the timer and the awaited future, and tells them apart by udata: null
// from the timer, the future's address otherwise.
struct TimeoutState : FutureStateT<bool> {
  bool timerPresent = false;
  Moment moment;
  TimerHandle timer;
  FutureBase fut;

  void completeWith(bool v) {
    if (beginComplete(HORLO_HERE)) {
      value.emplace(v);
      endComplete();
    }
  }

  static void continuation(void* env, void* udata) {
    auto* st = static_cast<TimeoutState*>(env);
    // Removing the timer or the callback may release the last other reference to this state.
    Rc<FutureStateBase> hold(st);
    if (st->finished()) return;
    if (udata != nullptr) {
      if (st->timerPresent) removeTimer(st->timer);
      st->completeWith(true);
    } else {
      if (!st->fut.finished()) {
        // Withdrawn before the cancel, which would otherwise queue this continuation once more.
        st->fut.removeCallback(CallbackProc{continuation, st}, st->fut.get());
        st->fut.cancel(HORLO_HERE);
      }
      st->completeWith(false);
    }
  }

  // Cancelling the wait also cancels the awaited future; orBase and waitWithinBase leave their
  // inputs running.
  static void onCancel(void* env, void*) {
    auto* st = static_cast<TimeoutState*>(env);
    if (st->timerPresent) removeTimer(st->timer);
    if (!st->fut.finished()) {
      st->fut.removeCallback(CallbackProc{continuation, st}, st->fut.get());
      st->fut.cancel(HORLO_HERE);
    }
  }
};
}  // namespace

Future<bool> withTimeoutBase(const FutureBase& fut, Duration timeout) {
  auto* st = new TimeoutState();
  st->initState(SrcLoc{"horlo.`withTimeout`", __FILE__, __LINE__});
  Future<bool> ret{Rc<FutureStateT<bool>>(static_cast<FutureStateT<bool>*>(st))};
  st->fut = fut;
  // The order of these tests matters: a finished future gives true even with a zero timeout. A
  // pending one with a zero timeout gives false and is not cancelled.
  if (fut.finished()) {
    ret.complete(true);
    return ret;
  }
  if (timeout.isZero()) {
    ret.complete(false);
    return ret;
  }
  if (!timeout.isInfinite()) {
    st->moment = fromNow(timeout);
    st->timerPresent = true;
  }
  st->cancelcb = CallbackProc{TimeoutState::onCancel, st};
  if (st->timerPresent)
    addTimer(st->timer, st->moment, CallbackProc{TimeoutState::continuation, st}, nullptr, ret.rc());
  fut.addCallback(CallbackProc{TimeoutState::continuation, st}, fut.get(), ret.rc());
  return ret;
}

// ---- TimeLimit --------------------------------------------------------------

namespace {
// Every answer and every waiting timed read takes a time limit: their states
// come back to a short list of blocks of their one size instead of the heap.
// Per thread, so a worker's frees never race the loop's allocations; the
// list holds raw memory only and needs no destructor. Under AddressSanitizer
// every state goes back to the heap, which then still catches a use after free.
#if defined(__SANITIZE_ADDRESS__)
#define HORLO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HORLO_ADDRESS_SANITIZER 1
#endif
#endif
struct LimitBlocks {
#ifdef HORLO_ADDRESS_SANITIZER
  static constexpr int kKept = 0;
#else
  static constexpr int kKept = 64;
#endif
  // Used as a stack with count as its depth. It has one slot even when nothing is kept, because
  // standard C++ has no arrays of length zero.
  void* blocks[kKept > 0 ? kKept : 1];
  int count = 0;
};
thread_local LimitBlocks limitBlocks;
}  // namespace

// Lives on the heap, kept by its armed timer: a timer that has fired may still
// wait in the ready queue after the limit's owner is gone.
struct TimeLimit::State : RcObject {
  static void* operator new(size_t size) {
    LimitBlocks& kept = limitBlocks;
    if (size == sizeof(State) && kept.count > 0) return kept.blocks[--kept.count];
    return ::operator new(size);
  }
  static void operator delete(void* p, size_t size) noexcept {
    LimitBlocks& kept = limitBlocks;
    if (size == sizeof(State) && kept.count < LimitBlocks::kKept) {
      kept.blocks[kept.count++] = p;
      return;
    }
    ::operator delete(p);
  }

  FutureBase fut;  // empty once withdrawn or expired
  TimerHandle timer;
  bool expired = false;

  void expire() {
    // The future is taken out first, so a call that arrives while cancel runs finds nothing left
    // to do.
    const FutureBase target = std::exchange(fut, FutureBase());
    if (!target || target.finished()) return;
    // Set before the cancel, so that code run by it already sees the limit as expired. It stays
    // false if the future finished in time.
    expired = true;
    target.cancel(HORLO_HERE);
  }
  static void onTimer(void* env, void*) { static_cast<State*>(env)->expire(); }
};

TimeLimit::TimeLimit(const FutureBase& fut, Duration limit) : st_(makeRc<State>()) {
  TB_ASSERT(bool(fut), "a time limit on a nil future");
  if (fut.finished() || limit.isInfinite()) return;
  st_->fut = fut;
  if (limit.isZero()) {
    // Cancels the future inside this constructor, without waiting for a timer.
    st_->expire();
    return;
  }
  addTimer(st_->timer, fromNow(limit), CallbackProc{State::onTimer, st_.get()}, nullptr, Rc<RcObject>(st_));
}

TimeLimit::~TimeLimit() {
  removeTimer(st_->timer);
  // A timer callback that is already queued then finds no future to cancel.
  st_->fut = FutureBase();
}

bool TimeLimit::expired() const noexcept { return st_->expired; }

// ---- waitWithin -------------------------------------------------------------

namespace {
struct WithinState : FutureStateT<bool> {
  FutureBase fut;  // held only while a timer may need to withdraw the callback
  Moment at;
  TimerHandle timer;

  void completeWith(bool v) {
    if (beginComplete(HORLO_HERE)) {
      value.emplace(v);
      endComplete();
    }
  }
  void withdrawTimer() { removeTimer(timer); }

  static void onFinished(WithinState& st, const FutureBase&) {
    if (st.finished()) return;
    st.withdrawTimer();
    st.fut = FutureBase();
    st.completeWith(true);
  }
  static void onTimer(void* env, void*) {
    auto* st = static_cast<WithinState*>(env);
    Rc<FutureStateBase> hold(st);
    if (st->finished()) return;
    FutureBase fut = std::move(st->fut);
    dropWhenFinished<&onFinished>(fut, st);
    st->completeWith(false);
  }
  static void onCancel(void* env, void*) {
    auto* st = static_cast<WithinState*>(env);
    Rc<FutureStateBase> hold(st);
    st->withdrawTimer();
    // fut is empty when there was no timer. The registration then stays in place, and onFinished
    // returns early because the state is finished.
    if (FutureBase fut = std::move(st->fut)) dropWhenFinished<&onFinished>(fut, st);
  }
};
}  // namespace

Future<bool> waitWithinBase(const FutureBase& fut, Duration timeout) {
  TB_ASSERT(bool(fut), "waitWithin of a nil future");
  Rc<WithinState> st(new WithinState());
  st->initState(SrcLoc{"horlo.waitWithin", __FILE__, __LINE__});
  Future<bool> ret{Rc<FutureStateT<bool>>(st)};
  if (fut.finished()) {
    ret.complete(true);
    return ret;
  }
  if (!timeout.isInfinite()) {
    st->at = fromNow(timeout);
    st->fut = fut;
    addTimer(st->timer, st->at, CallbackProc{WithinState::onTimer, st.get()}, nullptr, ret.rc());
  }
  st->cancelcb = CallbackProc{WithinState::onCancel, st.get()};
  // Comes last because st is moved into the registration, and the lines above still need it.
  whenFinished<&WithinState::onFinished>(fut, std::move(st));
  return ret;
}

// ---- or_ --------------------------------------------------------------------

namespace {
struct OrState : FutureStateT<void> {
  FutureBase fut1, fut2;

  static void cb(void* env, void* udata) {
    auto* st = static_cast<OrState*>(env);
    Rc<FutureStateBase> hold(st);
    if (st->finished()) return;
    // udata is the input that ended. The other input's callback is withdrawn, which also frees the
    // reference it held to this state.
    const FutureBase& other = udata == st->fut1.get() ? st->fut2 : st->fut1;
    other.removeCallback(CallbackProc{cb, st}, other.get());
    auto* in = static_cast<FutureStateBase*>(udata);
    // A failed input passes its error on. A cancelled one does not: it completes the result like a
    // finished input.
    if (in->state == FutureState::Failed) {
      st->failWith(in->error, HORLO_HERE);
    } else if (st->beginComplete(HORLO_HERE)) {
      st->endComplete();
    }
  }
  static void onCancel(void* env, void*) {
    auto* st = static_cast<OrState*>(env);
    st->fut1.removeCallback(CallbackProc{cb, st}, st->fut1.get());
    st->fut2.removeCallback(CallbackProc{cb, st}, st->fut2.get());
  }
};
}  // namespace

Future<void> orBase(const FutureBase& a, const FutureBase& b) {
  auto* st = new OrState();
  st->initState(SrcLoc{"horlo.`or`", __FILE__, __LINE__});
  Future<void> ret{Rc<FutureStateT<void>>(static_cast<FutureStateT<void>*>(st))};
  st->fut1 = a;
  st->fut2 = b;
  // setCallback discards what was registered on the inputs before. An input that has already
  // finished has its callback scheduled, so the result does not complete inside these calls.
  a.setCallback(CallbackProc{OrState::cb, st}, a.get(), ret.rc());
  b.setCallback(CallbackProc{OrState::cb, st}, b.get(), ret.rc());
  st->cancelcb = CallbackProc{OrState::onCancel, st};
  return ret;
}

// ---- all, allFutures ---------------------------------------------------------

namespace {
// Waits for all inputs even after one has failed. A future listed twice registers two callbacks
// and counts twice, so the total still comes out.
struct AllState : FutureStateT<void> {
  int64_t completedFutures = 0;
  int64_t totalFutures = 0;
  std::vector<Future<void>> nfuts;
  bool passErrors = true;

  static void cb(void* env, void*) {
    auto* st = static_cast<AllState*>(env);
    Rc<FutureStateBase> hold(st);
    if (st->finished()) return;
    if (++st->completedFutures != st->totalFutures) return;
    if (st->passErrors) {
      // The error reported belongs to the first failed input in list order, not the first in time.
      for (const auto& f : st->nfuts) {
        if (f.failed()) {
          st->failWith(f.get()->error, HORLO_HERE);
          return;
        }
      }
    }
    if (st->beginComplete(HORLO_HERE)) st->endComplete();
  }
  static void onCancel(void* env, void*) {
    auto* st = static_cast<AllState*>(env);
    for (const auto& f : st->nfuts)
      if (!f.finished()) f.removeCallback(CallbackProc{cb, st}, f.get());
  }
};

Future<void> allCommon(const std::vector<Future<void>>& futs, const char* name, int line, bool passErrors) {
  auto* st = new AllState();
  st->initState(SrcLoc{name, __FILE__, line});
  Future<void> ret{Rc<FutureStateT<void>>(static_cast<FutureStateT<void>*>(st))};
  st->totalFutures = int64_t(futs.size());
  st->nfuts = futs;
  st->passErrors = passErrors;
  for (const auto& f : futs) f.addCallback(CallbackProc{AllState::cb, st}, f.get(), ret.rc());
  // Without a cancel callback, a cancelled all() keeps its registrations until the inputs end, and
  // cb then returns early.
  if (!passErrors) st->cancelcb = CallbackProc{AllState::onCancel, st};
  // With an empty list no callback would ever come to complete the result.
  if (futs.empty()) ret.complete();
  return ret;
}
}  // namespace

Future<void> all(const std::vector<Future<void>>& futs) { return allCommon(futs, "horlo.all(void)", __LINE__, true); }

Future<void> allFutures(const std::vector<Future<void>>& futs) {
  return allCommon(futs, "horlo.allFutures()", __LINE__, false);
}

}  // namespace horlo
