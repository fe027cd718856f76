/*
 * Checks gauges through the public metrics functions: creation, changes, labels, access from other
 * threads and overflow. The gauge tests each build their own registry, so no entry carries over
 * between them. Changes go in through incGauge and decGauge and come back through collect, whose
 * table maps label values to two records, the value and then its creation time. The conversion to
 * milliseconds is tested apart, without a gauge.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <thread>

namespace {

using metrics::LabelValues;

// Plain numbers copied out of one entry, so a reading stays as it was while later changes move the
// shared records.
struct Entry {
  double value;
  int64_t timestamp;
  double created;
};

Entry entryOf(const metrics::Gauge& g, const LabelValues& key) {
  const auto table = g.collect();
  const auto* list = table.find(key);
  // The -1 fields make a missing entry fail the caller's comparison instead of dereferencing null.
  if (list == nullptr || list->size() != 2) return {-1, -1, -1};
  return {(*list)[0]->value.load(), (*list)[0]->timestamp.load(), (*list)[1]->value.load()};
}

TEST(Gauge, NewGaugeWithoutLabelsHasItsEntry) {
  auto reg = metrics::newRegistry();
  // The two clock readings bracket the creation, so the test needs no exact moment.
  const auto before = metrics::nowMilliseconds() / 1000;
  auto g = metrics::newGauge("connected_peers", "number of peers in the pool", {}, *reg);
  const auto after = metrics::nowMilliseconds() / 1000;
  EXPECT_EQ(g->typ, "gauge");
  EXPECT_EQ(g->sampleRate, 0.0);
  const auto table = g->collect();
  ASSERT_EQ(table.size(), 1u);
  const auto& [key, list] = *table.begin();
  EXPECT_TRUE(key.empty());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "connected_peers");
  EXPECT_EQ(list[0]->value.load(), 0.0);
  // Zero means not changed yet; the first incGauge sets a real time.
  EXPECT_EQ(list[0]->timestamp.load(), 0);
  EXPECT_EQ(list[1]->name, "connected_peers_created");
  EXPECT_GE(list[1]->value.load(), static_cast<double>(before));
  EXPECT_LE(list[1]->value.load(), static_cast<double>(after));
  EXPECT_EQ(list[1]->timestamp.load(), 0);
}

TEST(Gauge, ChangesTable) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("g", "h", {}, *reg);
  metrics::incGauge(*g, 1);
  const int64_t first = entryOf(*g, {}).timestamp;
  EXPECT_GT(first, 0);
  metrics::decGauge(*g, 1);
  EXPECT_EQ(entryOf(*g, {}).value, 0.0);
  // Not strictly greater, because both changes may fall in the same millisecond.
  EXPECT_GE(entryOf(*g, {}).timestamp, first);
  metrics::incGauge(*g, 0.5);
  metrics::incGauge(*g, 0.5);
  EXPECT_EQ(entryOf(*g, {}).value, 1.0);
  // Subtracting a negative amount adds: 1 - (-5) = 6.
  metrics::decGauge(*g, -5);
  EXPECT_EQ(entryOf(*g, {}).value, 6.0);
  // The int64_t minimum has no positive counterpart, and the uint64_t maximum exceeds int64_t.
  // Both must throw before the value moves, so 6.0 still stands afterwards.
  EXPECT_THROW(metrics::decGauge(*g, std::numeric_limits<int64_t>::min()), metrics::OverflowDefect);
  EXPECT_THROW(metrics::incGauge(*g, std::numeric_limits<uint64_t>::max()), metrics::OverflowDefect);
  EXPECT_EQ(entryOf(*g, {}).value, 6.0);
}

TEST(Gauge, LabelledEntries) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("lg", "h", {"a", "b"}, *reg);
  // With labels there is no entry until the first change, unlike a gauge without labels.
  EXPECT_EQ(g->collect().size(), 0u);
  metrics::incGauge(*g, 2, {"x", "y"});
  const auto table = g->collect();
  const auto* list = table.find({"x", "y"});
  ASSERT_NE(list, nullptr);
  for (const auto& m : *list) {
    EXPECT_EQ(m->labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m->labelValues, (LabelValues{"x", "y"}));
  }
  EXPECT_EQ(entryOf(*g, {"x", "y"}).value, 2.0);
  // Left-out label values become one empty string per label, which is an entry separate from x, y.
  metrics::incGauge(*g, 1);
  EXPECT_EQ(entryOf(*g, {"", ""}).value, 1.0);
  EXPECT_THROW(metrics::incGauge(*g, 1, {"only"}), toolbin::ValueError);
  EXPECT_EQ(g->collect().size(), 2u);
}

TEST(Gauge, OtherThreadsChangeOnlyExistingEntries) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("tg", "h", {"a"}, *reg);
  metrics::incGauge(*g, 1, {"known"});
  bool refused = false, changed = false;
  // Joining before the flags are read is what lets them be plain bools.
  std::thread([&] {
    metrics::incGauge(*g, 1, {"known"});
    changed = true;
    try {
      metrics::incGauge(*g, 1, {"new"});
    } catch (const toolbin::CatchableError&) {
      // must not be recoverable
    } catch (const metrics::AccessViolationError& e) {
      // Reached only if the error is not a CatchableError, since that handler comes first.
      refused = std::string(e.what()).starts_with("Adding a new combination of label values from another thread");
    }
  }).join();
  EXPECT_TRUE(changed);
  EXPECT_TRUE(refused);
  EXPECT_EQ(entryOf(*g, {"known"}).value, 2.0);
  EXPECT_EQ(g->collect().size(), 1u);
}

TEST(Gauge, TwoThreadsAddingToOneEntry) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("race", "h", {}, *reg);
  auto work = [&] {
    for (int i = 0; i < 1000; ++i) metrics::incGauge(*g, 1);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // A lost update would leave less than 2 * 1000.
  EXPECT_EQ(entryOf(*g, {}).value, 2000.0);
}

TEST(Gauge, BaseCollectSharesRecords) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("shared", "h", {}, *reg);
  const auto early = g->collect();
  metrics::incGauge(*g, 7);
  // The table was taken before the increment, yet shows 7 because it refers to the gauge's own
  // records.
  EXPECT_EQ(early.find({})->front()->value.load(), 7.0);
}

TEST(ToMilliseconds, Table) {
  EXPECT_EQ(metrics::toMilliseconds(1, 999999999), 1999);
  // Nanoseconds are cut down to whole milliseconds, not rounded.
  EXPECT_EQ(metrics::toMilliseconds(0, 999999), 0);
  EXPECT_EQ(metrics::toMilliseconds(1797758130, 123456789), 1797758130123);
  EXPECT_THROW(metrics::toMilliseconds(std::numeric_limits<int64_t>::max() / 1000 + 1, 0), metrics::OverflowDefect);
  // Here the product still fits, and adding the 999 milliseconds is what overflows.
  EXPECT_THROW(metrics::toMilliseconds(std::numeric_limits<int64_t>::max() / 1000, 999999999),
               metrics::OverflowDefect);
  EXPECT_THROW(metrics::toMilliseconds(std::numeric_limits<int64_t>::min(), 0), metrics::OverflowDefect);
}

}  // namespace
