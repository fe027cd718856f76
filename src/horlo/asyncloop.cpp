#include "horlo/asyncloop.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "horlo/asyncfutures2.hpp"
#include "horlo/syscalls.hpp"

namespace horlo {

namespace {
std::string errnoText(int err) {
  std::string s = ::strerror(err);
  s += " (code: ";
  s += std::to_string(err);
  s += ')';
  return s;
}
}  // namespace

// One epoll instance and the per-descriptor table. The table keeps every
// slot at its address when it grows, as descriptor callbacks hold pointers
// into it.
//
// Most descriptors follow their interest set with epoll_ctl, level-triggered.
// Descriptors with a readiness cache (stream sockets) are added once,
// edge-triggered for reading and writing; the slot keeps the epoll bits
// reported since the owner last found that side drained, and a turn reports
// the descriptor for as long as those bits meet its interest set, as level
// triggering would. Interest changes then cost no system call.
class Selector {
public:
  struct Slot {
    bool registered = false;
    bool cached = false;  // readiness cache in use
    bool armed = false;   // cached and in the epoll set
    bool listed = false;  // in `ready`
    uint8_t interest = 0;  // EventRead | EventWrite
    uint32_t bits = 0;     // cached epoll bits
    SelectorData data;
  };

  // Slots in fixed blocks: growing never moves one, and finding one is a
  // shift and a mask (a turn looks up every descriptor it dispatches).
  class SlotTable {
  public:
    static constexpr size_t kBlockBits = 8;
    static constexpr size_t kBlock = size_t(1) << kBlockBits;
    size_t size() const noexcept { return blocks_.size() * kBlock; }
    Slot& operator[](size_t i) noexcept { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    void resize(size_t n) {
      while (size() < n) blocks_.push_back(std::make_unique<Slot[]>(kBlock));
    }

  private:
    std::vector<std::unique_ptr<Slot[]>> blocks_;
  };

  static constexpr uint32_t kCachedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

  // The epoll bits a level-triggered registration with this interest set
  // would report.
  static uint32_t reportable(uint8_t interest) {
    if (interest == 0) return 0;
    return ((interest & EventRead) ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) |
           ((interest & EventWrite) ? uint32_t(EPOLLOUT) : 0u) | EPOLLERR | EPOLLHUP;
  }
  static bool meets(const Slot& s) { return s.registered && s.cached && (s.bits & reportable(s.interest)) != 0; }

  void listIfReady(int fd, Slot& s) {
    if (!s.listed && meets(s)) {
      s.listed = true;
      ready.push_back(fd);
    }
  }

  Selector() {
    rlimit lim{};
    if (sys().getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      int err = errno;
      throw OSError(err, ::strerror(err));
    }
    maxFd = lim.rlim_max == RLIM_INFINITY ? int64_t(1) << 31 : int64_t(lim.rlim_max);
    TB_ASSERT(maxFd > 0);
    epfd = sys().epoll_create(64);
    if (epfd < 0) {
      int err = errno;
      throw OSError(err, ::strerror(err));
    }
    slots.resize(1024);
  }
  ~Selector() {
    if (epfd >= 0) sys().close(epfd);
  }

  Slot& slot(int fd) {
    if (fd < 0 || int64_t(fd) >= maxFd) throw IOSelectorsException("Maximum number of descriptors is exhausted!");
    size_t n = slots.size();
    if (size_t(fd) >= n) {
      while (n <= size_t(fd)) n *= 2;
      slots.resize(n);
    }
    return slots[size_t(fd)];
  }

  Slot& registeredSlot(int fd) {
    Slot& s = slot(fd);
    if (!s.registered) throw toolbin::ValueError("File descriptor not registered.");
    return s;
  }

  void apply(int fd, Slot& s, uint8_t interest) {
    if (s.cached) {
      if (!s.armed && interest != 0) {
        ctl(EPOLL_CTL_ADD, fd, kCachedEvents);
        s.armed = true;
      }
      s.interest = interest;
      listIfReady(fd, s);
      return;
    }
    if (interest == s.interest) return;
    epoll_event ev{};
    // EPOLLRDHUP only beside EPOLLIN: it is level-triggered and names no kind
    // of its own, so with write interest alone a half-closed peer that stops
    // reading would make every epoll_wait return at once (a busy loop) for as
    // long as the write waits. With read interest the end of stream also sets
    // EPOLLIN, so the reader sees it as before.
    ev.events = ((interest & EventRead) ? (EPOLLIN | EPOLLRDHUP) : 0u) | ((interest & EventWrite) ? EPOLLOUT : 0u);
    ev.data.u64 = uint64_t(uint32_t(fd));
    int op = s.interest == 0 ? EPOLL_CTL_ADD : (interest == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    changed = true;
    if (sys().epoll_ctl(epfd, op, fd, &ev) != 0) throw IOSelectorsException(errnoText(errno));
    s.interest = interest;
  }

  void ctl(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = uint64_t(uint32_t(fd));
    changed = true;
    if (sys().epoll_ctl(epfd, op, fd, &ev) != 0) throw IOSelectorsException(errnoText(errno));
  }

  int epfd = -1;
  int64_t maxFd = 0;
  SlotTable slots;
  // The epoll set changed since the last epoll_wait (a descriptor added or
  // re-armed): the kernel may have news that no turn has asked for yet.
  bool changed = false;
  // Cached descriptors whose bits met their interest set when last looked at;
  // entries that no longer do are dropped by the next turn.
  std::vector<int> ready;
};

namespace {
thread_local Dispatcher* gDisp = nullptr;
bool gInitDone = false;

Dispatcher& disp() {
  if (!gDisp) getGlobalDispatcher();
  return *gDisp;
}
Selector& sel() { return *disp().selector; }
}  // namespace

// ---- timer heap ---------------------------------------------------------------
//
// Sifts move a hole rather than swap entries, and tell each moved entry's
// handle where it went. The comparison is a plain inline function.

void TimerHeap::siftUp(size_t i, TimerCallback&& t) noexcept {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!earlier(t, heap_[parent])) break;
    put(i, std::move(heap_[parent]));
    i = parent;
  }
  put(i, std::move(t));
}

void TimerHeap::siftDown(size_t i, TimerCallback&& t) noexcept {
  const size_t n = heap_.size();
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && earlier(heap_[c + 1], heap_[c])) ++c;
    if (!earlier(heap_[c], t)) break;
    put(i, std::move(heap_[c]));
    i = c;
  }
  put(i, std::move(t));
}

TimerHeap::~TimerHeap() { clear(); }

void TimerHeap::clear() {
  // What the timers keep alive may withdraw timers or add new ones as it
  // goes: each round disarms every handle first, then lets its entries go.
  while (!heap_.empty()) {
    for (TimerCallback& t : heap_)
      if (t.handle) *t.handle = TimerHandle{};
    std::vector<TimerCallback> gone = std::move(heap_);
    heap_.clear();
  }
}

void TimerHeap::push(TimerCallback t) {
  if (t.handle) t.handle->heap = this;
  heap_.emplace_back();
  siftUp(heap_.size() - 1, std::move(t));
}

TimerCallback TimerHeap::take(size_t i) {
  // Moved out first and released by the caller once the heap is whole again:
  // what it keeps alive may remove timers as it goes.
  TimerCallback gone = std::move(heap_[i]);
  if (gone.handle) *gone.handle = TimerHandle{};
  TimerCallback last = std::move(heap_.back());
  heap_.pop_back();
  if (i < heap_.size()) {
    // The last entry takes the place and finds its level, up or down.
    if (i > 0 && earlier(last, heap_[(i - 1) / 2])) {
      siftUp(i, std::move(last));
    } else {
      siftDown(i, std::move(last));
    }
  }
  return gone;
}

AsyncCallback TimerHeap::pop() {
  TimerCallback t = take(0);
  return AsyncCallback{t.function, t.udata, false, std::move(t.keep), {}};
}

bool TimerHeap::remove(TimerHandle& handle) {
  if (!handle.armed()) return false;
  size_t i = handle.index;
  TB_ASSERT(handle.heap == this && i < heap_.size() && heap_[i].handle == &handle,
            "a timer handle out of step with the heap");
  TimerCallback gone = take(i);
  return true;
}

bool TimerHeap::removeMatching(Moment at, const CallbackProc& cb, void* udata) {
  for (size_t i = 0; i < heap_.size(); ++i) {
    const TimerCallback& t = heap_[i];
    if (t.finishAt == at && t.function == cb && t.udata == udata) {
      TimerCallback gone = take(i);
      return true;
    }
  }
  return false;
}

Dispatcher::Dispatcher() {
  selector = new Selector();
  trackers.reserve(64);
}

Dispatcher::~Dispatcher() {
  // The loop's own objects go while it is the current loop, whichever loop is
  // current when its last reference goes: a server held for the loop closes
  // its descriptor in this selector, and what its release queues, adds or
  // withdraws stays in this loop. Each release may make more to release.
  Dispatcher* const outer = gDisp;
  gDisp = this;
  closing = true;
  for (;;) {
    if (!loopRefs.empty()) {
      std::vector<LoopRef> gone = std::move(loopRefs);
      loopRefs.clear();
      for (LoopRef& r : gone)
        if (r.onLoopEnd) r.onLoopEnd(*r.obj);
    } else if (!callbacks.empty()) {
      callbacks.popFront();
    } else if (!timers.empty()) {
      timers.clear();
    } else {
      break;
    }
  }
  trackers.clear();
  delete selector;
  selector = nullptr;
  gDisp = outer == this ? nullptr : outer;
}

void holdForLoop(Rc<RcObject> obj, void (*onLoopEnd)(RcObject&)) {
  disp().loopRefs.push_back(Dispatcher::LoopRef{std::move(obj), onLoopEnd});
}

void initAsyncLoop() {
  resetFutureIds();
  ::signal(SIGPIPE, SIG_IGN);
  gInitDone = true;
}

PDispatcher getGlobalDispatcher() {
  if (!gDisp) setGlobalDispatcher(newDispatcher());
  // A reference taken while the loop goes would free it twice.
  TB_ASSERT(!gDisp->closing, "the current loop asked for while it goes");
  return PDispatcher(gDisp);
}

void setGlobalDispatcher(PDispatcher d) {
  if (gDisp) {
    TB_ASSERT(gDisp->callbacks.empty(), "the replaced dispatcher still has queued callbacks");
    gDisp->rcRelease();
  }
  gDisp = d.detach();
}

PDispatcher newDispatcher() {
  if (!gInitDone) initAsyncLoop();
  return makeRc<Dispatcher>();
}

void callSoon(CallbackProc cbproc, void* data, Rc<RcObject> keep) {
  TB_ASSERT(!cbproc.empty());
  disp().callbacks.pushBack(AsyncCallback{cbproc, data, false, std::move(keep), {}});
}

void callSoon(AsyncCallback cb) {
  TB_ASSERT(!cb.function.empty());
  cb.deleted = false;
  disp().callbacks.pushBack(std::move(cb));
}

void register_(int fd) {
  Selector::Slot& s = sel().slot(fd);
  TB_ASSERT(!s.registered, "descriptor already registered");
  s.registered = true;
  s.cached = false;
  s.armed = false;
  s.bits = 0;
  s.interest = 0;
  s.data = SelectorData{};
  s.data.rdata.fd = fd;
  s.data.wdata.fd = fd;
}

void unregister(int fd) {
  Selector& se = sel();
  Selector::Slot& s = se.slot(fd);
  TB_ASSERT(s.registered, "descriptor not registered");
  if (s.cached ? s.armed : s.interest != 0) se.ctl(EPOLL_CTL_DEL, fd, 0);
  // `listed` stays: the entry in the ready list goes with the next turn.
  s.registered = false;
  s.cached = false;
  s.armed = false;
  s.bits = 0;
  s.interest = 0;
  s.data = SelectorData{};
}

void useReadinessCache(int fd) {
  Selector& se = sel();
  Selector::Slot& s = se.registeredSlot(fd);
  if (s.cached) return;
  s.cached = true;
  s.bits = 0;
  if (s.interest != 0) {
    se.ctl(EPOLL_CTL_MOD, fd, Selector::kCachedEvents);
    s.armed = true;
  }
}

void clearReadiness(int fd, uint8_t kinds, bool rearm) {
  Selector& se = sel();
  if (fd < 0 || size_t(fd) >= se.slots.size()) return;
  Selector::Slot& s = se.slots[size_t(fd)];
  if (!s.registered || !s.cached) return;
  // A drained side has no pending error either; end of stream and hang-up stay.
  uint32_t clear = EPOLLERR | ((kinds & EventRead) ? uint32_t(EPOLLIN) : 0u) |
                   ((kinds & EventWrite) ? uint32_t(EPOLLOUT) : 0u);
  s.bits &= ~clear;
  // Modifying an edge-triggered registration makes the kernel look again and
  // report what is ready now, so readiness missed by the cache cannot stall.
  if (rearm && s.armed) se.ctl(EPOLL_CTL_MOD, fd, Selector::kCachedEvents);
}

bool isRegistered(int fd) {
  Selector& se = sel();
  if (fd < 0 || size_t(fd) >= se.slots.size()) return false;
  return se.slots[size_t(fd)].registered;
}

void addReader(int fd, CallbackProc cb, void* udata) {
  Selector& se = sel();
  Selector::Slot& s = se.registeredSlot(fd);
  s.data.reader = AsyncCallback{cb, &s.data.rdata, false, {}, {}};
  s.data.rdata = CompletionData{fd, udata};
  se.apply(fd, s, uint8_t(EventRead | (s.data.writer.function.empty() ? 0 : EventWrite)));
}

void removeReader(int fd) {
  Selector& se = sel();
  Selector::Slot& s = se.registeredSlot(fd);
  s.data.reader.function = CallbackProc{};
  se.apply(fd, s, s.data.writer.function.empty() ? 0 : EventWrite);
}

void addWriter(int fd, CallbackProc cb, void* udata) {
  Selector& se = sel();
  Selector::Slot& s = se.registeredSlot(fd);
  s.data.writer = AsyncCallback{cb, &s.data.wdata, false, {}, {}};
  s.data.wdata = CompletionData{fd, udata};
  se.apply(fd, s, uint8_t(EventWrite | (s.data.reader.function.empty() ? 0 : EventRead)));
}

void removeWriter(int fd) {
  Selector& se = sel();
  Selector::Slot& s = se.registeredSlot(fd);
  s.data.writer.function = CallbackProc{};
  se.apply(fd, s, s.data.reader.function.empty() ? 0 : EventRead);
}

int64_t maxDescriptors() { return sel().maxFd; }

namespace {
struct CloseStep : RcObject {
  int fd;
  CallbackProc after;
  Rc<RcObject> keep;
};

void runCloseStep(void* env, void*) {
  auto* step = static_cast<CloseStep*>(env);
  unregister(step->fd);
  sys().close(step->fd);
  if (!step->after.empty()) step->after(nullptr);
}
}  // namespace

void closeSocket(int fd, CallbackProc aftercb, Rc<RcObject> keep) {
  Selector::Slot& s = sel().slot(fd);
  if (s.registered) {
    if (!s.data.reader.function.empty() && !s.data.reader.deleted) callSoon(s.data.reader);
    if (!s.data.writer.function.empty() && !s.data.writer.deleted) callSoon(s.data.writer);
    s.data.reader.deleted = true;
    s.data.writer.deleted = true;
  }
  auto* step = new CloseStep();
  step->fd = fd;
  step->after = aftercb;
  step->keep = std::move(keep);
  callSoon(CallbackProc{runCloseStep, step}, nullptr, Rc<RcObject>(step));
}

void addTimer(Moment at, CallbackProc cb, void* udata, Rc<RcObject> keep) {
  disp().timers.push(TimerCallback{at, cb, udata, std::move(keep), nullptr});
}

void addTimer(TimerHandle& handle, Moment at, CallbackProc cb, void* udata, Rc<RcObject> keep) {
  TB_ASSERT(!handle.armed(), "a timer handle armed twice");
  disp().timers.push(TimerCallback{at, cb, udata, std::move(keep), &handle});
}

void removeTimer(Moment at, CallbackProc cb, void* udata) { disp().timers.removeMatching(at, cb, udata); }

void removeTimer(TimerHandle& handle) {
  if (handle.armed()) handle.heap->remove(handle);
}

int getAsyncTimestamp(Duration d) {
  int64_t ms = std::min<int64_t>(d.value / 1000000, 2147483646);
  return int(ms + (d.value % 1000000 > 0 ? 1 : 0));
}

namespace {
// Moves expired timers to the ready queue; gives the first pending deadline.
bool processTimers(Dispatcher& d, Moment cur, Moment* next) {
  auto& t = d.timers;
  while (!t.empty()) {
    if (t.top() > cur) {
      *next = t.top();
      return true;
    }
    d.callbacks.pushBack(t.pop());
  }
  return false;
}
}  // namespace

void poll() {
  Dispatcher& d = disp();
  Selector& se = *d.selector;
  Moment next;
  // Without timers the clock is not needed: no deadline to compare it with.
  Moment cur = d.timers.empty() ? Moment{} : now();
  bool hasTimer = processTimers(d, cur, &next);
  int timeout;
  bool cachedReady = false;
  for (int fd : se.ready) {
    if (Selector::meets(se.slots[size_t(fd)])) {
      cachedReady = true;
      break;
    }
  }
  if (!d.callbacks.empty() || cachedReady) {
    timeout = 0;
  } else if (hasTimer) {
    timeout = getAsyncTimestamp(next - cur);
  } else {
    timeout = -1;
  }

  epoll_event events[64];
  int count = 0;
  // With work queued the wait is a look without waiting. While such looks
  // keep finding nothing, the turn right after one that asked the kernel
  // skips it: its callbacks mostly run what that turn woke, and the kernel is
  // still asked at least every other turn. A look that finds events, or a
  // change to the epoll set (a descriptor added or re-armed, which the kernel
  // may answer at once), makes every turn look again.
  if (timeout == 0 && d.askedLastTurn && d.looksFindNothing && !se.changed) {
    d.askedLastTurn = false;
  } else {
    se.changed = false;
    count = sys().epoll_wait(se.epfd, events, 64, timeout);
    if (count < 0) {
      int err = errno;
      if (err != EINTR) throw IOSelectorsException(errnoText(err));
      count = 0;
    }
    d.askedLastTurn = true;
    if (timeout == 0) d.looksFindNothing = count == 0;
  }
  for (int i = 0; i < count; ++i) {
    uint32_t ev = events[i].events;
    uint8_t kinds = 0;
    if (ev & (EPOLLERR | EPOLLHUP)) kinds |= EventError;
    if (ev & EPOLLOUT) kinds |= EventWrite;
    if (ev & EPOLLIN) kinds |= EventRead;
    d.keys[size_t(i)] = ReadyKey{int64_t(events[i].data.u64), kinds, 0};
  }
  auto dispatch = [&d](Selector::Slot& s, uint8_t kinds) {
    bool onlyError = kinds == EventError;
    if (((kinds & EventRead) || onlyError) && !s.data.reader.deleted) d.callbacks.pushBack(s.data.reader);
    if (((kinds & EventWrite) || onlyError) && !s.data.writer.deleted) d.callbacks.pushBack(s.data.writer);
  };
  for (int i = 0; i < count; ++i) {
    const ReadyKey& k = d.keys[size_t(i)];
    int fd = int(k.fd);
    if (fd < 0 || size_t(fd) >= se.slots.size()) continue;
    Selector::Slot& s = se.slots[size_t(fd)];
    if (!s.registered) continue;
    if (s.cached) {
      s.bits |= events[i].events;
      se.listIfReady(fd, s);
      continue;
    }
    dispatch(s, k.events);
  }
  // Cached descriptors, in the order they became ready.
  size_t kept = 0;
  for (int fd : se.ready) {
    Selector::Slot& s = se.slots[size_t(fd)];
    if (!Selector::meets(s)) {
      s.listed = false;
      continue;
    }
    se.ready[kept++] = fd;
    uint32_t bits = s.bits & Selector::reportable(s.interest);
    uint8_t kinds = 0;
    if (bits & (EPOLLERR | EPOLLHUP)) kinds |= EventError;
    if (bits & EPOLLOUT) kinds |= EventWrite;
    if (bits & (EPOLLIN | EPOLLRDHUP)) kinds |= EventRead;  // the end of the stream is readable
    dispatch(s, kinds);
  }
  se.ready.resize(kept);
  if (!d.timers.empty()) processTimers(d, now(), &next);

  size_t c = d.callbacks.size();
  // A nested turn (waitFor inside a callback) may take entries counted here;
  // stop at an empty queue rather than expect them.
  for (size_t i = 0; i < c && !d.callbacks.empty(); ++i) {
    AsyncCallback cb = d.callbacks.popFront();
    if (!cb.function.empty()) cb.function(cb.udata);
  }
  ++d.turns;
}

void runForever() {
  for (;;) poll();
}

int reportUnhandled(const std::exception_ptr& error) {
  std::string msg, type = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const toolbin::Error& e) {
    msg = e.msg;
    type = e.typeName();
  } catch (const std::exception& e) {
    msg = e.what();
    type = "std::exception";
  } catch (...) {
  }
  std::string trace;
  size_t at = msg.find("\nAsync traceback:\n");
  std::string text = msg;
  if (at != std::string::npos) {
    trace = msg.substr(at + 1);
    text = msg.substr(0, at);
  }
  std::string out = trace.empty() ? std::string() : trace + "\n";
  out += "Error: unhandled exception: " + text + " [" + type + "]\n";
  (void)!::write(2, out.data(), out.size());
  return 1;
}

Rc<TrackerBase> getTracker(const std::string& id) {
  auto& t = disp().trackers;
  auto it = t.find(id);
  return it == t.end() ? Rc<TrackerBase>() : it->second;
}

void addTracker(const std::string& id, Rc<TrackerBase> tracker) { disp().trackers[id] = std::move(tracker); }

}  // namespace horlo
