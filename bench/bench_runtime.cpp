// Runtime benchmarks, each beside a minimal hand-written epoll baseline in the
// same binary: TCP ping-pong, TCP bulk, UDP datagrams and timers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/syscalls.hpp"
#include "horlo/transports/datagram.hpp"
#include "horlo/transports/stream.hpp"
#include "goal_report.hpp"
#include "pair_ratio.hpp"
#include "tcp_echo.hpp"

// ---- allocation counter -------------------------------------------------------

// The replaced operators pair malloc with free; g++ cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace horlo;

namespace {

using benchsupport::kPingSize;
constexpr size_t kBulkChunk = 64 * 1024;
constexpr size_t kBulkTotal = 256u * 1024 * 1024;
constexpr int kGramBatch = 64;
constexpr size_t kGramSize = 64;
constexpr int kTimers = 1000000;

// Finishes queued work of the previous benchmark, then starts a new loop.
void freshLoop() {
  auto d = getGlobalDispatcher();
  for (int i = 0; i < 100 && !d->callbacks.empty(); ++i) poll();
  while (!d->callbacks.empty()) d->callbacks.popFront();
  setGlobalDispatcher(newDispatcher());
}

TransportAddress loopback(uint16_t port) { return initTAddress(parseIpAddress("127.0.0.1"), port); }

// ---- raw epoll helpers ------------------------------------------------------------

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

std::pair<int, int> rawTcpPair() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 4);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  setNonBlocking(c);
  setNonBlocking(s);
  return {c, s};
}

// ---- TCP ping-pong -------------------------------------------------------------------

// Each side of a ratio goal is a rig that does `units` of its work per call;
// the goals alternate slices of the two.
struct RawPingPong {
  int c, s, ep;
  RawPingPong() {
    std::tie(c, s) = rawTcpPair();
    ep = ::epoll_create(4);
    for (int fd : {c, s}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  ~RawPingPong() {
    ::close(ep);
    ::close(c);
    ::close(s);
  }
  void operator()(int64_t trips);
};

void RawPingPong::operator()(int64_t trips) {
  char msg[kPingSize] = {1};
  char buf[kPingSize];
  epoll_event out[4];
  for (int64_t i = 0; i < trips; ++i) {
    ::send(c, msg, kPingSize, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < kPingSize) {
      ::epoll_wait(ep, out, 4, -1);
      ssize_t n = ::recv(s, buf + got, kPingSize - got, 0);
      if (n > 0) got += size_t(n);
    }
    ::send(s, buf, kPingSize, MSG_NOSIGNAL);
    got = 0;
    while (got < kPingSize) {
      ::epoll_wait(ep, out, 4, -1);
      ssize_t n = ::recv(c, buf + got, kPingSize - got, 0);
      if (n > 0) got += size_t(n);
    }
  }
}

void BM_PingPong_RawEpoll(benchmark::State& state) {
  RawPingPong rig;
  for (auto _ : state) rig(1);
}

using benchsupport::echoConnection;
using benchsupport::roundTrip;

int64_t nextFutureId() { return newFuture<void>("bench.probe").id() + 1; }

double gPingExtraAllocs = -1;

// Counts the loop's epoll_wait calls (for the turns and system calls a round trip costs).
struct WaitCount {
  static inline uint64_t calls = 0;
  static int wait(int ep, epoll_event* e, int m, int t) {
    ++calls;
    return libcSysCalls().epoll_wait(ep, e, m, t);
  }
};

// On a fresh loop (freshLoop() first).
struct HorloPingPong {
  Rc<StreamServer> srv = createStreamServer(loopback(0), echoConnection, {.flags = {ServerFlag::ReuseAddr}});
  Rc<StreamTransport> t;
  uint8_t buf[kPingSize] = {1};
  HorloPingPong() {
    start(srv);
    t = waitFor(connect(srv->local));
    waitFor(roundTrip(t, buf));  // warm up both sides
  }
  ~HorloPingPong() { waitFor(closeWait(t)); }
  void operator()(int64_t trips) {
    for (int64_t i = 0; i < trips; ++i) waitFor(roundTrip(t, buf));
  }
};

void BM_PingPong_Horlo(benchmark::State& state) {
  freshLoop();
  HorloPingPong rig;
  uint64_t allocs0 = gAllocs.load();
  int64_t ids0 = nextFutureId();
  int64_t trips = 0;
  const uint64_t turns0 = getGlobalDispatcher()->turns;
  const SysCalls saved = sys();
  sys().epoll_wait = WaitCount::wait;
  WaitCount::calls = 0;
  for (auto _ : state) {
    rig(1);
    ++trips;
  }
  sys() = saved;
  uint64_t allocs = gAllocs.load() - allocs0;
  const double turns = double(getGlobalDispatcher()->turns - turns0);
  int64_t futures = nextFutureId() - ids0 - 1;
  gPingExtraAllocs = trips ? double(int64_t(allocs) - futures) / double(trips) : -1;
  state.counters["allocs/trip"] = trips ? double(allocs) / double(trips) : 0;
  state.counters["futures/trip"] = trips ? double(futures) / double(trips) : 0;
  state.counters["turns/trip"] = trips ? turns / double(trips) : 0;
  state.counters["epoll_waits/trip"] = trips ? double(WaitCount::calls) / double(trips) : 0;
}

// ---- TCP bulk ---------------------------------------------------------------------------

// Both bulk rigs fix their sockets' buffers to the same size. Left to
// autotuning, a loopback connection's buffers grow to megabytes and its
// sender runs ahead of the reader; such a connection then moves a chunk at
// one of two speeds (about 20 or 45 us here, with the same system calls),
// and keeps that speed for tens of milliseconds whatever the other rig
// does, so pairs of slices compared one connection's phase with the
// other's. With the buffers fixed, each send waits for the window the
// reader opens, and both rigs run at the fast speed throughout.
constexpr int kBulkSocketBuffer = 64 * 1024;

void fixBulkBuffers(int fd) {
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) ::setsockopt(fd, SOL_SOCKET, opt, &kBulkSocketBuffer, sizeof kBulkSocketBuffer);
}

// A unit is one chunk sent and received.
struct RawBulk {
  int c, s, ep;
  std::vector<char> chunk = std::vector<char>(kBulkChunk, 'b'), in = std::vector<char>(kBulkChunk);
  RawBulk() {
    std::tie(c, s) = rawTcpPair();
    fixBulkBuffers(c);
    fixBulkBuffers(s);
    ep = ::epoll_create(4);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    ev.events = EPOLLOUT;
    ev.data.fd = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
  }
  ~RawBulk() {
    ::close(ep);
    ::close(c);
    ::close(s);
  }
  void operator()(int64_t chunks);
};

void RawBulk::operator()(int64_t chunks) {
  const size_t total = size_t(chunks) * kBulkChunk;
  epoll_event out[4];
  size_t sent = 0, recvd = 0, off = 0;
  while (recvd < total) {
    int n = ::epoll_wait(ep, out, 4, -1);
    for (int i = 0; i < n; ++i) {
      if (out[i].data.fd == c && sent < total) {
        ssize_t w = ::send(c, chunk.data() + off, kBulkChunk - off, MSG_NOSIGNAL);
        if (w > 0) {
          off += size_t(w);
          if (off == kBulkChunk) {
            off = 0;
            sent += kBulkChunk;
          }
        }
      } else if (out[i].data.fd == s) {
        ssize_t r = ::recv(s, in.data(), in.size(), 0);
        if (r > 0) recvd += size_t(r);
      }
    }
  }
}

void BM_Bulk_RawEpoll(benchmark::State& state) {
  RawBulk rig;
  for (auto _ : state) rig(kBulkTotal / kBulkChunk);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkTotal));
}

// Keeps a few writes queued, as a sender of frames does.
Future<void> bulkWriter(Rc<StreamTransport> t, size_t total) {
  constexpr size_t kWindow = 4;
  std::vector<Future<int64_t>> inFlight;
  for (size_t sent = 0; sent < total; sent += kBulkChunk) {
    inFlight.push_back(write(t, toolbin::Bytes(kBulkChunk, 'b')));
    if (inFlight.size() >= kWindow) {
      Future<int64_t> oldest = inFlight.front();
      inFlight.erase(inFlight.begin());
      int64_t n = co_await oldest;
      (void)n;
    }
  }
  for (auto& f : inFlight) {
    int64_t n = co_await f;
    (void)n;
  }
}

Rc<StreamTransport> gBulkServerSide;
Future<void> keepBulk(Rc<StreamServer>, Rc<StreamTransport> t) {
  gBulkServerSide = t;
  Future<void> f = newFuture<void>("bench.keep");
  f.complete();
  return f;
}

Future<void> bulkReader(Rc<StreamTransport> t, uint8_t* buf, size_t total) {
  for (size_t got = 0; got < total; got += kBulkChunk) co_await readExactly(t, buf, kBulkChunk);
}

// On a fresh loop; a unit is one chunk written and read.
struct HorloBulk {
  Rc<StreamServer> srv =
      createStreamServer(loopback(0), keepBulk, {.flags = {ServerFlag::ReuseAddr}, .bufferSize = kBulkChunk});
  Rc<StreamTransport> t, server;
  std::vector<uint8_t> in = std::vector<uint8_t>(kBulkChunk);
  HorloBulk() {
    start(srv);
    t = waitFor(connect(srv->local, kBulkChunk));
    while (!gBulkServerSide) poll();
    server = gBulkServerSide;
    gBulkServerSide = nullptr;
    fixBulkBuffers(t->fd);
    fixBulkBuffers(server->fd);
  }
  ~HorloBulk() {
    waitFor(closeWait(t));
    waitFor(closeWait(server));
  }
  void operator()(int64_t chunks) {
    auto w = bulkWriter(t, size_t(chunks) * kBulkChunk);
    auto r = bulkReader(server, in.data(), size_t(chunks) * kBulkChunk);
    waitFor(r);
    waitFor(w);
  }
};

void BM_Bulk_Horlo(benchmark::State& state) {
  freshLoop();
  HorloBulk rig;
  const uint64_t turns0 = getGlobalDispatcher()->turns;
  const SysCalls saved = sys();
  sys().epoll_wait = WaitCount::wait;
  WaitCount::calls = 0;
  for (auto _ : state) rig(kBulkTotal / kBulkChunk);
  sys() = saved;
  const double chunks = double(state.iterations()) * double(kBulkTotal / kBulkChunk);
  state.counters["turns/chunk"] = double(getGlobalDispatcher()->turns - turns0) / chunks;
  state.counters["epoll_waits/chunk"] = double(WaitCount::calls) / chunks;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkTotal));
}

// ---- UDP -----------------------------------------------------------------------------------

std::pair<int, sockaddr_in> rawUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setNonBlocking(fd);
  return {fd, a};
}

// A unit is one batch of datagrams sent and received.
struct RawUdp {
  int tx, rx, ep;
  sockaddr_in rxa;
  RawUdp() {
    tx = rawUdp().first;
    std::tie(rx, rxa) = rawUdp();
    ep = ::epoll_create(4);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = rx;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev);
    ev.events = EPOLLOUT;
    ev.data.fd = tx;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, tx, &ev);
  }
  ~RawUdp() {
    ::close(ep);
    ::close(tx);
    ::close(rx);
  }
  void operator()(int64_t batches);
};

void RawUdp::operator()(int64_t batches) {
  char msg[kGramSize] = {2};
  char buf[2048];
  epoll_event out[4];
  for (int64_t b = 0; b < batches; ++b) {
    int sent = 0, got = 0;
    while (got < kGramBatch) {
      int n = ::epoll_wait(ep, out, 4, -1);
      for (int i = 0; i < n; ++i) {
        if (out[i].data.fd == tx && sent < kGramBatch) {
          if (::sendto(tx, msg, kGramSize, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&rxa), sizeof rxa) >= 0) ++sent;
        } else if (out[i].data.fd == rx) {
          sockaddr_storage from{};
          socklen_t fl = sizeof from;
          if (::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) >= 0) ++got;
        }
      }
    }
  }
}

void BM_Udp_RawEpoll(benchmark::State& state) {
  RawUdp rig;
  for (auto _ : state) rig(1);
  state.SetItemsProcessed(int64_t(state.iterations()) * kGramBatch);
}

// Counts the datagrams actually received; a failed receive (the socket had
// nothing after all) is not one.
int gGramsReceived = 0;
Future<void> countGram(Rc<DatagramTransport> t, TransportAddress) {
  try {
    toolbin::Bytes b = getMessage(t);
    benchmark::DoNotOptimize(b.data());
    ++gGramsReceived;
  } catch (const TransportError&) {
  }
  co_return;
}

// On a fresh loop; a unit is one batch.
struct HorloUdp {
  TransportAddress rxAddr;
  Rc<DatagramTransport> rx, tx;
  toolbin::Bytes msg = toolbin::Bytes(kGramSize, 2);
  HorloUdp() {
    auto [fd, a] = rawUdp();
    sockaddr_storage ss{};
    std::memcpy(&ss, &a, sizeof a);
    fromSAddr(&ss, sizeof a, rxAddr);
    rx = newDatagramTransportCommon(countGram, AnyAddress, AnyAddress, {.sock = fd, .bufferSize = 2048});
    tx = newDatagramTransportCommon(countGram, AnyAddress, AnyAddress, {.bufferSize = 2048});
  }
  void operator()(int64_t batches) {
    for (int64_t b = 0; b < batches; ++b) {
      gGramsReceived = 0;
      for (int i = 0; i < kGramBatch; ++i) sendTo(tx, rxAddr, msg);
      while (gGramsReceived < kGramBatch) poll();
    }
  }
};

void BM_Udp_Horlo(benchmark::State& state) {
  freshLoop();
  HorloUdp rig;
  for (auto _ : state) rig(1);
  state.SetItemsProcessed(int64_t(state.iterations()) * kGramBatch);
}

// ---- timers ----------------------------------------------------------------------------------

int gFired = 0;
void onTimer(void*, void*) { ++gFired; }

void BM_Timers_BinaryHeap(benchmark::State& state) {
  struct T {
    int64_t at;
    void (*fn)(void*, void*);
    bool operator<(const T& o) const { return at > o.at; }
  };
  std::vector<T> heap;
  heap.reserve(kTimers);
  int ep = ::epoll_create(4);
  epoll_event out[4];
  for (auto _ : state) {
    gFired = 0;
    int64_t base = now().value;
    for (int i = 0; i < kTimers; ++i) {
      heap.push_back({base + i % 1000, onTimer});
      std::push_heap(heap.begin(), heap.end());
    }
    ::epoll_wait(ep, out, 4, 0);
    int64_t cur = now().value;
    while (!heap.empty() && heap.front().at <= cur) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back().fn(nullptr, nullptr);
      heap.pop_back();
    }
    benchmark::DoNotOptimize(gFired);
  }
  ::close(ep);
  state.SetItemsProcessed(int64_t(state.iterations()) * kTimers);
}

void BM_Timers_Horlo(benchmark::State& state) {
  freshLoop();
  for (auto _ : state) {
    gFired = 0;
    int64_t base = now().value;
    for (int i = 0; i < kTimers; ++i) addTimer(Moment{base + i % 1000}, CallbackProc{onTimer});
    while (gFired < kTimers) poll();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTimers);
}

// Ratio goals over alternating slices: a slow phase of the shared machine
// meets both sides alike. The median of the pair ratios, and the range of
// the middle half of them.
struct PairRatio {
  double median = 0, lo = 0, hi = 0;
  double firstNs = 0, secondNs = 0;  // median time per item of each side
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class First, class Second>
PairRatio alternate(int pairs, int items, First first, Second second) {
  std::vector<double> ratios, a, b;
  auto timed = [](auto& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  first();  // warm both up
  second();
  for (int i = 0; i < pairs; ++i) {
    double x = timed(first), y = timed(second);
    a.push_back(x / items);
    b.push_back(y / items);
    ratios.push_back(y > 0 ? x / y : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  PairRatio r;
  r.median = ratios[ratios.size() / 2];
  r.lo = ratios[ratios.size() / 4];
  r.hi = ratios[ratios.size() - 1 - ratios.size() / 4];
  r.firstNs = medianOf(a);
  r.secondNs = medianOf(b);
  return r;
}

// Arming and firing a slice of timers through the loop, against a bare
// std::priority_queue pushing and popping the same entries (the loop's own
// entry type, deadlines and callback).
constexpr int kTimerSlice = 100000;

void armAndFireSlice() {
  gFired = 0;
  int64_t base = now().value;
  for (int i = 0; i < kTimerSlice; ++i) addTimer(Moment{base + i % 1000}, CallbackProc{onTimer});
  while (gFired < kTimerSlice) poll();
}

struct LaterFirst {
  bool operator()(const TimerCallback& a, const TimerCallback& b) const { return a.finishAt > b.finishAt; }
};

void priorityQueueSlice() {
  static std::priority_queue<TimerCallback, std::vector<TimerCallback>, LaterFirst> heap;
  gFired = 0;
  int64_t base = now().value;
  for (int i = 0; i < kTimerSlice; ++i)
    heap.push(TimerCallback{Moment{base + i % 1000}, CallbackProc{onTimer}, nullptr, {}, nullptr});
  int64_t cur = now().value;
  while (!heap.empty() && heap.top().finishAt.value <= cur) {
    const TimerCallback& t = heap.top();
    t.function(t.udata);
    heap.pop();
  }
  benchmark::DoNotOptimize(gFired);
}

// Withdrawing a timer beside `armed` others (what withTimeout does when its
// future wins): arm one with a handle among them, then remove it.
constexpr int kRemovals = 20000;

struct ArmedTimers {
  explicit ArmedTimers(int armed) {
    base = now().value + int64_t(3600) * 1000000000;  // never due while measured
    for (int i = 0; i < armed; ++i) addTimer(Moment{base + next()}, CallbackProc{onTimer});
  }
  int64_t next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return int64_t(x >> 40);
  }
  int64_t base = 0;
  uint64_t x = 88172645463325252ull;
};

void removeByHandleSlice(ArmedTimers& t) {
  TimerHandle h;
  for (int i = 0; i < kRemovals; ++i) {
    addTimer(h, Moment{t.base + t.next()}, CallbackProc{onTimer}, nullptr, {});
    removeTimer(h);
  }
}

void removeByKeySlice(ArmedTimers& t) {
  for (int i = 0; i < kRemovals / 20; ++i) {
    Moment at{t.base + t.next()};
    addTimer(at, CallbackProc{onTimer}, &t);
    removeTimer(at, CallbackProc{onTimer}, &t);
  }
}

// Each side has a dispatcher of its own; the slices switch between them.
PairRatio removalGrowth(bool byHandle, int small, int large) {
  PDispatcher keep = getGlobalDispatcher();
  ArmedTimers* sides[2] = {nullptr, nullptr};
  PDispatcher disps[2];
  for (int i = 0; i < 2; ++i) {
    setGlobalDispatcher(newDispatcher());
    sides[i] = new ArmedTimers(i == 0 ? large : small);
    disps[i] = getGlobalDispatcher();
  }
  int items = byHandle ? kRemovals : kRemovals / 20;
  auto run = [&](int i) {
    setGlobalDispatcher(disps[i]);
    if (byHandle) {
      removeByHandleSlice(*sides[i]);
    } else {
      removeByKeySlice(*sides[i]);
    }
  };
  PairRatio r = alternate(15, items, [&] { run(0); }, [&] { run(1); });
  for (int i = 0; i < 2; ++i) {
    setGlobalDispatcher(disps[i]);
    disps[i] = nullptr;
  }
  setGlobalDispatcher(keep);
  for (auto* s : sides) delete s;
  return r;
}

PairRatio gFire, gRemoval, gScan;
bool gTimerPairsRan = false, gRemovalPairsRan = false;

void BM_TimerArmAndFire_VsPriorityQueue(benchmark::State& state) {
  freshLoop();
  for (auto _ : state) gFire = alternate(21, kTimerSlice, armAndFireSlice, priorityQueueSlice);
  gTimerPairsRan = true;
}

void BM_TimerRemove_10000_Vs_100(benchmark::State& state) {
  for (auto _ : state) {
    gRemoval = removalGrowth(true, 100, 10000);
    gScan = removalGrowth(false, 100, 10000);
  }
  gRemovalPairsRan = true;
}

BENCHMARK(BM_PingPong_RawEpoll)->MinTime(0.5);
BENCHMARK(BM_PingPong_Horlo)->MinTime(0.5);
BENCHMARK(BM_Bulk_RawEpoll)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_Horlo)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Udp_RawEpoll)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Udp_Horlo)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timers_BinaryHeap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timers_Horlo)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerArmAndFire_VsPriorityQueue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerRemove_10000_Vs_100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ours against raw epoll, both rigs open at once on one fresh loop.
template <class Ours, class Theirs>
benchsupport::PairRatio againstEpoll(double sliceSeconds) {
  freshLoop();
  Ours ours;
  Theirs theirs;
  return benchsupport::pairRatio(ours, theirs, {.sliceSeconds = sliceSeconds});
}

void addGoals(benchsupport::PairGoals& g) {
  g.add("tcp_pingpong_vs_epoll", 0.8, [] { return againstEpoll<HorloPingPong, RawPingPong>(1e-3); });
  // Slices of a few megabytes, so that starting and ending a transfer stays small.
  g.add("tcp_bulk_vs_epoll", 0.85, [] { return againstEpoll<HorloBulk, RawBulk>(3e-3); });
  g.add("udp_vs_epoll", 0.5, [] { return againstEpoll<HorloUdp, RawUdp>(1e-3); });
}

using GoalReporter = benchsupport::SecondsReporter;
using benchsupport::goal;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::PairGoals pairGoals;
  addGoals(pairGoals);
  GoalReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = [&](const char* n) { return rep.of(n); };
  double bulkMBs = t("BM_Bulk_Horlo") > 0 ? double(kBulkTotal) / 1e6 / t("BM_Bulk_Horlo") : 0;
  std::printf("bulk: %.0f MB/s through the runtime, %.0f MB/s raw\n", bulkMBs,
              t("BM_Bulk_RawEpoll") > 0 ? double(kBulkTotal) / 1e6 / t("BM_Bulk_RawEpoll") : 0.0);
  pairGoals.print();
  // Amortised queue growth aside, a round trip allocates only future states.
  goal("pingpong_allocs_beyond_futures_per_roundtrip", gPingExtraAllocs, "allocs", "<=", 0.01);
  std::printf("timers: %.0f ns per timer through the loop, %.0f ns in a bare heap (%d timers)\n",
              t("BM_Timers_Horlo") * 1e9 / kTimers, t("BM_Timers_BinaryHeap") * 1e9 / kTimers, kTimers);
  const PairRatio& fire = gFire;
  std::printf("timer_arm_and_fire: %.0f ns per timer through the loop, %.0f ns in std::priority_queue "
              "(%d timers a slice), pair ratios middle half %.2f-%.2f\n",
              fire.firstNs, fire.secondNs, kTimerSlice, fire.lo, fire.hi);
  // Not run (filtered out): reported as short.
  goal("timer_arm_and_fire", gTimerPairsRan ? fire.median : 99.0, "x", "<=", 1.5);
  std::printf("timer_remove: %.1f ns beside 10,000 armed timers, %.1f ns beside 100, pair ratios middle half "
              "%.2f-%.2f; by key (a scan): %.0f ns beside 10,000, %.0f ns beside 100\n",
              gRemoval.firstNs, gRemoval.secondNs, gRemoval.lo, gRemoval.hi, gScan.firstNs, gScan.secondNs);
  goal("timer_remove_10000_vs_100", gRemovalPairsRan ? gRemoval.median : 99.0, "x", "<=", 2.0);
  return 0;
}
