// A console reporter for benchmarks that run in short repetitions and are
// compared by their fastest: on a shared machine the minimum is the
// measurement least disturbed by other work. Keeps the fastest CPU time per
// iteration of each benchmark, keyed "function/argument", and prints goal
// lines of the form "goal NAME: RATIO x (target >= T) ok|short".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

inline double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Registers fn with five short repetitions and their minimum.
#define FASTEST_BENCH(fn) BENCHMARK(fn)->Repetitions(5)->MinTime(0.1)->ComputeStatistics("min", benchsupport::minOf)

class Fastest : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (!single && !fastest) continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      times_[key] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The goal line for ours against theirs: how many times theirs' time per
  // iteration ours is, with `itemsPerRun` scaling an iteration of ours that
  // does that many units of theirs' work. Nothing when one was filtered out.
  void goal(const char* name, const std::string& ours, const std::string& theirs, double target,
            double itemsPerRun = 1.0) const {
    const auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || a->second <= 0) return;
    const double ratio = itemsPerRun * b->second / a->second;
    std::printf("goal %s: %.2f x (target >= %.2f) %s\n", name, ratio, target, ratio >= target ? "ok" : "short");
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace benchsupport
