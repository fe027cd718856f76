/*
 * Turns the text of files under /proc and the allocator figures of glibc into metric tables for a
 * registry. A collect call takes one timestamp, gathers the raw figures and wraps the metrics
 * built from them in a table. The process side hands the text it has read to parsing functions,
 * which throw on malformed numbers or missing fields. Its figures depend on the shared process
 * constants, which must be set before a collection: while the boot time is zero the process table
 * holds no metrics.
 */
#include "metrics/collectors.hpp"

#include "metrics/detail/pattern.hpp"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace metrics {

namespace {

ProcessConstants gConstants;  // written by initMetrics before any other thread exists

// Built on first use and never freed, so it stays usable while other statics are destroyed at
// exit.
const detail::Pattern& whitespaceRegex() {
  static const auto* p = new detail::Pattern("\\s+");
  return *p;
}

// An empty sequence gets the upper bound "-1" as text, because size - 1 would wrap around in an
// unsigned type.
[[noreturn]] void indexError(std::size_t index, std::size_t size) {
  throw toolbin::IndexDefect("index " + std::to_string(index) + " not in 0 .. " +
                             (size == 0 ? std::string("-1") : std::to_string(size - 1)));
}

// A short line in a proc file thus ends as an exception and not as a read past the end. The
// reference points into `s`.
template <class Seq>
const auto& at(const Seq& s, std::size_t i) {
  if (i >= s.size()) indexError(i, s.size());
  return s[i];
}

// Neighbouring separators give empty parts ("a  b" at a space gives "a", "", "b"), and an empty
// text gives one empty part. The views point into `text`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Lines with their line end removed (a final line feed ends the last line).
std::vector<std::string_view> linesOf(std::string_view text) {
  auto lines = splitAt(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

MetricPtr plainMetric(const char* name, double value, int64_t timestamp) {
  return std::make_shared<Metric>(name, value, timestamp, std::vector<std::string>{}, LabelValues{});
}

MetricsTable tableWith(std::vector<MetricPtr> list) {
  MetricsTable t;
  t.set({}, std::move(list));
  return t;
}

}  // namespace

const ProcessConstants& processConstants() { return gConstants; }

void detail::setProcessConstants(const ProcessConstants& c) { gConstants = c; }

void detail::compileCollectorPatterns() { (void)whitespaceRegex(); }

// The number must fill the whole text: "12 kB" throws, as do an empty text and a value out of
// range. from_chars takes no leading plus, so one is removed first.
double parseFloatText(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    throw toolbin::ValueError("invalid float: " + std::string(text));
  return v;
}

// The command name stands in parentheses and may itself hold spaces and parentheses, so fields are
// counted from after the last ") ": "7 (a) b) S 1" gives "S", "1". Index 0 is therefore the third
// field of the line.
std::vector<std::string_view> selfStatFields(std::string_view statText) {
  if (statText.ends_with('\n')) statText.remove_suffix(1);  // the line end is no part of the last field
  const auto pos = statText.rfind(") ");
  const std::string_view tail = pos == std::string_view::npos ? statText : statText.substr(pos + 2);
  return splitAt(tail, ' ');
}

// Index i is field i + 3 of the stat line. Resident memory is given in pages and times in clock
// ticks, the start time counting from boot: 250 ticks at 100 per second with btime 1000 give
// 1002.5.
SelfStatFigures parseSelfStat(std::string_view statText, const ProcessConstants& c) {
  const auto f = selfStatFields(statText);
  SelfStatFigures r{};
  r.virtualMemoryBytes = parseFloatText(at(f, 20));
  r.residentMemoryBytes = parseFloatText(at(f, 21)) * c.pagesize;
  r.startTimeSeconds = parseFloatText(at(f, 19)) / c.ticks + c.btime;
  r.cpuSecondsTotal = (parseFloatText(at(f, 11)) + parseFloatText(at(f, 12))) / c.ticks;
  return r;
}

// Columns are padded with runs of blanks, hence the pattern: the line splits into "Max", "open",
// "files" and then the soft limit at index 3. A limit that is no number, such as "unlimited",
// throws.
std::optional<double> parseMaxOpenFiles(std::string_view limitsText) {
  for (const auto line : linesOf(limitsText)) {
    if (!line.starts_with("Max open files")) continue;
    const auto words = whitespaceRegex().split(line);
    return parseFloatText(at(words, 3));
  }
  return std::nullopt;
}

std::optional<double> parseBootTime(std::string_view procStatText) {
  std::optional<double> btime;
  for (const auto line : linesOf(procStatText)) {
    if (!line.starts_with("btime")) continue;
    const auto words = splitAt(line, ' ');
    btime = parseFloatText(at(words, 1));  // the last such line wins
  }
  return btime;
}

std::vector<MetricPtr> processMetrics(std::string_view selfStatText, std::string_view limitsText, double openFds,
                                      const ProcessConstants& c, int64_t timestamp) {
  // Without a boot time the start time would count from the epoch.
  if (c.btime == 0) return {};
  const SelfStatFigures s = parseSelfStat(selfStatText, c);
  std::vector<MetricPtr> list;
  list.push_back(plainMetric("process_virtual_memory_bytes", s.virtualMemoryBytes, timestamp));
  list.push_back(plainMetric("process_resident_memory_bytes", s.residentMemoryBytes, timestamp));
  list.push_back(plainMetric("process_start_time_seconds", s.startTimeSeconds, timestamp));
  list.push_back(plainMetric("process_cpu_seconds_total", s.cpuSecondsTotal, timestamp));
  if (const auto maxFds = parseMaxOpenFiles(limitsText)) list.push_back(plainMetric("process_max_fds", *maxFds, timestamp));
  list.push_back(plainMetric("process_open_fds", openFds, timestamp));
  return list;
}

// Reads until the end, since files under /proc commonly report a size of zero.
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOError("cannot open: " + path);
  std::string text;
  char buf[4096];
  constexpr std::size_t kLimit = 1 << 22;  // proc files are small; never grow without bound
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the text may pass the limit by up to one buffer.
    if (text.size() > kLimit) break;
  }
  ::close(fd);
  return text;
}

// A directory that cannot be opened counts as 0.
double countDirectoryEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    count += 1;
  }
  ::closedir(dir);
  return count;
}

MetricsTable ProcessInfo::collect() const {
  const ProcessConstants& c = processConstants();
  if (c.btime == 0) return tableWith({});
  const int64_t timestamp = nowMilliseconds();
  // Read and parse in this order, so that the first failure is the one reported.
  const std::string stat = readProcFile("/proc/self/stat");
  (void)parseSelfStat(stat, c);
  // A malformed stat text has thrown before this file is opened. Both parse results are dropped,
  // as processMetrics parses the texts again.
  const std::string limits = readProcFile("/proc/self/limits");
  (void)parseMaxOpenFiles(limits);
  const double openFds = countDirectoryEntries("/proc/self/fd");
  return tableWith(processMetrics(stat, limits, openFds, c, timestamp));
}

MetricsTable RuntimeInfo::collect() const {
  const int64_t timestamp = nowMilliseconds();
  // glibc keeps several arenas; mallinfo2 sums them, so these are the figures
  // of the whole process heap: bytes held from the system and bytes in use.
  const struct mallinfo2 mi = ::mallinfo2();
  std::vector<MetricPtr> list;
  // Blocks mapped on their own (hblkhd) lie outside the arenas and are wholly in use, so both
  // figures add them: arena 1000, in use 600 and mapped 500 give 1500 and 1100.
  list.push_back(plainMetric("kolt_gc_mem_bytes", static_cast<double>(mi.arena + mi.hblkhd), timestamp));
  list.push_back(plainMetric("kolt_gc_mem_occupied_bytes", static_cast<double>(mi.uordblks + mi.hblkhd), timestamp));
  return tableWith(std::move(list));
}

// The name is validated before anything is built, and registration comes before the return: an
// exception from either leaves the caller without a collector.
template <class T>
static std::shared_ptr<T> newCollector(std::string_view name, std::string_view help, Registry& registry) {
  validateName(name);
  auto c = std::make_shared<T>(std::string(name), std::string(help), std::vector<std::string>{});
  registerCollector(c, registry);
  return c;
}

std::shared_ptr<ProcessInfo> newProcessInfo(std::string_view name, std::string_view help, Registry& registry) {
  return newCollector<ProcessInfo>(name, help, registry);
}

std::shared_ptr<RuntimeInfo> newRuntimeInfo(std::string_view name, std::string_view help, Registry& registry) {
  return newCollector<RuntimeInfo>(name, help, registry);
}

}  // namespace metrics
