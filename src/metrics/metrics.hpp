// The metrics registry, its collectors and gauges, and the metrics start-up.
//
//   metrics::initMetrics();                         // once, in main, on the main thread
//   auto peers = metrics::newGauge("connected_peers", "number of peers in the pool");
//   metrics::incGauge(*peers, 1);
//   metrics::decGauge(*peers, 1);
#pragma once

#include "toolbin/errors.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace metrics {

// TB_DECLARE_ERROR needs an unqualified base name; these bases live in toolbin.
#define METRICS_DECLARE_ERROR(Name, Base)                                  \
  class Name : public ::toolbin::Base {                                   \
  public:                                                                 \
    using ::toolbin::Base::Base;                                          \
    const char* typeName() const noexcept override { return #Name; }      \
  }

// Not recoverable: a handler of recoverable errors does not catch these.
METRICS_DECLARE_ERROR(RegistrationError, Error);
METRICS_DECLARE_ERROR(AccessViolationError, Defect);
METRICS_DECLARE_ERROR(OverflowDefect, Defect);
METRICS_DECLARE_ERROR(ResourceExhaustedError, Error);
// Recoverable: a proc file that cannot be read.
METRICS_DECLARE_ERROR(IOError, CatchableError);
#undef METRICS_DECLARE_ERROR

using LabelValues = std::vector<std::string>;

// One reported value. Value and timestamp are atomics: any thread may change an
// existing gauge entry while another reads it.
struct Metric {
  Metric(std::string name, double value, int64_t timestamp, std::vector<std::string> labels,
         LabelValues labelValues);
  std::string name;
  std::atomic<double> value;
  std::atomic<int64_t> timestamp;  // milliseconds since 1970 UTC of the latest change; 0 before
  std::vector<std::string> labels;
  LabelValues labelValues;
};
using MetricPtr = std::shared_ptr<Metric>;

// Label values → records, in insertion order.
class MetricsTable {
public:
  using Entry = std::pair<LabelValues, std::vector<MetricPtr>>;
  std::vector<MetricPtr>* find(const LabelValues& key);
  const std::vector<MetricPtr>* find(const LabelValues& key) const;
  // Sets the entry for `key`, appending it when new.
  void set(const LabelValues& key, std::vector<MetricPtr> value);
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

private:
  std::vector<Entry> entries_;
  std::map<LabelValues, std::size_t> index_;
};

class Collector {
public:
  Collector(std::string name, std::string help, std::string typ, std::vector<std::string> labels);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Mixes the name and the label names.
  virtual int64_t hash() const;
  // The current metrics. The base version copies the stored table; the records
  // are shared, so later changes show through them.
  virtual MetricsTable collect() const;

  const std::string name;
  const std::string help;
  const std::string typ;
  const std::vector<std::string> labels;
  const int64_t creationThreadId;
  const double sampleRate = 0.0;

  // The table of label combinations; lookups and insertions take tableLock.
  mutable std::mutex tableLock;
  MetricsTable metrics;
};
using CollectorPtr = std::shared_ptr<Collector>;

class Registry {
public:
  Registry();
  // The registered collectors, in registration order.
  std::vector<CollectorPtr> collectors() const;

private:
  friend void registerCollector(CollectorPtr collector, Registry& registry);
  mutable std::mutex lock_;
  std::vector<CollectorPtr> collectors_;
  std::unordered_set<const Collector*> members_;
};
using RegistryPtr = std::shared_ptr<Registry>;

RegistryPtr newRegistry();
// The process-wide registry (created by initMetrics, or by first use).
Registry& defaultRegistry();

// ValueError unless the name matches "^[a-zA-Z_:][a-zA-Z0-9_:]*$".
void validateName(std::string_view name);
// ValueError for the first label name that does not match
// "^[a-zA-Z_][a-zA-Z0-9_]*$", starts with "__" or is one of invalidLabelNames.
void validateLabels(const std::vector<std::string>& labels, const std::vector<std::string>& invalidLabelNames);
// The table key for these label values (ValueError for a wrong count;
// AccessViolationError for a new combination named off the creating thread).
LabelValues validateLabelValues(const Collector& collector, const LabelValues& labelValues);
// Adds the collector; RegistrationError when this very object is already in.
void registerCollector(CollectorPtr collector, Registry& registry);

// ---- gauges ----

class Gauge : public Collector {
public:
  Gauge(std::string name, std::string help, std::vector<std::string> labels);
};
using GaugePtr = std::shared_ptr<Gauge>;

GaugePtr newGauge(std::string_view name, std::string_view help, const std::vector<std::string>& labels = {},
                  Registry& registry = defaultRegistry());
// The value record and the "_created" record of a new entry.
std::vector<MetricPtr> newGaugeMetrics(std::string_view name, const std::vector<std::string>& labels,
                                       const LabelValues& labelValues);
// The entry's key, after making sure the entry exists.
LabelValues validateGaugeLabelValues(Gauge& gauge, const LabelValues& labelValues);

void atomicAdd(std::atomic<double>& dest, double amount) noexcept;
// seconds × 1000 + nanoseconds div 1,000,000; OverflowDefect outside int64.
int64_t toMilliseconds(int64_t seconds, int64_t nanoseconds);
// The wall clock in milliseconds since 1970 UTC.
int64_t nowMilliseconds();

void incGauge(Gauge& gauge, double amount, const LabelValues& labelValues = {});

namespace detail {
int64_t checkedInt64(std::integral auto amount) {
  if constexpr (std::is_unsigned_v<decltype(amount)> && sizeof(amount) >= sizeof(int64_t)) {
    if (amount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw OverflowDefect("gauge amount out of range");
  }
  return static_cast<int64_t>(amount);
}
}  // namespace detail

template <std::integral T>
void incGauge(Gauge& gauge, T amount, const LabelValues& labelValues = {}) {
  incGauge(gauge, static_cast<double>(detail::checkedInt64(amount)), labelValues);
}
template <std::integral T>
void decGauge(Gauge& gauge, T amount, const LabelValues& labelValues = {}) {
  const int64_t a = detail::checkedInt64(amount);
  if (a == std::numeric_limits<int64_t>::min()) throw OverflowDefect("over- or underflow");
  incGauge(gauge, static_cast<double>(-a), labelValues);
}

// ---- start-up ----

// Compiles the name patterns, creates the default registry with the process
// and runtime collectors, reads boot time, clock ticks and page size, seeds the
// process-wide random generator and starts the detached export thread. Once, on
// the main thread, before any gauge is made; later calls do nothing.
void initMetrics();

// The process-wide pseudo-random generator, seeded from the wall clock by
// initMetrics. Main thread only; the export thread has its own.
std::mt19937_64& processRandom();

}  // namespace metrics
