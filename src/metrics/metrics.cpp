/*
 * Holds the metric tables, the registry, gauge updates and the start-up of metrics. A collector
 * maps label values to a list of records, and a registry keeps the collectors in order of
 * registration. incGauge checks the label values, creates the records if needed, changes the first
 * record atomically and hands the result to pushMetrics. Each collector's tableLock guards the
 * shape of its table, while values and timestamps are atomics changed outside it. initMetrics sets
 * up the process-wide parts and starts the export thread last.
 */
#include "metrics/metrics.hpp"

#include "metrics/collectors.hpp"
#include "metrics/detail/pattern.hpp"
#include "metrics/export.hpp"

#include <cmath>
#include <ctime>
#include <functional>
#include <sys/syscall.h>
#include <unistd.h>

namespace metrics {

namespace {

constexpr std::string_view kNameRegexStr = "^[a-zA-Z_:][a-zA-Z0-9_:]*$";
constexpr std::string_view kLabelRegexStr = "^[a-zA-Z_][a-zA-Z0-9_]*$";

// Compiled once and never destroyed, so that any thread may test against
// them up to the end of the process.
const detail::Pattern& nameRegex() {
  static const auto* p = new detail::Pattern(kNameRegexStr);
  return *p;
}
const detail::Pattern& labelRegex() {
  static const auto* p = new detail::Pattern(kLabelRegexStr);
  return *p;
}

// The kernel's thread id, compared with creationThreadId to decide who may add label combinations.
int64_t currentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// A list in the quoted form: ["x", "y"].
std::string quotedList(const std::vector<std::string>& items) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(", ");
    out.push_back('"');
    for (const char ch : items[i]) {
      const auto c = static_cast<unsigned char>(ch);
      // Quotes and backslashes get a backslash, and control bytes become two upper-case hex
      // digits: a newline is written as \x0A. Bytes from 0x80 up pass through unchanged.
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x20 || c == 0x7f) {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

// Checks the count and turns no values into a key of empty strings.
LabelValues keyFor(const Collector& collector, const LabelValues& labelValues) {
  // With two labels, an empty list becomes {"", ""}; with no labels it stays empty, which is the
  // key newGauge uses for its unlabelled records.
  if (labelValues.empty()) return LabelValues(collector.labels.size());
  if (labelValues.size() != collector.labels.size())
    throw toolbin::ValueError("The number of label values doesn't match the number of labels.");
  return labelValues;
}

[[noreturn]] void refuseNewCombination() {
  throw AccessViolationError(
      "Adding a new combination of label values from another thread than the one in which the collector was "
      "created is not allowed.");
}

}  // namespace

Metric::Metric(std::string n, double v, int64_t ts, std::vector<std::string> l, LabelValues lv)
    : name(std::move(n)), value(v), timestamp(ts), labels(std::move(l)), labelValues(std::move(lv)) {}

// Returns a pointer into the table, or null for an unknown key. For a collector that other threads
// can reach, use it only under tableLock, since a later set on the same key replaces what it
// points to.
std::vector<MetricPtr>* MetricsTable::find(const LabelValues& key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const std::vector<MetricPtr>* MetricsTable::find(const LabelValues& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Replacing a key keeps its place in entries_; a new key goes to the end. Iteration order is
// therefore the order of first insertion.
void MetricsTable::set(const LabelValues& key, std::vector<MetricPtr> value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // The size before the append is the position the new entry is about to take: 0 for the first
  // key, 1 for the second.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(value));
}

Collector::Collector(std::string n, std::string h, std::string t, std::vector<std::string> l)
    : name(std::move(n)), help(std::move(h)), typ(std::move(t)), labels(std::move(l)),
      creationThreadId(currentThreadId()) {}

// Mixes the name and then each label name in order; help, type and label values play no part. The
// arithmetic is unsigned so that overflow wraps. std::hash may differ between library
// implementations, so the result should not be stored or sent elsewhere.
int64_t Collector::hash() const {
  uint64_t h = 0;
  auto mix = [&h](uint64_t v) {
    h += v;
    h += h << 10;
    h ^= h >> 6;
  };
  mix(std::hash<std::string_view>{}(name));
  for (const auto& l : labels) mix(std::hash<std::string_view>{}(l));
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return static_cast<int64_t>(h);
}

MetricsTable Collector::collect() const {
  std::lock_guard guard(tableLock);
  // Copies the table but shares the records, so values in the returned table can still change
  // while it is being read.
  return metrics;
}

Registry::Registry() {
  collectors_.reserve(64);
  members_.reserve(64);
}

// Returns a copy so that the caller can go through the collectors without holding the registry
// lock, which registerCollector needs.
std::vector<CollectorPtr> Registry::collectors() const {
  std::lock_guard guard(lock_);
  return collectors_;
}

RegistryPtr newRegistry() { return std::make_shared<Registry>(); }

Registry& defaultRegistry() {
  static Registry* const r = new Registry();  // lives for the whole process
  return *r;
}

void validateName(std::string_view name) {
  if (!nameRegex().matches(name))
    throw toolbin::ValueError("Invalid name: '" + std::string(name) +
                              "'. It should match the regex: " + std::string(kNameRegexStr));
}

void validateLabels(const std::vector<std::string>& labels, const std::vector<std::string>& invalidLabelNames) {
  for (const auto& label : labels) {
    if (!labelRegex().matches(label))
      throw toolbin::ValueError("Invalid label: '" + label + "'. It should match the regex: '" +
                                std::string(kLabelRegexStr) + "'.");
    // The pattern alone lets such names through: "__name" consists of allowed characters and is
    // turned down here.
    if (label.starts_with("__"))
      throw toolbin::ValueError("Invalid label: '" + label + "'. It should not start with '__'.");
    for (const auto& bad : invalidLabelNames)
      if (label == bad)
        throw toolbin::ValueError("Invalid label: '" + label + "'. It should not be one of: " +
                                  quotedList(invalidLabelNames) + ".");
  }
}

// Checks without creating anything: on the creating thread an unknown key is returned as it is,
// and on other threads it is refused. validateGaugeLabelValues is the variant that adds the
// records.
LabelValues validateLabelValues(const Collector& collector, const LabelValues& labelValues) {
  LabelValues key = keyFor(collector, labelValues);
  std::lock_guard guard(collector.tableLock);
  if (collector.metrics.find(key) == nullptr && currentThreadId() != collector.creationThreadId)
    refuseNewCombination();
  return key;
}

void registerCollector(CollectorPtr collector, Registry& registry) {
  std::lock_guard guard(registry.lock_);
  // Identity is the object's address; names are not compared. The raw pointers in members_ stay
  // valid because collectors_ holds a shared owner of each.
  if (registry.members_.count(collector.get()) != 0) throw RegistrationError("Collector already registered.");
  registry.members_.insert(collector.get());
  registry.collectors_.push_back(std::move(collector));
}

// ---- gauges ----

Gauge::Gauge(std::string n, std::string h, std::vector<std::string> l)
    : Collector(std::move(n), std::move(h), "gauge", std::move(l)) {}

// Builds the two records of one label combination: the gauge itself, starting at 0, and a
// "_created" companion holding the current time in whole seconds. The order matters, because
// incGauge updates the front one.
std::vector<MetricPtr> newGaugeMetrics(std::string_view name, const std::vector<std::string>& labels,
                                       const LabelValues& labelValues) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<MetricPtr> records;
  records.push_back(std::make_shared<Metric>(std::string(name), 0.0, 0, labels, labelValues));
  records.push_back(std::make_shared<Metric>(std::string(name) + "_created", static_cast<double>(now.tv_sec), 0,
                                             labels, labelValues));
  return records;
}

GaugePtr newGauge(std::string_view name, std::string_view help, const std::vector<std::string>& labels,
                  Registry& registry) {
  validateName(name);
  validateLabels(labels, {});
  auto gauge = std::make_shared<Gauge>(std::string(name), std::string(help), labels);
  // An unlabelled gauge gets its records now, so it shows 0 before its first change. No lock is
  // taken because no other thread can reach the gauge until it is registered.
  if (labels.empty()) gauge->metrics.set({}, newGaugeMetrics(name, {}, {}));
  registerCollector(gauge, registry);
  return gauge;
}

// Returns the full key and makes sure that records exist for it. Lookup and insertion share one
// hold of tableLock, so collect sees a combination either with both its records or not at all.
LabelValues validateGaugeLabelValues(Gauge& gauge, const LabelValues& labelValues) {
  LabelValues key = keyFor(gauge, labelValues);
  std::lock_guard guard(gauge.tableLock);
  if (gauge.metrics.find(key) == nullptr) {
    if (currentThreadId() != gauge.creationThreadId) refuseNewCombination();
    gauge.metrics.set(key, newGaugeMetrics(gauge.name, gauge.labels, key));
  }
  return key;
}

// Adds by compare and exchange: when another thread got in between, old is reloaded with the
// current value and the sum is formed again, so no addition is lost.
void atomicAdd(std::atomic<double>& dest, double amount) noexcept {
  double old = dest.load(std::memory_order_relaxed);
  // compare_exchange compares bit patterns, so a NaN value cannot loop forever.
  while (!dest.compare_exchange_weak(old, old + amount, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
}

// Drops the part below a millisecond: 2 s and 345678901 ns give 2345. Both the multiplication and
// the addition are checked, and a result outside 64 bits throws instead of wrapping.
int64_t toMilliseconds(int64_t seconds, int64_t nanoseconds) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms) || __builtin_add_overflow(ms, nanoseconds / 1000000, &ms))
    throw OverflowDefect("over- or underflow");
  return ms;
}

int64_t nowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return toMilliseconds(now.tv_sec, now.tv_nsec);
}

void incGauge(Gauge& gauge, double amount, const LabelValues& labelValues) {
  const int64_t now = nowMilliseconds();
  // This must come before the lookup below, which uses the result of find without a null check.
  const LabelValues key = validateGaugeLabelValues(gauge, labelValues);
  MetricPtr record;
  {
    std::lock_guard guard(gauge.tableLock);
    // Copying the shared pointer keeps the record alive after the lock is released, so the update
    // itself runs without tableLock.
    record = gauge.metrics.find(key)->front();
  }
  atomicAdd(record->value, amount);
  // Value and timestamp are two separate atomic writes; a reader in between can see the new value
  // with the old time.
  record->timestamp.store(now, std::memory_order_seq_cst);
  // The value is read again, so it may already include additions from other threads.
  pushMetrics(gauge.name, record->value.load(), 0.0, "g", now, 1.0);
}

// ---- start-up ----

std::mt19937_64& processRandom() {
  static auto* const rng = new std::mt19937_64();  // fixed initial state until initMetrics seeds it
  return *rng;
}

// Runs the whole setup once, however many callers there are; concurrent callers wait until it is
// done.
void initMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)nameRegex();
    (void)labelRegex();
    Registry& registry = defaultRegistry();
    (void)newProcessInfo("process_info", "CPU and memory usage", registry);
    detail::compileCollectorPatterns();
    (void)newRuntimeInfo("kolt_runtime_info", "Kolt runtime info", registry);
    ProcessConstants c;
    try {
      const std::string stat = readProcFile("/proc/stat");
      // Without a boot time line btime keeps its 0, just as when the file cannot be read.
      if (const auto b = parseBootTime(stat)) c.btime = *b;
    } catch (const IOError&) {
      // No /proc: the process collector then reports nothing.
    }
    c.ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    c.pagesize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    detail::setProcessConstants(c);
    // Seeded here, on the main thread, before anything draws from it; the
    // export thread keeps a generator of its own.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    processRandom().seed(static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec));
    // Comes last, so the worker starts only after the constants are set and the generator is
    // seeded.
    detail::startExportThread();
  });
}

}  // namespace metrics
