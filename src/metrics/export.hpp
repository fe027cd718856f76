// The push side of the metrics: gauge changes go through a bounded channel to
// the export thread, which sends each as a StatsD or Carbon line to every
// configured backend. The node configures none, so nothing is ever queued.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class MetricProtocol : uint8_t { STATSD = 0, CARBON = 1 };
enum class NetProtocol : uint8_t { TCP = 0, UDP = 1 };

struct ExportBackend {
  MetricProtocol metricProtocol;
  NetProtocol netProtocol;
  std::string address;  // host name or IPv4 address
  uint16_t port;
};

struct ExportedMetric {
  std::string name;
  double value;
  double increment;
  std::string metricType;  // "g" gauge, "c" counter
  int64_t timestamp;       // milliseconds since 1970
  double sampleRate;
};

inline constexpr std::size_t kExportChannelCapacity = 1024;
inline constexpr int kExportThreadStackSize = 2093056;

// Queues one change for export; returns at once and never fails. Does nothing
// when no backend is configured; drops the item when 1024 are waiting.
void pushMetrics(std::string_view name, double value, double increment, std::string_view metricType,
                 int64_t timestamp, double sampleRate);

// The line for one backend, or nothing when StatsD sampling skips it; the
// sampling draw comes from `rng`.
std::optional<std::string> exportLine(const ExportedMetric& m, MetricProtocol protocol, std::mt19937_64& rng);

// The per-backend connections and the sending of one item. The export thread
// owns one; tests drive one directly with a fake clock.
class Exporter {
public:
  using ClockFn = timespec (*)();
  using SleepFn = void (*)(int milliseconds);
  Exporter(ClockFn clock, SleepFn sleep, uint64_t seed);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Sends one item to every backend of `backends` (held under the caller's lock).
  void handle(const ExportedMetric& item, const std::vector<ExportBackend>& backends);
  void reconnectSocket(std::size_t i, const ExportBackend& backend);
  bool connected(std::size_t i) const { return i < sockets_.size() && sockets_[i] >= 0; }

private:
  ClockFn clock_;
  SleepFn sleep_;
  std::mt19937_64 rng_;
  std::vector<int> sockets_;             // -1: absent
  std::vector<timespec> lastConnection_;  // start of the last attempt
};

namespace detail {
// Starts the detached export thread (ResourceExhaustedError on failure).
void startExportThread();
// Adds a backend under the backends lock. The node adds none; tests do.
void addExportBackendForTesting(const ExportBackend& backend);
std::size_t exportQueueLengthForTesting();
}  // namespace detail

}  // namespace metrics
