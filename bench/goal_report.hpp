// A console reporter that also keeps each benchmark's real time per
// iteration by function name, for the goal lines a binary prints at its end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

class Collect : public benchmark::ConsoleReporter {
public:
  // Plain output, so that the goal lines start at the beginning of a line.
  Collect() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        nsPerOp_[r.run_name.function_name] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration; -1 when the benchmark did not run or failed.
  double ns(const std::string& function) const {
    const auto it = nsPerOp_.find(function);
    return it == nsPerOp_.end() ? -1 : it->second;
  }

private:
  std::map<std::string, double> nsPerOp_;
};

// Keeps each run's real time per iteration in seconds, by benchmark name
// without its arguments.
class SecondsReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] =
            r.real_accumulated_time / double(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run.
  double of(const std::string& name) const {
    const auto it = seconds.find(name);
    return it == seconds.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds;
};

// One summary line per goal: `goal NAME: VALUE UNIT (target OP TARGET) ok|short`.
inline void goal(const char* name, double value, const char* unit, const char* op, double target) {
  const bool ok = std::string(op) == ">=" ? value >= target : value <= target;
  std::printf("goal %s: %.3f %s (target %s %g) %s\n", name, value, unit, op, target, ok ? "ok" : "short");
}

}  // namespace benchsupport
