/*
 * Checks the process and runtime collectors on two levels. The parsers get fixed texts in the
 * format of the /proc files together with fixed constants, so each figure can be worked out by
 * hand; the collectors then read the running process, where only names, counts and lower bounds
 * can be tested. The test that replaces the process-wide constants runs in a forked child, so the
 * other tests do not see the change.
 */
#include "metrics/collectors.hpp"

#include "metrics/child_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using metrics::ProcessConstants;

// A /proc/self/stat line whose command name holds ") " itself.
std::string statLine(int fieldsAfterName = 50) {
  std::vector<std::string> f(static_cast<std::size_t>(fieldsAfterName), "0");
  f[0] = "S";
  // Leaves out fields beyond the requested length, which lets the same calls build the shortened
  // lines.
  auto set = [&](std::size_t i, const char* v) {
    if (i < f.size()) f[i] = v;
  };
  set(11, "300");        // utime
  set(12, "100");        // stime
  set(19, "5000");       // starttime
  set(20, "123456789");  // vsize
  set(21, "1000");       // rss pages
  // The name is "a) b) S 9 9". Ending it at the first ") " would take "b)" for the state and shift
  // the later fields, so the parser has to look for the last one.
  std::string line = "4242 (a) b) S 9 9) ";
  for (std::size_t i = 0; i < f.size(); ++i) line += (i ? " " : "") + f[i];
  return line + "\n";
}

// The soft limit, 1024, is the one reported, not the hard limit beside it.
const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max open files            7                    7                    files     \n";

const ProcessConstants kConstants{1700000000.0, 100.0, 4096.0};

// Keeps the order of the list, so one comparison checks names, values and order together.
std::vector<std::pair<std::string, double>> namesAndValues(const std::vector<metrics::MetricPtr>& list) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : list) out.emplace_back(m->name, m->value.load());
  return out;
}

TEST(ProcessParsers, FiguresFromFixtureText) {
  const auto list = metrics::processMetrics(statLine(), kLimits, 12, kConstants, 99);
  // Resident memory is 1000 pages * 4096 = 4096000. The start time is 1700000000 + 5000 / 100 =
  // 1700000050. CPU time is (300 + 100) / 100 = 4 seconds.
  const std::vector<std::pair<std::string, double>> expected = {
      {"process_virtual_memory_bytes", 123456789.0},
      {"process_resident_memory_bytes", 4096000.0},
      {"process_start_time_seconds", 1700000050.0},
      {"process_cpu_seconds_total", 4.0},
      {"process_max_fds", 1024.0},  // from the first of two lines
      {"process_open_fds", 12.0},
  };
  EXPECT_EQ(namesAndValues(list), expected);
  for (const auto& m : list) {
    EXPECT_EQ(m->timestamp.load(), 99);
    EXPECT_TRUE(m->labels.empty());
    EXPECT_TRUE(m->labelValues.empty());
  }
}

TEST(ProcessParsers, MissingLimitsLineAndNoProc) {
  // Without a line for open files, process_max_fds is left out instead of being reported as 0.
  // Five figures remain, and process_open_fds follows directly after the CPU time.
  auto list = metrics::processMetrics(statLine(), "Limit x\n", 3, kConstants, 1);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back()->name, "process_open_fds");
  EXPECT_EQ(list[3]->name, "process_cpu_seconds_total");
  ProcessConstants noProc = kConstants;
  // A boot time of 0 stands for a system without /proc: the result is empty and the garbage texts
  // raise no error.
  noProc.btime = 0;
  EXPECT_TRUE(metrics::processMetrics("garbage", "garbage", 3, noProc, 1).empty());
}

TEST(ProcessParsers, DefinedErrorsForBadText) {
  // Too few fields: a defined index error, never a read past the end.
  EXPECT_THROW(metrics::parseSelfStat(statLine(21), kConstants), toolbin::IndexDefect);
  // The highest index needed is 21, the resident pages. 22 fields just reach it; 21 end at index
  // 20.
  EXPECT_NO_THROW(metrics::parseSelfStat(statLine(22), kConstants));
  EXPECT_THROW(metrics::parseSelfStat("", kConstants), toolbin::IndexDefect);
  EXPECT_THROW(metrics::parseMaxOpenFiles("Max open files\n"), toolbin::IndexDefect);
  try {
    metrics::parseMaxOpenFiles("Max open files  lots  5  files\n");
    FAIL();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid float: lots");
  }
  std::string bad = statLine();
  // Swaps one digit for a letter and keeps both spaces, so only the virtual size is bad and the
  // other fields still line up.
  bad.replace(bad.find(" 123456789 "), 11, " 12x456789 ");
  EXPECT_THROW(metrics::parseSelfStat(bad, kConstants), toolbin::ValueError);
}

TEST(ProcessParsers, FloatTextAndBootTime) {
  EXPECT_EQ(metrics::parseFloatText("12"), 12.0);
  EXPECT_EQ(metrics::parseFloatText("+1.5"), 1.5);
  EXPECT_EQ(metrics::parseFloatText("-2e3"), -2000.0);
  // The whole text must be a number: spaces on either side are refused, and "0x" is not read as a
  // 0 with something left over.
  for (const char* bad : {"", "1 ", " 1", "0x", "1.2.3", "+"}) EXPECT_THROW(metrics::parseFloatText(bad), toolbin::ValueError) << bad;
  EXPECT_EQ(metrics::parseBootTime("cpu 1 2\nbtime 100\nx 1\nbtime 200\n"), 200.0);  // the last one
  // A missing line gives an empty optional, while a line with no figure or a bad one throws.
  EXPECT_EQ(metrics::parseBootTime("cpu 1 2\n"), std::nullopt);
  EXPECT_THROW(metrics::parseBootTime("btime\n"), toolbin::IndexDefect);
  EXPECT_THROW(metrics::parseBootTime("btime  100\n"), toolbin::ValueError);  // single-space split: empty word
}

TEST(ProcessCollector, CollectsThisProcess) {
  // Each failed check returns its own number, so the exit code tells which one it was.
  const auto end = metrics_test::runInChild([] {
    metrics::detail::setProcessConstants(kConstants);
    auto reg = metrics::newRegistry();
    auto p = metrics::newProcessInfo("process_info", "CPU and memory usage", *reg);
    const auto a = p->collect();
    const auto b = p->collect();
    // The table is keyed by label values; a collector without labels has a single entry under the
    // empty key.
    if (a.size() != 1 || a.find({}) == nullptr) return 10;
    const auto& list = *a.find({});
    if (list.size() != 6 || list[5]->name != "process_open_fds" || list[5]->value.load() < 3) return 11;
    // The figures of one collection share a single timestamp.
    for (const auto& m : list)
      if (m->timestamp.load() != list[0]->timestamp.load()) return 12;
    if (a.find({})->front() == b.find({})->front()) return 13;  // independent tables
    metrics::detail::setProcessConstants(ProcessConstants{});  // btime 0: nothing read
    const auto none = p->collect();
    // The entry for the empty key stays; only its list is empty.
    if (none.size() != 1 || !none.find({})->empty()) return 14;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(RuntimeCollector, TwoHeapFigures) {
  auto reg = metrics::newRegistry();
  auto r = metrics::newRuntimeInfo("kolt_runtime_info", "Kolt runtime info", *reg);
  const auto table = r->collect();
  ASSERT_EQ(table.size(), 1u);
  const auto& list = *table.find({});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "kolt_gc_mem_bytes");
  EXPECT_EQ(list[1]->name, "kolt_gc_mem_occupied_bytes");
  EXPECT_EQ(list[0]->timestamp.load(), list[1]->timestamp.load());
  EXPECT_GE(list[0]->value.load(), 0.0);
  // A refused name must leave no trace: the registry still holds just the first collector.
  EXPECT_THROW(metrics::newRuntimeInfo("bad name", "h", *reg), toolbin::ValueError);
  EXPECT_EQ(reg->collectors().size(), 1u);
}

TEST(Directory, CountsEntriesOrZero) {
  // A directory that cannot be opened counts as 0, whereas reading a missing file throws.
  EXPECT_EQ(metrics::countDirectoryEntries("/nonexistent-dir-for-test"), 0.0);
  EXPECT_GE(metrics::countDirectoryEntries("/proc/self/fd"), 3.0);
  EXPECT_THROW(metrics::readProcFile("/nonexistent-file-for-test"), metrics::IOError);
}

}  // namespace
