// The process collector (figures from /proc) and the runtime collector (heap
// figures from the allocator). The parsers are pure functions of text.
#pragma once

#include "metrics/metrics.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class ProcessInfo : public Gauge {
public:
  using Gauge::Gauge;
  MetricsTable collect() const override;
};

class RuntimeInfo : public Gauge {
public:
  using Gauge::Gauge;
  MetricsTable collect() const override;
};

std::shared_ptr<ProcessInfo> newProcessInfo(std::string_view name, std::string_view help, Registry& registry);
std::shared_ptr<RuntimeInfo> newRuntimeInfo(std::string_view name, std::string_view help, Registry& registry);

// The process-wide values the process collector needs, set by initMetrics.
struct ProcessConstants {
  double btime = 0;  // boot time, seconds since 1970; 0: /proc not available
  double ticks = 0;  // clock ticks per second
  double pagesize = 0;
};
const ProcessConstants& processConstants();

// ---- parsers (pure) ----

// A decimal floating-point number taking the whole text; ValueError
// "invalid float: TEXT" otherwise.
double parseFloatText(std::string_view text);

// The fields of /proc/self/stat after the command name: the text after the last
// ") ", split at single spaces (element 0 is the state field).
std::vector<std::string_view> selfStatFields(std::string_view statText);

struct SelfStatFigures {
  double virtualMemoryBytes;
  double residentMemoryBytes;
  double startTimeSeconds;
  double cpuSecondsTotal;
};
// IndexDefect when fewer than 22 fields follow the command name.
SelfStatFigures parseSelfStat(std::string_view statText, const ProcessConstants& c);

// The soft limit of the first "Max open files" line, or nothing when no line
// begins so; IndexDefect when that line has fewer than 4 words.
std::optional<double> parseMaxOpenFiles(std::string_view limitsText);

// The boot time of the last line beginning "btime", or nothing.
std::optional<double> parseBootTime(std::string_view procStatText);

// The metrics of one process collect from the given texts (in table order).
std::vector<MetricPtr> processMetrics(std::string_view selfStatText, std::string_view limitsText, double openFds,
                                      const ProcessConstants& c, int64_t timestamp);

// The whole file as text; IOError "cannot open: PATH" when it cannot be read.
std::string readProcFile(const std::string& path);

// The entries of a directory other than "." and ".."; 0 when it cannot be opened.
double countDirectoryEntries(const char* path);

namespace detail {
void setProcessConstants(const ProcessConstants& c);
// Compiles the white-space pattern of the limits parser (start-up).
void compileCollectorPatterns();
}

}  // namespace metrics
