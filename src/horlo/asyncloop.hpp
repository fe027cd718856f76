// The event loop: one dispatcher per thread with a timer heap, a ready queue
// of callbacks and an epoll selector with a read and a write callback per
// registered descriptor. Futures and coroutines are in horlo/asyncfutures2.hpp.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "horlo/rc.hpp"
#include "horlo/timer.hpp"
#include "toolbin/errors.hpp"

namespace horlo {

using toolbin::CatchableError;
using toolbin::Error;

// The selector's error; not recoverable.
TB_DECLARE_ERROR(IOSelectorsException, Error);

// A system failure outside the transports (creating the dispatcher).
class OSError : public toolbin::CatchableError {
public:
  OSError(int code, std::string message) : CatchableError(std::move(message)), code(code) {}
  const char* typeName() const noexcept override { return "OSError"; }
  int code;
};

// A code pointer and its environment, called with one untyped argument.
using CallbackFn = void (*)(void* env, void* udata);
struct CallbackProc {
  CallbackFn fn = nullptr;
  void* env = nullptr;

  constexpr CallbackProc() = default;
  constexpr CallbackProc(CallbackFn f, void* e = nullptr) : fn(f), env(e) {}
  bool empty() const noexcept { return fn == nullptr; }
  void operator()(void* udata) const { fn(env, udata); }
  friend bool operator==(const CallbackProc& a, const CallbackProc& b) noexcept {
    return a.fn == b.fn && a.env == b.env;
  }
};

// One queued callback. `keep` holds whatever the callback's environment or
// argument needs alive until it has run (a coroutine frame, a combinator's
// record); `source` is the future that handed it to the loop, held from then
// until it has run. Neither plays a part in matching.
struct AsyncCallback {
  CallbackProc function;
  void* udata = nullptr;
  bool deleted = false;
  Rc<RcObject> keep;
  Rc<RcObject> source;
};

// What a descriptor callback receives; fd is -1 once the descriptor has been
// unregistered (descriptor 0 is a valid socket).
struct CompletionData {
  int fd = -1;
  void* udata = nullptr;
};

class TimerHeap;

// Where an armed timer sits: the heap of the loop it was added to, and its
// place there, kept up to date by the heap on every move, so that its owner
// can withdraw it in logarithmic time. The heap is named because the owner
// may withdraw it while another loop is the current one (a loop's objects
// released after a newer loop was installed).
// It lives in an object that the timer's `keep` holds (a future's state),
// or its owner withdraws the timer before it goes.
struct TimerHandle {
  static constexpr size_t kNotArmed = ~size_t(0);
  size_t index = kNotArmed;
  TimerHeap* heap = nullptr;  // set while armed
  bool armed() const noexcept { return index != kNotArmed; }
};

// One armed timer: what becomes its AsyncCallback when it fires. Kept
// compact, as the heap moves entries on every push and pop.
struct TimerCallback {
  Moment finishAt;
  CallbackProc function;
  void* udata = nullptr;
  Rc<RcObject> keep;
  TimerHandle* handle = nullptr;  // null for timers nobody withdraws by handle
};

// The timers of one dispatcher: a binary min-heap on finishAt. Equal
// deadlines leave it in no defined order.
class TimerHeap {
public:
  TimerHeap() { heap_.reserve(64); }
  ~TimerHeap();
  TimerHeap(const TimerHeap&) = delete;
  TimerHeap& operator=(const TimerHeap&) = delete;
  size_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }
  // The earliest deadline; the heap is not empty.
  Moment top() const noexcept { return heap_.front().finishAt; }

  void push(TimerCallback t);
  // Takes out every timer at once (the loop going away).
  void clear();
  // Takes out the earliest timer; the heap is not empty.
  AsyncCallback pop();
  // Takes out the timer of an armed handle; false when it is not armed.
  bool remove(TimerHandle& handle);
  // Takes out the first entry in storage order with this deadline, code,
  // environment and udata; false when none matches.
  bool removeMatching(Moment at, const CallbackProc& cb, void* udata);
  // Entries in storage order (heap order is the invariant), for tests.
  const TimerCallback& at(size_t i) const { return heap_[i]; }

private:
  static bool earlier(const TimerCallback& a, const TimerCallback& b) noexcept {
    return a.finishAt.value < b.finishAt.value;
  }
  void put(size_t i, TimerCallback&& t) noexcept {
    heap_[i] = std::move(t);
    if (heap_[i].handle) heap_[i].handle->index = i;
  }
  void siftUp(size_t i, TimerCallback&& t) noexcept;
  void siftDown(size_t i, TimerCallback&& t) noexcept;
  TimerCallback take(size_t i);

  std::vector<TimerCallback> heap_;
};

struct SelectorData {
  AsyncCallback reader;
  CompletionData rdata;
  AsyncCallback writer;
  CompletionData wdata;
};

enum EventKind : uint8_t { EventRead = 1, EventWrite = 2, EventError = 4 };
struct ReadyKey {
  int64_t fd = 0;
  uint8_t events = 0;  // EventKind bits
  int32_t errorCode = 0;
};

// A leak tracker: a report and a leak test over counters kept by a derived
// type (the runtime's diagnostic interface; the three kinds are in
// horlo/transports/common.hpp).
class TrackerBase : public RcObject {
public:
  std::string id;
  std::string (*dump)() = nullptr;
  bool (*isLeaked)() = nullptr;
};

// A growable ring buffer: constant-time push at the back and pop at the front.
// The capacity is a power of two, so that positions wrap with a mask.
template <class T>
class RingQueue {
public:
  explicit RingQueue(size_t capacity = 64) : buf_(std::bit_ceil(capacity ? capacity : 1)) {}
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  size_t capacity() const noexcept { return buf_.size(); }
  void pushBack(T v) {
    if (count_ == buf_.size()) grow();
    buf_[(head_ + count_) & (buf_.size() - 1)] = std::move(v);
    ++count_;
  }
  T popFront() {
    T v = std::move(buf_[head_]);
    buf_[head_] = T();
    head_ = (head_ + 1) & (buf_.size() - 1);
    --count_;
    return v;
  }
  T& front() { return buf_[head_]; }

private:
  void grow() {
    std::vector<T> n(buf_.size() * 2);
    for (size_t i = 0; i < count_; ++i) n[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    buf_ = std::move(n);
    head_ = 0;
  }
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

class Selector;

class Dispatcher : public RcObject {
public:
  Dispatcher();
  ~Dispatcher() override;

  TimerHeap timers;
  RingQueue<AsyncCallback> callbacks{64};
  std::unordered_map<std::string, Rc<TrackerBase>> trackers;
  Selector* selector = nullptr;
  std::array<ReadyKey, 64> keys{};
  // Completed poll turns, for tests that count turns.
  uint64_t turns = 0;
  // How the last turns asked the kernel for events (see poll).
  bool askedLastTurn = false;
  bool looksFindNothing = false;
  // Objects the loop keeps alive for as long as it exists (servers and
  // datagram transports, which have no close), each with what it drops when
  // the loop ends. They go while this loop is the current one, whichever
  // loop was current before.
  struct LoopRef {
    Rc<RcObject> obj;
    void (*onLoopEnd)(RcObject&) = nullptr;
  };
  std::vector<LoopRef> loopRefs;
  // Set while the destructor releases the loop's objects.
  bool closing = false;
};
using PDispatcher = Rc<Dispatcher>;

// Module set-up: resets the future id counter and ignores SIGPIPE.
void initAsyncLoop();

PDispatcher getGlobalDispatcher();
void setGlobalDispatcher(PDispatcher disp);
PDispatcher newDispatcher();

// Keeps `obj` alive as long as the calling thread's dispatcher. When the
// loop ends, onLoopEnd(obj) runs first, with the loop current: the object
// drops what may hold it in turn (its user data, its callback), so that a
// cycle through it ends with the loop.
void holdForLoop(Rc<RcObject> obj, void (*onLoopEnd)(RcObject&) = nullptr);

void callSoon(CallbackProc cbproc, void* data = nullptr, Rc<RcObject> keep = {});
void callSoon(AsyncCallback cb);

// `register` is a C++ keyword: the trailing underscore keeps the system's own name.
void register_(int fd);
void unregister(int fd);
bool isRegistered(int fd);
void addReader(int fd, CallbackProc cb, void* udata = nullptr);
void removeReader(int fd);
void addWriter(int fd, CallbackProc cb, void* udata = nullptr);
void removeWriter(int fd);
// Readiness cache (for stream sockets, which read and write until the system
// says "not now"): from now on the descriptor is in the epoll set once,
// edge-triggered, and the selector remembers what the kernel reported. A turn
// queues the descriptor's callbacks for as long as that readiness meets the
// interest set, so callers see level-triggered behaviour while addReader,
// removeReader, addWriter and removeWriter make no system call.
void useReadinessCache(int fd);
// The owner found a side drained (EventRead and/or EventWrite): a short
// transfer, or EAGAIN, where `rearm` also asks the kernel to report again
// whatever is ready now. End of stream and hang-up stay. No-op for
// descriptors without the cache.
void clearReadiness(int fd, uint8_t kinds, bool rearm = false);
// Lets the descriptor's pending callbacks run once more, then on a later turn
// unregisters and closes it and calls aftercb(nullptr).
void closeSocket(int fd, CallbackProc aftercb = {}, Rc<RcObject> keep = {});
// The descriptor limit (hard RLIMIT_NOFILE).
int64_t maxDescriptors();

void addTimer(Moment at, CallbackProc cb, void* udata = nullptr, Rc<RcObject> keep = {});
// The same with a handle that follows the timer until it fires or is removed.
void addTimer(TimerHandle& handle, Moment at, CallbackProc cb, void* udata, Rc<RcObject> keep);
// Removes the first matching timer in the heap's storage order, if any: a
// scan of every armed timer. Owners that withdraw timers often keep a handle.
void removeTimer(Moment at, CallbackProc cb, void* udata = nullptr);
// Removes the handle's timer in logarithmic time from the heap it was added
// to, whichever loop is current; nothing when not armed.
void removeTimer(TimerHandle& handle);

// The epoll wait in milliseconds for a timer d nanoseconds away (d >= 1):
// whole milliseconds rounded up, at most 2,147,483,647.
int getAsyncTimestamp(Duration d);

// One loop turn; runForever repeats turns until an error leaves one.
void poll();
[[noreturn]] void runForever();

// For a program's outermost handler: writes the error's text (which carries
// its async traceback), "Error: unhandled exception: ", the message and the
// type name in square brackets to stderr, and gives the exit status 1.
//   try { runForever(); } catch (...) { return horlo::reportUnhandled(std::current_exception()); }
int reportUnhandled(const std::exception_ptr& error);

// Tracker table of the calling thread's dispatcher.
Rc<TrackerBase> getTracker(const std::string& id);
void addTracker(const std::string& id, Rc<TrackerBase> tracker);

}  // namespace horlo
