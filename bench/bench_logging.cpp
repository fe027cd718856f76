// Costs of log statements: one below the active level (must cost only the level
// check) and a full INFO line with four properties written to /dev/null.
#include "scrivel/scrivel.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Times two log statements with Google Benchmark and prints each result against a fixed target.
// main runs the benchmarks through Collect, which keeps nanoseconds per iteration under the
// function's name; main then looks up those same names and passes the values to goal, so renaming
// a benchmark means changing its lookup too. A missed target changes only the printed word, not
// the exit status.
SLOG_TOPIC("rlpx");

namespace {

void BM_FilteredStatement(benchmark::State& state) {
  scrivel::setLogLevel(scrivel::LogLevel::INFO);
  // Raised only by the property expression inside the statement, so a nonzero value proves that
  // arguments were evaluated despite the level.
  int64_t evaluated = 0;
  for (auto _ : state) {
    SLOG_TRACE("Dropped message", ("len", ++evaluated), ("peer", std::string("never built")));
    benchmark::ClobberMemory();
  }
  if (evaluated != 0) state.SkipWithError("a filtered statement evaluated a property");
}
BENCHMARK(BM_FilteredStatement);

// Sends stdout to /dev/null while alive.
struct StdoutToNull {
  int saved;
  StdoutToNull() {
    // Empties the buffer first, or earlier output would end up in /dev/null.
    std::fflush(stdout);
    saved = ::dup(1);
    const int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToNull() {
    // Must precede the restore, or lines still buffered would reach the real stdout.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void BM_InfoLineFourProperties(benchmark::State& state) {
  scrivel::setLogLevel(scrivel::LogLevel::INFO);
  const std::string peer = "Node[127.0.0.1:30303]";
  const std::vector<uint8_t> tag = {1, 2, 3, 4};
  StdoutToNull redirect;
  int64_t n = 0;
  for (auto _ : state) {
    SLOG_INFO("Message received", ("peer", peer), ("len", ++n), ("pow", 0.25), ("tag", tag));
  }
}
BENCHMARK(BM_InfoLineFourProperties);

class Collect : public benchmark::ConsoleReporter {
public:
  // Plain output, so that the goal lines start at the beginning of a line.
  Collect() : ConsoleReporter(OO_None) {}
  std::map<std::string, double> nsPerOp;
  // Failed runs leave no entry, which main reads as not measured. Accumulated time is in seconds
  // over all iterations: 0.002 s over 1,000,000 gives 2 ns.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        nsPerOp[r.run_name.function_name] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

void goal(const char* name, double value, const char* unit, double target) {
  if (value <= 0) {
    std::printf("goal %s: not measured (target <= %g) short\n", name, target);
    return;
  }
  std::printf("goal %s: %.2f %s (target <= %g) %s\n", name, value, unit, target, value <= target ? "ok" : "short");
}

}  // namespace

int main(int argc, char** argv) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double filtered = reporter.nsPerOp.count("BM_FilteredStatement") ? reporter.nsPerOp["BM_FilteredStatement"] : -1;
  // The fallback is -1000 so that the division to microseconds below gives -1, which goal reports
  // as not measured.
  const double line = reporter.nsPerOp.count("BM_InfoLineFourProperties") ? reporter.nsPerOp["BM_InfoLineFourProperties"] : -1000;
  goal("log_filtered_statement", filtered, "ns", 5);
  goal("log_info_line_4_props_devnull", line / 1000.0, "us", 2);
  return 0;
}
