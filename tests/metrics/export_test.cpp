/*
 * Follows a metric from its change to the bytes a backend receives. exportLine formats one item,
 * Exporter connects and sends it, and pushMetrics queues items for the worker that initMetrics
 * starts. The Exporter tests replace clock and sleep with gNow and countSleep, so the ten-second
 * wait is checked without waiting, and a loopback UDP socket plays the backend. Tests that add a
 * backend or start the worker run in a forked child, which keeps both out of the test binary.
 */
#include "metrics/export.hpp"

#include "metrics/child_process.hpp"
#include "metrics/collectors.hpp"
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

using metrics::ExportBackend;
using metrics::ExportedMetric;
using metrics::MetricProtocol;
using metrics::NetProtocol;

// The default of 1999 ms shows how CARBON gets its seconds: the line ends in 1, so the time is cut
// and not rounded to 2.
ExportedMetric gaugeItem(double value, int64_t ts = 1999) { return {"connected_peers", value, 0.0, "g", ts, 1.0}; }

TEST(ExportLine, Formats) {
  std::mt19937_64 rng(1);
  struct Row {
    ExportedMetric m;
    MetricProtocol p;
    const char* line;
  };
  // STATSD sends a counter's increment, 2.0, and a gauge's value; CARBON sends the value 10.0 for
  // both. Sample rates of 0, 1 and 2 add no "|@" part, as only a rate between 0 and 1 samples. A
  // time of -1500 ms becomes -1, so the cut is towards zero.
  const Row rows[] = {
      {gaugeItem(3), MetricProtocol::STATSD, "connected_peers:3.0|g\n"},
      {gaugeItem(3), MetricProtocol::CARBON, "connected_peers 3.0 1\n"},
      {gaugeItem(0.5, -1500), MetricProtocol::CARBON, "connected_peers 0.5 -1\n"},
      {gaugeItem(1e16), MetricProtocol::STATSD, "connected_peers:1e+16|g\n"},
      {{"hits", 10, 2, "c", 0, 1.0}, MetricProtocol::STATSD, "hits:2.0|c\n"},
      {{"hits", 10, 2, "c", 0, 0.0}, MetricProtocol::STATSD, "hits:2.0|c\n"},
      {{"hits", 10, 2, "c", 0, 2.0}, MetricProtocol::STATSD, "hits:2.0|c\n"},
      {{"hits", 10, 2, "g", 0, 0.5}, MetricProtocol::STATSD, "hits:10.0|g\n"},  // only counters are sampled
      {{"hits", 10, 2, "c", 5000, 0.5}, MetricProtocol::CARBON, "hits 10.0 5\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(metrics::exportLine(row.m, row.p, rng), row.line) << row.line;
}

TEST(ExportLine, SampledCounterIsSentOrSkipped) {
  // A fixed seed makes the run repeatable.
  std::mt19937_64 rng(7);
  std::set<std::string> seen;
  int skipped = 0;
  for (int i = 0; i < 200; ++i) {
    const auto line = metrics::exportLine({"hits", 10, 2, "c", 0, 0.5}, MetricProtocol::STATSD, rng);
    if (line)
      seen.insert(*line);
    else
      ++skipped;
  }
  // A set keeps one copy of equal lines, so this shows that all the lines sent were identical and
  // carried the rate.
  EXPECT_EQ(seen, std::set<std::string>{"hits:2.0|c|@0.5\n"});
  // At rate 0.5 about 100 of the 200 items are skipped. The bounds lie some seven standard
  // deviations away, so they do not depend on the exact random sequence.
  EXPECT_GT(skipped, 50);
  EXPECT_LT(skipped, 150);
}

// Opens a UDP socket on the loopback address. The port in the zeroed address is 0, so the system
// picks a free one, which getsockname reads back into `port`. The caller closes the descriptor.
int udpReceiver(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Returns one datagram per call. The wait is bounded and failures come back as text, so a lost
// line ends in a failed comparison and not in a hanging test.
std::string receive(int fd, int timeoutMs = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "(nothing)";
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "(error)";
}

// Exporter takes plain function pointers, so the fake time and the sleep count are globals, and
// each Exporter test sets both before it starts. Time moves only when a test assigns it.
timespec gNow{1000, 0};
int gSleeps = 0;
timespec fakeClock() { return gNow; }
// Does not wait; it counts the call and checks that the requested pause is 100 ms.
void countSleep(int ms) {
  EXPECT_EQ(ms, 100);
  ++gSleeps;
}

TEST(Exporter, SendsEachFormatOverUdp) {
  uint16_t port = 0;
  const int rx = udpReceiver(port);
  gNow = {1000, 0};
  gSleeps = 0;
  metrics::Exporter ex(&fakeClock, &countSleep, 1);
  // Both backends point at one socket, so the two reads below also check that they are served in
  // list order. The second one is given by name and has to be resolved.
  const std::vector<ExportBackend> backends = {{MetricProtocol::STATSD, NetProtocol::UDP, "127.0.0.1", port},
                                               {MetricProtocol::CARBON, NetProtocol::UDP, "localhost", port}};
  ex.handle(gaugeItem(3), backends);
  EXPECT_EQ(receive(rx), "connected_peers:3.0|g\n");
  EXPECT_EQ(receive(rx), "connected_peers 3.0 1\n");
  EXPECT_TRUE(ex.connected(0));
  EXPECT_TRUE(ex.connected(1));
  EXPECT_EQ(gSleeps, 0);
  ::close(rx);
}

TEST(Exporter, FailedConnectionWaitsTenSecondsPerBackend) {
  // A bound TCP socket that does not listen refuses connections and keeps its port.
  const int refuser = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refuser, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(refuser, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<ExportBackend> backends = {{MetricProtocol::STATSD, NetProtocol::TCP, "127.0.0.1", ntohs(a.sin_port)}};

  gNow = {1000, 0};
  gSleeps = 0;
  metrics::Exporter ex(&fakeClock, &countSleep, 1);
  ex.handle(gaugeItem(1), backends);  // first attempt: at once, refused
  EXPECT_FALSE(ex.connected(0));
  EXPECT_EQ(gSleeps, 0);
  gNow = {1005, 0};
  ex.handle(gaugeItem(2), backends);  // within 10 s: only a 100 ms wait
  EXPECT_EQ(gSleeps, 1);
  // 10.5 seconds after the first attempt, so the wait is over.
  gNow = {1010, 500000000};
  ex.handle(gaugeItem(3), backends);  // a new attempt, which restarts the wait
  EXPECT_EQ(gSleeps, 1);
  // Eleven seconds after the first attempt but only half a second after the second. The extra
  // sleep shows that the wait counts from the latest attempt.
  gNow = {1011, 0};
  ex.handle(gaugeItem(4), backends);
  EXPECT_EQ(gSleeps, 2);

  // A new backend is tried at its first item without delay.
  uint16_t port = 0;
  const int rx = udpReceiver(port);
  // Appended at the end, so the refused backend keeps index 0 and its running wait.
  backends.push_back({MetricProtocol::CARBON, NetProtocol::UDP, "127.0.0.1", port});
  ex.handle(gaugeItem(5, 7000), backends);
  EXPECT_EQ(receive(rx), "connected_peers 5.0 7\n");
  EXPECT_EQ(gSleeps, 3);  // the refused one waited again
  ::close(rx);
  ::close(refuser);
}

TEST(Exporter, UnresolvableHostIsAbsorbed) {
  gNow = {1000, 0};
  gSleeps = 0;
  metrics::Exporter ex(&fakeClock, &countSleep, 1);
  // The name contains spaces and cannot be resolved. An exception leaving handle would fail the
  // test; the backend is just left unconnected.
  ex.handle(gaugeItem(1), {{MetricProtocol::STATSD, NetProtocol::UDP, "no such host name", 9}});
  EXPECT_FALSE(ex.connected(0));
}

TEST(PushMetrics, NoBackendQueuesNothing) {
  // With no backend configured the item is dropped before it reaches the queue.
  metrics::pushMetrics("x", 1, 0, "g", 0, 1);
  EXPECT_EQ(metrics::detail::exportQueueLengthForTesting(), 0u);
}

TEST(PushMetrics, BoundedChannelDropsWhenFull) {
  const auto end = metrics_test::runInChild([] {
    // Needed for the items to be queued at all.
    metrics::detail::addExportBackendForTesting({MetricProtocol::STATSD, NetProtocol::UDP, "127.0.0.1", 9});
    // A full queue must drop the item and return. If the push blocked instead, the child would be
    // killed at its time limit and the code would stay -1.
    for (int i = 0; i < 1030; ++i) metrics::pushMetrics("x", i, 0, "g", 0, 1);  // no worker drains it
    return metrics::detail::exportQueueLengthForTesting() == metrics::kExportChannelCapacity ? 0 : 1;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(ExportWorker, GaugeChangeReachesLoopbackBackend) {
  uint16_t port = 0;
  // Opened before the fork, so the child inherits the descriptor and can watch for the datagram.
  const int rx = udpReceiver(port);
  const auto end = metrics_test::runInChild([port, rx] {
    metrics::detail::addExportBackendForTesting({MetricProtocol::STATSD, NetProtocol::UDP, "127.0.0.1", port});
    metrics::initMetrics();
    auto g = metrics::newGauge("e2e_peers", "number of peers in the pool");
    metrics::incGauge(*g, 3);
    // The child shares the receiving socket: wait (bounded) until the line has
    // arrived, leave it for the parent, then end through exit().
    pollfd p{rx, POLLIN, 0};
    (void)::poll(&p, 1, 3000);
    std::exit(0);
    // Not reached, but it gives the lambda the int result that runInChild passes to _exit.
    return 0;
  });
  EXPECT_EQ(receive(rx), "e2e_peers:3.0|g\n");
  EXPECT_FALSE(end.hung);
  EXPECT_EQ(end.code, 0);
  ::close(rx);
}

TEST(MetricsStartUp, ProgramExitsWithItsCodeWhileTheWorkerWaits) {
  // Two codes are tried, so a fixed exit status cannot pass for the program's own.
  for (const int code : {0, 1}) {
    const auto end = metrics_test::runInChild([code] {
      metrics::initMetrics();
      // exit() runs the static destructors and exit handlers while the worker is still waiting;
      // the _exit in runInChild would skip them. Neither a hang nor a changed code is allowed.
      std::exit(code);
      return 99;
    });
    EXPECT_FALSE(end.hung) << code;
    EXPECT_TRUE(end.exited) << code;
    EXPECT_EQ(end.code, code);
  }
}

TEST(MetricsStartUp, RegistryAndProcessValues) {
  const auto end = metrics_test::runInChild([] {
    metrics::initMetrics();
    metrics::initMetrics();  // once only
    // After two calls there are still two collectors, so the second call registered nothing.
    const auto all = metrics::defaultRegistry().collectors();
    if (all.size() != 2 || all[0]->name != "process_info" || all[1]->name != "kolt_runtime_info") return 10;
    if (all[0]->help != "CPU and memory usage" || all[1]->help != "Kolt runtime info") return 11;
    if (dynamic_cast<metrics::ProcessInfo*>(all[0].get()) == nullptr) return 12;
    const auto& c = metrics::processConstants();
    // These constants come from the running system, so only their sign can be checked.
    if (c.btime <= 0 || c.ticks <= 0 || c.pagesize <= 0) return 13;
    // The real /proc texts must yield the same six figures as the fixture texts.
    if (all[0]->collect().find({})->size() != 6) return 14;
    return 0;
  });
  EXPECT_EQ(end.code, 0);
}

}  // namespace
