/*
 * Moves metric changes from the calling threads to one detached worker and out over sockets.
 * pushMetrics appends to a queue under chanLock and wakes the worker, which takes one item at a
 * time and passes it to Exporter::handle under backendsLock. handle formats the item per backend
 * with exportLine and opens or renews that backend's socket through reconnectSocket. The worker
 * gives up chanLock before it takes backendsLock, so slow network work does not hold up the
 * threads that push.
 */
#include "metrics/export.hpp"

#include "metrics/metrics.hpp"
#include "scrivel/value_text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <random>

namespace metrics {

namespace {

// Shared by the main thread and the export thread. Never destroyed: the export
// thread waits on the condition variable until the process ends, and a
// destroyed condition variable with a waiter would hang or crash the exit.
struct ExportState {
  // Held by the worker for the whole of handle, network calls included, so adding a backend may
  // have to wait for a send to finish.
  std::mutex backendsLock;
  std::vector<ExportBackend> backends;
  std::atomic<std::size_t> backendCount{0};  // read without the lock by pushMetrics

  std::mutex chanLock;
  std::condition_variable chanCond;
  std::deque<ExportedMetric> queue;
};

ExportState& exportState() {
  static auto* const s = new ExportState();
  return *s;
}

timespec realClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void realSleep(int milliseconds) {
  timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept time back into ts, so a sleep cut short by a signal resumes with
  // the remainder instead of starting over.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double secondsBetween(const timespec& later, const timespec& earlier) {
  // The nanosecond difference may be negative and still comes out right: from 10.9 s to 12.1 s is
  // 2 + (-0.8) = 1.2.
  return static_cast<double>(later.tv_sec - earlier.tv_sec) +
         static_cast<double>(later.tv_nsec - earlier.tv_nsec) / 1e9;
}

uint64_t clockSeed(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr int kConnectTimeoutMs = 100;
constexpr int kSendTimeoutMs = 1000;
constexpr double kReconnectDelaySeconds = 10.0;

bool setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Connects fd with a bound on the wait: the socket is made non-blocking, poll waits up to
// kConnectTimeoutMs, and blocking mode is then restored. False means the caller still owns fd and
// must close it. For UDP, connect only fixes the peer address, which lets handle use send without
// naming a destination.
bool connectWithTimeout(int fd, const ExportBackend& backend) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = backend.netProtocol == NetProtocol::TCP ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(backend.address.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  sockaddr_in addr{};
  // The AF_INET hint limits the results to IPv4, so the first one fits a sockaddr_in. No service
  // was given to the lookup, hence the port is filled in by hand.
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);
  addr.sin_port = htons(backend.port);
  if (!setBlocking(fd, false)) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectTimeoutMs) != 1) return false;
    // poll also reports a socket as writable when its connect failed; SO_ERROR tells the two
    // outcomes apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  if (!setBlocking(fd, true)) return false;
  // A stalled collector must not hold the export thread for ever.
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

void* exportThreadMain(void*) {
  Exporter exporter(&realClock, &realSleep, clockSeed(realClock()));
  ExportState& st = exportState();
  for (;;) {
    try {
      // Declared outside the locked block so that chanLock is already released while the item is
      // being sent.
      ExportedMetric item;
      {
        std::unique_lock lock(st.chanLock);
        st.chanCond.wait(lock, [&] { return !st.queue.empty(); });
        item = std::move(st.queue.front());
        st.queue.pop_front();
      }
      std::lock_guard guard(st.backendsLock);
      exporter.handle(item, st.backends);
    } catch (...) {
      // Nothing the worker does may end the process; the item is dropped.
    }
  }
  return nullptr;
}

}  // namespace

void pushMetrics(std::string_view name, double value, double increment, std::string_view metricType,
                 int64_t timestamp, double sampleRate) {
  ExportState& st = exportState();
  // Cheap way out without a lock or any string copies. The acquire load pairs with the release
  // store made when a backend is added.
  if (st.backendCount.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard lock(st.chanLock);
    if (st.queue.size() >= kExportChannelCapacity) return;  // full: dropped
    st.queue.push_back(ExportedMetric{std::string(name), value, increment, std::string(metricType), timestamp,
                                      sampleRate});
  }
  // Notified after the lock is released, so the woken worker does not at once block on chanLock.
  st.chanCond.notify_one();
}

// StatsD lines read name:value|type, Carbon lines name value seconds. A StatsD counter sends the
// increment rather than the running value, and only this case is sampled.
std::optional<std::string> exportLine(const ExportedMetric& m, MetricProtocol protocol, std::mt19937_64& rng) {
  std::string line = m.name;
  if (protocol == MetricProtocol::STATSD) {
    double finalValue = m.value;
    std::string sampleString;
    if (m.metricType == "c") {
      finalValue = m.increment;
      if (m.sampleRate > 0 && m.sampleRate < 1) {
        const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // With a rate of 0.1, a draw of 0.35 skips the item and a draw of 0.05 sends it. The rate
        // is put on the line so that the receiver can scale the count back up.
        if (draw > m.sampleRate) return std::nullopt;
        sampleString = "|@" + scrivel::floatText(m.sampleRate);
      }
    }
    line.push_back(':');
    scrivel::appendFloat(line, finalValue);
    line.push_back('|');
    line.append(m.metricType);
    line.append(sampleString);
    line.push_back('\n');
  } else {
    line.push_back(' ');
    scrivel::appendFloat(line, m.value);
    line.push_back(' ');
    // Whole seconds, truncated toward zero; a time beyond 32 bits is written
    // in full rather than wrapped into a false date.
    scrivel::appendSigned(line, m.timestamp / 1000);
    line.push_back('\n');
  }
  return line;
}

Exporter::Exporter(ClockFn clock, SleepFn sleep, uint64_t seed) : clock_(clock), sleep_(sleep), rng_(seed) {}

Exporter::~Exporter() {
  for (const int fd : sockets_)
    if (fd >= 0) ::close(fd);
}

void Exporter::handle(const ExportedMetric& item, const std::vector<ExportBackend>& backends) {
  // Both vectors run parallel to backends by index, so a backend must keep its position for as
  // long as the exporter lives. They only grow here.
  if (sockets_.size() < backends.size()) sockets_.resize(backends.size(), -1);
  if (lastConnection_.size() < backends.size()) lastConnection_.resize(backends.size(), timespec{0, 0});
  for (std::size_t i = 0; i < backends.size(); ++i) {
    const ExportBackend& backend = backends[i];
    const auto payload = exportLine(item, backend.metricProtocol, rng_);
    // Sampled out for this backend only: each StatsD backend gets its own draw, and no connection
    // is attempted for a skipped line.
    if (!payload) continue;
    if (sockets_[i] < 0) reconnectSocket(i, backend);
    if (sockets_[i] < 0) continue;
    const ssize_t sent = ::send(sockets_[i], payload->data(), payload->size(), MSG_NOSIGNAL);
    // A failed or short send asks for a new connection, but this item is not sent again; the new
    // socket serves later items.
    if (sent != static_cast<ssize_t>(payload->size())) reconnectSocket(i, backend);
  }
}

void Exporter::reconnectSocket(std::size_t i, const ExportBackend& backend) {
  if (sockets_.size() <= i) sockets_.resize(i + 1, -1);
  if (lastConnection_.size() <= i) lastConnection_.resize(i + 1, timespec{0, 0});
  const timespec now = clock_();
  // Attempts per backend are at least ten seconds apart. Within that time the call pauses 100 ms
  // and leaves the socket as it was, so handle has to check the descriptor again afterwards. The
  // initial time of zero lets the first attempt through under a real clock.
  if (secondsBetween(now, lastConnection_[i]) < kReconnectDelaySeconds) {
    sleep_(100);
    return;
  }
  if (sockets_[i] >= 0) {
    ::close(sockets_[i]);
    sockets_[i] = -1;
  }
  const bool tcp = backend.netProtocol == NetProtocol::TCP;
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  // Recorded before the outcome is known, so failed attempts count towards the delay too.
  lastConnection_[i] = clock_();
  if (fd < 0) return;
  if (!connectWithTimeout(fd, backend)) {
    ::close(fd);
    return;
  }
  // Stored only once connected, which is why a non-negative entry can be read as a connection.
  sockets_[i] = fd;
}

namespace detail {

void startExportThread() {
  (void)exportState();
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) throw ResourceExhaustedError("cannot create thread");
  ::pthread_attr_setstacksize(&attr, kExportThreadStackSize);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The worker takes no signals: they stay with the main thread and its loop.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // A new thread inherits the creator's signal mask, so signals are blocked before the create call
  // and the old mask comes back right after it, whether or not the call succeeded.
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, &exportThreadMain, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw ResourceExhaustedError("cannot create thread");
}

void addExportBackendForTesting(const ExportBackend& backend) {
  ExportState& st = exportState();
  std::lock_guard guard(st.backendsLock);
  st.backends.push_back(backend);
  // Stored after the push and under the lock, so a thread that sees a non-zero count does not
  // queue for an empty list.
  st.backendCount.store(st.backends.size(), std::memory_order_release);
}

std::size_t exportQueueLengthForTesting() {
  ExportState& st = exportState();
  std::lock_guard lock(st.chanLock);
  return st.queue.size();
}

}  // namespace detail

}  // namespace metrics
