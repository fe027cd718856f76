// A simulated discovery network on 127.0.0.1: one boot node and 200
// endpoints in one process. Reports how long until every routing table holds
// at least 16 nodes, and the datagrams each endpoint sends per second once
// the network has settled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "eth/p2p/discovery.hpp"
#include "../tests/support/free_port.hpp"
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

ssize_t countingSendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
  ++(*sentPerFd)[fd];
  return realSendto(fd, buf, len, flags, addr, alen);
}

uint16_t freePort() { return testsupport::freeUdpPort(); }

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void goal(const char* name, double value, const char* unit, double target) {
  std::printf("goal %s: %.2f %s (target <= %g) %s\n", name, value, unit, target, value <= target ? "ok" : "short");
}

}  // namespace

int main() {
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
  realSendto = horlo::sys().sendto;
  horlo::sys().sendto = countingSendto;

  horlo::IpAddress loopback = horlo::parseIpAddress("127.0.0.1");
  auto make = [&](std::vector<ENode> boot) {
    uint16_t port = freePort();
    DiscoveryRef d = newDiscoveryProtocol(keys::newPrivateKey(), Address{loopback, port, port}, boot);
    open(d, loopback);
    return d;
  };
  DiscoveryRef boot = make({});
  ENode bootENode = initENode(keys::getPublicKey(boot->privKey), boot->address);
  std::vector<DiscoveryRef> nodes{boot};
  for (int i = 0; i < Endpoints; ++i) nodes.push_back(make({bootENode}));

  auto start = std::chrono::steady_clock::now();
  for (auto& d : nodes) horlo::asyncCheck(bootstrap(d));
  double filledAt = -1;
  while (secondsSince(start) < FillLimitSeconds) {
    horlo::poll();
    bool full = std::all_of(nodes.begin(), nodes.end(), [](auto& d) { return d->kademlia->nodeCount() >= 16; });
    if (full) {
      filledAt = secondsSince(start);
      break;
    }
  }
  std::size_t smallest = SIZE_MAX;
  for (auto& d : nodes) smallest = std::min(smallest, d->kademlia->nodeCount());
  std::printf("endpoints: %d plus one boot node; smallest routing table: %zu nodes\n", Endpoints, smallest);

  // Steady state: let the bootstrap traffic settle, then count.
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
  std::printf("boot node: %.2f datagrams per second\n", static_cast<double>((*sentPerFd)[boot->transp->fd]) / elapsed);
  std::printf("steady state over %.1f s: %.2f datagrams per node per second on average, %.2f at most\n", elapsed,
              static_cast<double>(total) / static_cast<double>(nodes.size()) / elapsed,
              static_cast<double>(most) / elapsed);
  goal("discovery_fill_time", filledAt < 0 ? FillLimitSeconds * 10 : filledAt, "s", FillLimitSeconds);
  goal("discovery_max_datagrams_per_node", static_cast<double>(most) / elapsed, "/s", 50);
  std::fflush(stdout);
  _exit(0);  // the endpoints have no close and live until the process ends
}
