// Speed ratios that a busy machine cannot bend: short slices of ours and of
// the baseline run in alternation, a few hundred pairs in one process, and the
// goal is the median of the pair ratios. A slow phase of the machine then
// lands on both sides of the pairs it covers and moves only those few; one
// block of ours and one of theirs would each take whatever phase they fall in.
//
// A side is a callable `void(int64_t units)` that does that many units of its
// work. Each side's slice is sized once to about `sliceSeconds`, and the order
// inside a pair alternates to cancel drift (caches, clock speed) between the
// first and the second slice.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace benchsupport {

struct PairOptions {
  int pairs = 300;
  double sliceSeconds = 1e-3;
  // Sides whose one unit outlasts a slice get fewer pairs: as many as fit in
  // this time, but never fewer than minPairs.
  double budgetSeconds = 6.0;
  int minPairs = 30;
  int warmupPairs = 5;  // run, not counted
  // Units of theirs' work that one unit of ours does (four nonces per call
  // against one digest per call: 4).
  double theirsPerOurs = 1.0;
};

struct PairRatio {
  // Ours' speed as a multiple of theirs': the median pair and the middle half
  // of the pairs (from the first to the third quartile).
  double median = 0, lo = 0, hi = 0;
  int pairs = 0;
  // Seconds per unit of each side, median over its slices.
  double oursSeconds = 0, theirsSeconds = 0;
  int64_t oursUnits = 0, theirsUnits = 0;  // per slice
};

namespace detail {

template <class Side>
double timeSlice(Side& side, int64_t units) {
  const auto t0 = std::chrono::steady_clock::now();
  side(units);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Units that take about `seconds`: doubles until a run takes a quarter of it,
// then scales; at least one.
template <class Side>
int64_t sliceUnits(Side& side, double seconds) {
  for (int64_t n = 1;; n *= 2) {
    const double t = timeSlice(side, n);
    if (t >= seconds / 4 || n >= (int64_t{1} << 40))
      return std::max<int64_t>(1, std::llround(double(n) * seconds / std::max(t, 1e-9)));
  }
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace detail

template <class Ours, class Theirs>
PairRatio pairRatio(Ours&& ours, Theirs&& theirs, PairOptions o = {}) {
  PairRatio r;
  // A run that went cold or lost the processor makes a unit look slow and a
  // slice too short, never too long: the largest of three sizings.
  for (int i = 0; i < 3; ++i) {
    r.oursUnits = std::max(r.oursUnits, detail::sliceUnits(ours, o.sliceSeconds));
    r.theirsUnits = std::max(r.theirsUnits, detail::sliceUnits(theirs, o.sliceSeconds));
  }

  const double pairSeconds =
      detail::timeSlice(ours, r.oursUnits) + detail::timeSlice(theirs, r.theirsUnits);
  int pairs = o.pairs;
  if (pairSeconds * pairs > o.budgetSeconds)
    pairs = std::max(o.minPairs, int(o.budgetSeconds / std::max(pairSeconds, 1e-9)));

  std::vector<double> ratios, oursPer, theirsPer;
  ratios.reserve(size_t(pairs));
  for (int i = -o.warmupPairs; i < pairs; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = detail::timeSlice(ours, r.oursUnits);
      b = detail::timeSlice(theirs, r.theirsUnits);
    } else {
      b = detail::timeSlice(theirs, r.theirsUnits);
      a = detail::timeSlice(ours, r.oursUnits);
    }
    if (i < 0) continue;
    const double perOurs = a / double(r.oursUnits), perTheirs = b / double(r.theirsUnits);
    oursPer.push_back(perOurs);
    theirsPer.push_back(perTheirs);
    ratios.push_back(perOurs > 0 ? o.theirsPerOurs * perTheirs / perOurs : 0);
  }
  if (ratios.empty()) return r;
  std::sort(ratios.begin(), ratios.end());
  r.pairs = pairs;
  r.median = ratios[ratios.size() / 2];
  r.lo = ratios[ratios.size() / 4];
  r.hi = ratios[(3 * ratios.size() - 1) / 4];
  r.oursSeconds = detail::median(std::move(oursPer));
  r.theirsSeconds = detail::median(std::move(theirsPer));
  return r;
}

// The time of one unit in a unit that reads well.
inline std::string perUnit(double seconds) {
  char b[32];
  if (seconds >= 1e-3)
    std::snprintf(b, sizeof b, "%.2f ms", seconds * 1e3);
  else if (seconds >= 1e-6)
    std::snprintf(b, sizeof b, "%.2f us", seconds * 1e6);
  else
    std::snprintf(b, sizeof b, "%.1f ns", seconds * 1e9);
  return b;
}

// `goal NAME: 0.97 x (middle half 0.93–1.01, 300 pairs; target >= 0.95) ok`,
// after a line with both sides' own times.
inline void printPairGoal(const char* name, const PairRatio& r, double target) {
  std::printf("pairs %s: ours %s, baseline %s per unit (%lld and %lld units a slice)\n", name,
              perUnit(r.oursSeconds).c_str(), perUnit(r.theirsSeconds).c_str(),
              static_cast<long long>(r.oursUnits), static_cast<long long>(r.theirsUnits));
  // A third digit where two would read as the target and hide the verdict.
  const int digits = std::fabs(r.median - target) < 0.005 ? 3 : 2;
  std::printf("goal %s: %.*f x (middle half %.2f\u2013%.2f, %d pairs; target >= %.2f) %s\n", name, digits, r.median,
              r.lo, r.hi, r.pairs, target, r.median >= target ? "ok" : "short");
}

// Ratio goals as benchmarks of one iteration named "goal/NAME", so that
// --benchmark_filter selects them as it selects the rest; `print` gives the
// lines of those that ran, in the order they were added.
class PairGoals {
public:
  // `measure` builds both sides and returns pairRatio(...) over them.
  template <class Measure>
  void add(const char* name, double target, Measure measure) {
    const size_t i = entries_.size();
    entries_.push_back({name, target, {}, false});
    benchmark::RegisterBenchmark(("goal/" + entries_[i].name).c_str(),
                                 [this, i, measure](benchmark::State& st) {
                                   for (auto _ : st) entries_[i].result = measure();
                                   const PairRatio& r = entries_[i].result;
                                   st.counters["x"] = r.median;
                                   st.counters["pairs"] = r.pairs;
                                   entries_[i].ran = true;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }

  void print() const {
    for (const Entry& e : entries_)
      if (e.ran) printPairGoal(e.name.c_str(), e.result, e.target);
  }

private:
  struct Entry {
    std::string name;
    double target;
    PairRatio result;
    bool ran;
  };
  std::vector<Entry> entries_;
};

}  // namespace benchsupport
