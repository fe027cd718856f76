// Discovery on 127.0.0.1, in two parts.
//
// A ping flood: one endpoint under pings from 64 addresses (a child process
// sends pre-signed pings with fresh keys as fast as one core can), while a
// second child, a legitimate node, pings it every 200 ms and times the pong.
// Reports the endpoint's largest send queue and its resident memory growth
// during the flood, the pong times beside the same times before the flood,
// and the datagrams the kernel dropped for the endpoint's full socket.
//
// A simulated network: one boot node and 200 endpoints in one process (a
// child of its own), once reading one datagram per readable event and once
// with the endpoint's batch. Reports how long until every routing table holds
// at least 16 nodes, and the datagrams each endpoint sends per second once
// the batched network has settled.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "eth/p2p/discovery.hpp"
#include "horlo/syscalls.hpp"
#include "scrivel/topics_registry.hpp"

using namespace eth::p2p;
namespace keys = eth::keys;

namespace {

constexpr int Endpoints = 200;
constexpr double FillLimitSeconds = 60;
constexpr double SteadySeconds = 15;

std::unordered_map<int, uint64_t>* sentPerFd = new std::unordered_map<int, uint64_t>();
decltype(horlo::SysCalls::sendto) realSendto = nullptr;

// Datagrams actually received: a receive that finds the socket empty (the
// end of a batch) is not one.
uint64_t received = 0;
decltype(horlo::SysCalls::recvfrom) realRecvfrom = nullptr;
ssize_t countingRecvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen) {
  ssize_t n = realRecvfrom(fd, buf, len, flags, addr, alen);
  if (n >= 0) ++received;
  return n;
}

ssize_t countingSendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
  ++(*sentPerFd)[fd];
  return realSendto(fd, buf, len, flags, addr, alen);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One goal line; `beside` names the baseline measured in the same run.
void goal(const char* name, double value, const char* unit, double target, const std::string& beside = "") {
  std::printf("goal %s: %.2f %s (target <= %g) %s%s\n", name, value, unit, target, value <= target ? "ok" : "short",
              beside.empty() ? "" : (" [" + beside + "]").c_str());
}

std::string fixed(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// ---- ping flood ----

constexpr int FloodAddresses = 64;
constexpr int FloodPackets = 20000;  // distinct keys, sent round and round
constexpr double BaselineSeconds = 2;
constexpr double FloodSeconds = 6;
constexpr int ProbeIntervalMs = 200;  // a node that talks to us often, within the source budget
constexpr int ProbeTimeoutMs = 500;

const horlo::IpAddress Loopback = horlo::parseIpAddress("127.0.0.1");

int boundLoopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in loopbackTo(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Datagrams the kernel dropped for the socket because its receive buffer was
// full: the drops column of /proc/net/udp (or udp6) on the socket's inode.
uint64_t kernelDrops(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the head
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() >= 13 && f[9] == std::to_string(st.st_ino)) return std::stoull(f.back());
    }
  }
  return 0;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The flooder: every pre-signed ping in turn, from 64 sockets, until the time is up.
[[noreturn]] void flood(const std::vector<toolbin::Bytes>& pings, uint16_t port) {
  std::vector<int> fds;
  for (int i = 0; i < FloodAddresses; ++i) fds.push_back(boundLoopbackSocket());
  sockaddr_in to = loopbackTo(port);
  auto start = std::chrono::steady_clock::now();
  std::size_t i = 0;
  for (; secondsSince(start) < FloodSeconds; ++i) {
    const auto& p = pings[i % pings.size()];
    ::sendto(fds[i % fds.size()], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::printf("flooder: %.0f pings per second\n", static_cast<double>(i) / FloodSeconds);
  std::fflush(stdout);
  _exit(0);
}

// The legitimate node: a ping every 200 ms; when each went out (seconds from
// the start) and the time to its pong in microseconds (negative when none
// came), written to `out` at the end.
[[noreturn]] void probe(uint16_t port, double seconds, int out) {
  keys::PrivateKey key = keys::newPrivateKey();
  int fd = boundLoopbackSocket();
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  Address own{Loopback, ntohs(self.sin_port), ntohs(self.sin_port)};
  Address to{Loopback, port, port};
  sockaddr_in dest = loopbackTo(port);
  std::vector<double> times;
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[2048];
  while (secondsSince(start) < seconds) {
    toolbin::Bytes ping = pack(CommandId::cmdPing, encodePing(own, to, expiration()), key);
    auto sent = std::chrono::steady_clock::now();
    ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    double took = -1;
    for (;;) {
      int left = ProbeTimeoutMs - static_cast<int>(secondsSince(sent) * 1000);
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The pong that echoes this ping's hash.
      if (n > 98 && buf[97] == static_cast<uint8_t>(CommandId::cmdPong) &&
          std::search(buf, buf + n, ping.begin(), ping.begin() + 32) != buf + n) {
        took = secondsSince(sent) * 1e6;
        break;
      }
    }
    times.push_back(std::chrono::duration<double>(sent - start).count());
    times.push_back(took);
    int rest = ProbeIntervalMs - static_cast<int>(secondsSince(sent) * 1000);
    if (rest > 0) ::usleep(static_cast<useconds_t>(rest) * 1000);
  }
  for (double t : times) (void)!::write(out, &t, sizeof t);
  _exit(0);
}

struct ProbeStats {
  double median = 0, p99 = 0, worst = 0;
  std::size_t lost = 0, answered = 0;
};

ProbeStats statsOf(std::vector<double> times) {
  ProbeStats s;
  std::vector<double> got;
  for (double t : times) (t < 0 ? s.lost : s.answered) += 1;
  // A ping that got no pong counts as one answered at the probe's time-out.
  for (double t : times) got.push_back(t < 0 ? ProbeTimeoutMs : t / 1000);
  std::sort(got.begin(), got.end());
  if (!got.empty()) {
    s.median = got[got.size() / 2];
    s.p99 = got[std::min(got.size() - 1, got.size() * 99 / 100)];
    s.worst = got.back();
  }
  return s;
}

struct FloodResult {
  uint64_t kernelDrops = 0;
  std::size_t largestQueue = 0;
  double growthMiB = 0;
  ProbeStats before, during;
};

horlo::Future<void> ticker() {
  for (;;) co_await horlo::sleepAsync(horlo::milliseconds(5));
}

FloodResult pingFlood() {
  DiscoveryRef target = newDiscoveryProtocol(keys::newPrivateKey(), Address{Loopback, 0, 0}, {});
  open(target, Loopback);  // on a port the system picks
  uint16_t port = target->address.udpPort;
  horlo::asyncCheck(ticker());

  std::printf("signing %d flood pings...\n", FloodPackets);
  std::fflush(stdout);
  std::vector<toolbin::Bytes> pings;
  Address to{Loopback, port, port};
  for (int i = 0; i < FloodPackets; ++i) {
    Address from{Loopback, static_cast<uint16_t>(20000 + i % FloodAddresses), 0};
    pings.push_back(pack(CommandId::cmdPing, encodePing(from, to, expiration()), keys::newPrivateKey()));
  }

  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  double probeSeconds = BaselineSeconds + FloodSeconds;
  pid_t prober = fork();
  if (prober == 0) probe(port, probeSeconds, fds[1]);
  ::close(fds[1]);

  auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < BaselineSeconds) horlo::poll();

  FloodResult r;
  received = 0;
  std::size_t before = residentBytes(), most = before;
  uint64_t dropsBefore = kernelDrops(target->transp->fd);
  pid_t flooder = fork();
  if (flooder == 0) flood(pings, port);
  auto floodStart = std::chrono::steady_clock::now();
  for (uint64_t turn = 0; secondsSince(floodStart) < FloodSeconds + 0.5; ++turn) {
    horlo::poll();
    r.largestQueue = std::max(r.largestQueue, target->transp->queue.size());
    if (turn % 1024 == 0) most = std::max(most, residentBytes());  // reading it costs more than a datagram
  }
  most = std::max(most, residentBytes());
  r.growthMiB = static_cast<double>(most - before) / (1024.0 * 1024.0);
  r.kernelDrops = kernelDrops(target->transp->fd) - dropsBefore;
  int granted = 0;
  socklen_t glen = sizeof granted;
  ::getsockopt(target->transp->fd, SOL_SOCKET, SO_RCVBUF, &granted, &glen);
  std::printf("endpoint: %.0f datagrams received per second during the flood; the kernel dropped %llu for a full "
              "receive buffer (%d bytes granted)\n",
              static_cast<double>(received) / (FloodSeconds + 0.5), static_cast<unsigned long long>(r.kernelDrops),
              granted);
  ::waitpid(flooder, nullptr, 0);

  std::vector<double> times;
  double t;
  while (::read(fds[0], &t, sizeof t) == sizeof t) times.push_back(t);
  ::waitpid(prober, nullptr, 0);
  std::vector<double> early, late;
  for (std::size_t i = 0; i + 1 < times.size(); i += 2)
    (times[i] < BaselineSeconds ? early : late).push_back(times[i + 1]);
  r.before = statsOf(early);
  r.during = statsOf(late);
  // When the slowest probe of the flood went out: the first burst of the
  // flooding sources shows here.
  double worstAt = 0, worst = -2;
  for (std::size_t i = 0; i + 1 < times.size(); i += 2) {
    double took = times[i + 1] < 0 ? ProbeTimeoutMs * 1000.0 : times[i + 1];
    if (times[i] >= BaselineSeconds && took > worst) {
      worst = took;
      worstAt = times[i] - BaselineSeconds;
    }
  }
  std::printf("ping flood from %d addresses for %.0f s: largest send queue %zu datagrams, resident growth %.2f MiB\n",
              FloodAddresses, FloodSeconds, r.largestQueue, r.growthMiB);
  for (auto [name, st] : {std::pair{"before", r.before}, std::pair{"during", r.during}})
    std::printf("pong times %s the flood: median %.2f ms, 99th percentile %.2f ms, worst %.2f ms; "
                "%zu answered, %zu lost\n",
                name, st.median, st.p99, st.worst, st.answered, st.lost);
  std::printf("slowest probe of the flood sent %.3f s after it began\n", worstAt);
  std::fflush(stdout);
  return r;
}

// ---- simulated network ----

struct NetworkResult {
  double filledAt = -1;  // seconds until every table held 16 nodes; -1: not within the limit
  std::size_t smallest = 0;
  double bootPerSecond = 0, averagePerSecond = 0, mostPerSecond = 0;  // steady state, when measured
};

// One boot node and 200 endpoints reading `perEvent` datagrams per readable
// event. Runs in a child process of its own, so that each network has the
// loop and the machine to itself (endpoints live until the process ends).
[[noreturn]] void network(int perEvent, bool steady, int out) {
  NetworkResult r;
  DiscoverySettings settings;
  settings.datagramsPerReadEvent = perEvent;
  horlo::IpAddress loopback = horlo::parseIpAddress("127.0.0.1");
  auto make = [&](std::vector<ENode> boot) {
    DiscoveryRef d = newDiscoveryProtocol(keys::newPrivateKey(), Address{loopback, 0, 0}, boot, settings);
    open(d, loopback);  // on a port the system picks
    return d;
  };
  DiscoveryRef boot = make({});
  ENode bootENode = initENode(keys::getPublicKey(boot->privKey), boot->address);
  std::vector<DiscoveryRef> nodes{boot};
  for (int i = 0; i < Endpoints; ++i) nodes.push_back(make({bootENode}));

  auto start = std::chrono::steady_clock::now();
  for (auto& d : nodes) horlo::asyncCheck(bootstrap(d));
  while (secondsSince(start) < FillLimitSeconds) {
    horlo::poll();
    bool full = std::all_of(nodes.begin(), nodes.end(), [](auto& d) { return d->kademlia->nodeCount() >= 16; });
    if (full) {
      r.filledAt = secondsSince(start);
      break;
    }
  }
  r.smallest = SIZE_MAX;
  for (auto& d : nodes) r.smallest = std::min(r.smallest, d->kademlia->nodeCount());

  if (steady) {
    // Let the bootstrap traffic settle, then count.
    auto settle = std::chrono::steady_clock::now();
    while (secondsSince(settle) < 15) horlo::poll();
    sentPerFd->clear();
    auto measure = std::chrono::steady_clock::now();
    while (secondsSince(measure) < SteadySeconds) horlo::poll();
    double elapsed = secondsSince(measure);
    uint64_t total = 0, most = 0;
    for (auto& d : nodes) {
      uint64_t n = (*sentPerFd)[d->transp->fd];
      total += n;
      most = std::max(most, n);
    }
    r.bootPerSecond = static_cast<double>((*sentPerFd)[boot->transp->fd]) / elapsed;
    r.averagePerSecond = static_cast<double>(total) / static_cast<double>(nodes.size()) / elapsed;
    r.mostPerSecond = static_cast<double>(most) / elapsed;
  }
  (void)!::write(out, &r, sizeof r);
  _exit(0);  // the endpoints have no close and live until the process ends
}

NetworkResult runNetwork(int perEvent, bool steady) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) network(perEvent, steady, fds[1]);
  ::close(fds[1]);
  NetworkResult r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) r = NetworkResult{};
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::printf("endpoints: %d plus one boot node, %d datagram%s per readable event: ", Endpoints, perEvent,
              perEvent == 1 ? "" : "s");
  if (r.filledAt < 0)
    std::printf("not filled within %.0f s", FillLimitSeconds);
  else
    std::printf("every table held 16 nodes after %.2f s", r.filledAt);
  std::printf("; smallest routing table: %zu nodes\n", r.smallest);
  std::fflush(stdout);
  return r;
}

void floodGoals(const FloodResult& flooded) {
  goal("discovery_flood_send_queue", static_cast<double>(flooded.largestQueue), "datagrams", 1024);
  goal("discovery_flood_memory_growth", flooded.growthMiB, "MiB", 8);
  goal("discovery_flood_pong_p99", flooded.during.p99, "ms", 50,
       "without the flood: " + fixed(flooded.before.p99) + " ms; kernel drops during the flood: " +
           std::to_string(flooded.kernelDrops));
}

}  // namespace

// With the argument "flood", only the ping flood runs (its goals alone), so
// that its first seconds can be measured again and again in little time.
int main(int argc, char** argv) {
  bool floodOnly = argc > 1 && std::string(argv[1]) == "flood";
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
  realSendto = horlo::sys().sendto;
  realRecvfrom = horlo::sys().recvfrom;
  horlo::sys().recvfrom = countingRecvfrom;
  horlo::sys().sendto = countingSendto;

  if (floodOnly) {
    FloodResult flooded = pingFlood();
    floodGoals(flooded);
    std::fflush(stdout);
    _exit(0);
  }

  // The networks first, each in a child forked before this process has a
  // loop of its own.
  NetworkResult onePerEvent = runNetwork(1, false);
  NetworkResult batched = runNetwork(DiscoverySettings{}.datagramsPerReadEvent, true);
  std::printf("boot node: %.2f datagrams per second\n", batched.bootPerSecond);
  std::printf("steady state over %.1f s: %.2f datagrams per node per second on average, %.2f at most\n",
              SteadySeconds, batched.averagePerSecond, batched.mostPerSecond);

  FloodResult flooded = pingFlood();

  auto fillTime = [](const NetworkResult& r) { return r.filledAt < 0 ? FillLimitSeconds * 10 : r.filledAt; };
  floodGoals(flooded);
  goal("discovery_fill_time", fillTime(batched), "s", 5,
       "one datagram per event: " + fixed(fillTime(onePerEvent)) + " s");
  goal("discovery_max_datagrams_per_node", batched.mostPerSecond, "/s", 50);
  std::fflush(stdout);
  _exit(0);  // the endpoints have no close and live until the process ends
}
