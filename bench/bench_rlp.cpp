// RLP and 256-bit integer speed: the relay packet shape (256 envelopes with
// 1 KiB payloads) encoded and decoded, a 10 MiB blob decoded in place, and
// 256-bit divmod and text. memcpy of the same bytes is the baseline.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "bigword/bigword.hpp"
#include "eth/rlp.hpp"

namespace {

// Heap bytes in use (small blocks and mmapped ones), to show that the
// in-place decode allocates nothing.
std::size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  // A copy of the 10 MiB blob could be served by mmap, which uordblks leaves out, so hblkhd is
  // added to make it show.
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

namespace {

using toolbin::Bytes;

struct Envelope {
  uint32_t expiry = 0;
  uint32_t ttl = 0;
  toolbin::ByteArray<4> topic{};
  Bytes data;
  uint64_t nonce = 0;
  // The codec calls below are given no other description of the struct, so a new member needs an
  // entry here to become part of the packet.
  static constexpr auto fields =
      std::tuple{&Envelope::expiry, &Envelope::ttl, &Envelope::topic, &Envelope::data, &Envelope::nonce};
};

// The fixed seed gives the encode, decode and memcpy benchmarks the same packet in every run,
// which keeps their rates comparable.
std::vector<Envelope> relayPacket() {
  std::mt19937 rng(1);
  std::vector<Envelope> envs(256);
  for (auto& e : envs) {
    e.expiry = 1766300000 + rng() % 1000;
    e.ttl = 50;
    e.topic = {1, 2, 3, 4};
    e.data.resize(1024);
    for (auto& b : e.data) b = static_cast<uint8_t>(rng());
    e.nonce = (static_cast<uint64_t>(rng()) << 32) | rng();
  }
  return envs;
}

// state.range(0): 1 when the writer reserves the packet's size first (a
// sender knows each queued envelope's encoded size), 0 for a plain writer.
void BM_EncodeRelayPacket(benchmark::State& state) {
  const auto envs = relayPacket();
  // The sum of the envelopes leaves out the outer list's header. At about 1050 encoded bytes each,
  // 256 envelopes need a 4-byte header (a prefix and three length bytes), which the starting 16
  // covers.
  std::size_t hint = 16;
  for (const auto& e : envs) hint += eth::rlp::encode(e).size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new writer for each pass keeps buffer growth, or the single reservation, inside the timed
    // work.
    eth::rlp::RlpWriter w;
    if (state.range(0) != 0) w.reserve(hint);
    w.append(envs);
    Bytes out = w.takeOutput();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRelayPacket)->Arg(0)->Arg(1);

void BM_DecodeRelayPacket(benchmark::State& state) {
  const toolbin::Range input = toolbin::toImmutableRange(eth::rlp::encode(relayPacket()));
  for (auto _ : state) {
    // Each pass also pays for building and freeing the vector and the payloads its envelopes own.
    auto envs = eth::rlp::decode<std::vector<Envelope>>(input);
    benchmark::DoNotOptimize(envs.data());
  }
  state.SetBytesProcessed(state.iterations() * input.len());
}
BENCHMARK(BM_DecodeRelayPacket);

void BM_MemcpyRelayPacketBaseline(benchmark::State& state) {
  const Bytes input = eth::rlp::encode(relayPacket());
  // Allocated ahead of the loop, so that only the copy is timed.
  Bytes out(input.size());
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_MemcpyRelayPacketBaseline);

// Carries the heap figure to main, since the reporter keeps only rates and times.
std::size_t gBlobExtraBytes = 0;

void BM_DecodeBlob10MiB(benchmark::State& state) {
  eth::rlp::RlpWriter w;
  w.appendBlob(Bytes(10 * 1024 * 1024, 0x5A));
  const toolbin::Range input = toolbin::toImmutableRange(w.takeOutput());
  std::size_t extra = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    toolbin::Range payload = eth::rlp::decode<toolbin::Range>(input);
    const std::size_t after = heapInUse();
    // The payload is still alive at the second reading, so a copy held by it would count. The test
    // keeps the unsigned difference from wrapping when the heap shrank, and the maximum keeps the
    // worst pass.
    extra = std::max(extra, after > before ? after - before : 0);
    benchmark::DoNotOptimize(payload.baseAddr());
  }
  gBlobExtraBytes = extra;
  state.counters["extra_heap_bytes"] = static_cast<double>(extra);
  state.SetBytesProcessed(state.iterations() * input.len());
}
BENCHMARK(BM_DecodeBlob10MiB);

std::vector<bigword::UInt256> randomWide(int bits) {
  std::mt19937_64 rng(3);
  std::vector<bigword::UInt256> v(64);
  for (auto& x : v) {
    x.data.lo.lo = rng();
    x.data.lo.hi = rng();
    x.data.hi.lo = rng();
    x.data.hi.hi = rng();
    // Leaves at most `bits` significant bits: 64 shifts by 192, 256 by nothing. Because the seed
    // is fixed, a narrower set holds the top bits of the same 64 numbers.
    x = x >> (256 - bits);
  }
  return v;
}

void BM_DivmodBy10(benchmark::State& state) {
  const auto xs = randomWide(256);
  const auto ten = bigword::u256(10);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the 64 values and relies on that count being a power of two.
    auto qr = bigword::divmod(xs[i++ & 63], ten);
    benchmark::DoNotOptimize(qr);
  }
}
BENCHMARK(BM_DivmodBy10);

void BM_DivmodWideByWide(benchmark::State& state) {
  const auto xs = randomWide(256);
  const auto ys = randomWide(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // The step of 7 is odd, so it reaches all 64 divisors, and it mostly avoids dividing a number
    // by its own top bits: i = 1 pairs xs[1] with ys[7]. Setting the lowest bit rules out a zero
    // divisor.
    auto qr = bigword::divmod(xs[i & 63], ys[(i * 7) & 63] | bigword::one<256>());
    ++i;
    benchmark::DoNotOptimize(qr);
  }
}
// Divisor widths in bits: 64 fits one 64-bit word, 130 reaches into the third and 200 into the
// fourth.
BENCHMARK(BM_DivmodWideByWide)->Arg(64)->Arg(130)->Arg(200);

void BM_ToStringDecimal(benchmark::State& state) {
  const auto xs = randomWide(256);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = bigword::toString(xs[i++ & 63]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_ToStringDecimal);

void BM_ToHex(benchmark::State& state) {
  const auto xs = randomWide(256);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = bigword::toHex(xs[i++ & 63]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_ToHex);

// Keeps each benchmark's rate and time per iteration for the goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Skips aggregates such as means over repetitions; with repetitions, the last one's figures
      // stay in the maps.
      if (r.run_type != Run::RT_Iteration) continue;
      // Present only for benchmarks that call SetBytesProcessed.
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) mbPerSecond[r.benchmark_name()] = it->second.value / 1e6;
      // The time comes in the benchmark's own unit, which is nanoseconds by default; a Unit() call
      // on a registration above would change what this map holds.
      nsPerCall[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> mbPerSecond;
  std::map<std::string, double> nsPerCall;
};

void goal(const char* name, double value, const char* unit, const char* op, double target) {
  // The first character of `op` picks the direction: with ">=" and 500, a value of 480 is short;
  // with "<=" and 1024, 0 is ok.
  const bool ok = op[0] == '>' ? value >= target : value <= target;
  std::printf("goal %s: %.1f %s (target %s %g) %s\n", name, value, unit, op, target, ok ? "ok" : "short");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");  // ends the console reporter's last colour reset
  // The keys are full benchmark names, with the argument after a slash. A benchmark left out by a
  // command-line filter reads as 0 here, because operator[] inserts a zero.
  goal("rlp_decode_relay_packet", reporter.mbPerSecond["BM_DecodeRelayPacket"], "MB/s", ">=", 1000);
  goal("rlp_encode_relay_packet", reporter.mbPerSecond["BM_EncodeRelayPacket/0"], "MB/s", ">=", 500);
  goal("rlp_decode_10mib_blob_extra_heap", static_cast<double>(gBlobExtraBytes), "B", "<=", 1024);
  std::printf("info rlp_encode_relay_packet_reserved: %.1f MB/s\n", reporter.mbPerSecond["BM_EncodeRelayPacket/1"]);
  std::printf("info divmod_by_10: %.1f ns, to_string_decimal: %.1f ns, to_hex: %.1f ns per call\n",
              reporter.nsPerCall["BM_DivmodBy10"], reporter.nsPerCall["BM_ToStringDecimal"],
              reporter.nsPerCall["BM_ToHex"]);
  return 0;
}
