// Speed of the message model: nonce mining against the one-shot Keccak-256
// rate, and the ingest path of a received envelope (validate, build the
// message, queue, notify four filters).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ciphra/hash.hpp"
#include "pair_ratio.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"
#include "scrivel/scrivel.hpp"

namespace wt = eth::p2p::whisper_types;
using toolbin::Bytes;
using toolbin::ByteView;

namespace {

// One-shot Keccak-256 digests of 64 bytes, one per unit.
class OneShot64 {
public:
  void operator()(int64_t units) {
    for (int64_t k = 0; k < units; ++k) {
      input_[0] = static_cast<uint8_t>(i_++);
      benchmark::DoNotOptimize(ciphra::keccak256::digest(ByteView(input_)));
    }
  }

private:
  Bytes input_ = Bytes(64, 0x5A);
  uint64_t i_ = 0;
};

void BM_Keccak256OneShot64(benchmark::State& state) {
  OneShot64 w;
  for (auto _ : state) w(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Keccak256OneShot64);

wt::Envelope miningEnvelope() {
  wt::Envelope env;
  env.expiry = 2000000000;
  env.ttl = 50;
  env.topic = {1, 2, 3, 4};
  env.data = Bytes(256, 0x33);
  return env;
}

// Nonces tried per second: each nonce reads the clock once, so the clock
// readings count the nonces.
void BM_MiningNonces(benchmark::State& state) {
  const wt::Envelope env = miningEnvelope();
  int64_t reads = 0;
  const wt::EpochClock clock = [&reads] {
    ++reads;
    return wt::epochTime();
  };
  for (auto _ : state) {
    // An unreachable bit target: mining runs to its deadline.
    benchmark::DoNotOptimize(wt::minePow(env, 0.05, 257, clock));
    --reads;  // the deadline reading
  }
  state.SetItemsProcessed(reads);
}
BENCHMARK(BM_MiningNonces)->Iterations(10)->UseRealTime();

// ---- the ratio goal: alternating slices of mining and of one-shot digests ----

// Mining of `units` nonces: the clock still reads the real time at every
// nonce, as mining pays for, but its answers come from a count, so the search
// ends after exactly that many nonces (its deadline is the reading after them).
class MiningSlice {
public:
  MiningSlice() : env_(miningEnvelope()) {}
  MiningSlice(const MiningSlice&) = delete;
  MiningSlice& operator=(const MiningSlice&) = delete;
  void operator()(int64_t units) {
    left_ = units + 1;  // and the reading that sets the deadline
    benchmark::DoNotOptimize(wt::minePow(env_, 1.0, 257, clock_));
  }

private:
  wt::Envelope env_;
  int64_t left_ = 0;
  const wt::EpochClock clock_ = [this] {
    benchmark::DoNotOptimize(wt::epochTime());
    return left_-- > 0 ? 0.0 : 1e9;
  };
};

wt::SymKey keyOf(uint8_t seed) {
  wt::SymKey k;
  k.data.fill(seed);
  return k;
}

// 256 bytes of envelope data: a symmetric payload padded to 228 plain bytes.
wt::Envelope ingestEnvelope() {
  wt::Payload p;
  p.symKey = keyOf(1);
  p.payload = Bytes(100, 0x42);
  p.padding = Bytes(228 - 102, 0);
  wt::Envelope env;
  env.expiry = 2000000000;
  env.ttl = 50;
  env.topic = {1, 2, 3, 4};
  env.data = *wt::encode(p);
  return env;
}

// Validate, build the message, queue, notify. Every message gets a new nonce
// and is offered to the filters whatever the queue decided, the worst case.
void ingest(benchmark::State& state, bool oneMatches) {
  const wt::Envelope base = ingestEnvelope();
  wt::Queue queue = wt::initQueue(256);
  wt::Filters filters;
  std::vector<std::string> ids;
  for (uint8_t k = 0; k < 4; ++k) {
    wt::Filter f;
    f.symKey = keyOf(oneMatches && k == 0 ? 1 : static_cast<uint8_t>(10 + k));
    f.topics = {{1, 2, 3, 4}};
    ids.push_back(wt::subscribeFilter(filters, f));
  }
  const double now = 1999999990.0;  // within the envelopes' lifetime
  const wt::EpochClock clock = [now] { return now; };
  uint64_t nonce = 0;
  int64_t stored = 0;
  for (auto _ : state) {
    wt::Envelope env = base;
    env.nonce = nonce++;
    if (!wt::valid(env, now)) state.SkipWithError("invalid envelope");
    const wt::Message msg = wt::initMessage(env, true);
    stored += wt::add(queue, msg, clock);
    wt::notify(filters, msg);
    if ((nonce & 63) == 0) {
      for (const auto& id : ids) benchmark::DoNotOptimize(wt::getFilterMessages(filters, id));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(stored) / static_cast<double>(state.iterations());
}

void BM_IngestNoKeyMatches(benchmark::State& state) { ingest(state, false); }
void BM_IngestOneSymmetricMatch(benchmark::State& state) { ingest(state, true); }
BENCHMARK(BM_IngestNoKeyMatches);
BENCHMARK(BM_IngestOneSymmetricMatch);

// Remembers each benchmark's items per second for the goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void goal(const char* name, double value, const char* unit, double target, int digits) {
  std::printf("goal %s: %.*f %s (target >= %.*f) %s\n", name, digits, value, unit, digits, target,
              value >= target ? "ok" : "short");
}

}  // namespace

int main(int argc, char** argv) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  scrivel::setLogLevel(scrivel::LogLevel::WARN);  // decode failures log at DEBUG
  benchmark::Initialize(&argc, argv);
  // Nonces per second against digests per second, from alternating pairs.
  benchsupport::PairGoals pairGoals;
  pairGoals.add("mining_vs_keccak256_64", 2.0,
                [] { return benchsupport::pairRatio(MiningSlice(), OneShot64()); });
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");  // the console reporter leaves a colour reset at the start of the next line

  auto find = [&](const std::string& prefix) {
    for (const auto& [name, r] : reporter.rate)
      if (name.rfind(prefix, 0) == 0) return r;
    return 0.0;
  };
  pairGoals.print();
  goal("ingest_no_key_match", find("BM_IngestNoKeyMatches"), "msg/s", 200000, 0);
  goal("ingest_one_symmetric_match", find("BM_IngestOneSymmetricMatch"), "msg/s", 50000, 0);
  return 0;
}
