// Arbitrary bytes through the RLP reader and the record mapping. Only
// RlpError may escape a decode; no crash, no assertion, and no single heap
// block much larger than the input.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../tests/support/rlp_records.hpp"
#include "eth/rlp.hpp"

namespace {

using toolbin::ByteArray;
using toolbin::Bytes;
using eth::rlp::Rlp;

std::atomic<std::size_t> gLargestBlock{0};

void onMalloc(const volatile void*, std::size_t size) {
  std::size_t cur = gLargestBlock.load(std::memory_order_relaxed);
  while (size > cur && !gLargestBlock.compare_exchange_weak(cur, size)) {
  }
}
void onFree(const volatile void*) {}

using namespace rlp_records;

// Runs one decode; RlpError is the expected refusal of bad input.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const eth::rlp::RlpError&) {
  }
}

// A decoded value must survive its own encoding unchanged.
template <class T>
void roundTrip(const toolbin::Range& input) {
  guarded([&] {
    const T v = eth::rlp::decode<T>(input);
    const T again = eth::rlp::decode<T>(toolbin::toImmutableRange(eth::rlp::encode(v)));
    if (!(again == v)) __builtin_trap();
  });
}

// Walks the items with the cursor operations. listElem walks the range, not
// the list, so items that overrun their list are reached from several
// parents; a visit budget keeps this walk linear.
void walk(const Rlp& r, int depth, int& budget) {
  if (depth > 32 || --budget < 0 || !r.hasData()) return;
  if (r.isList()) {
    const int64_t n = r.listLen();
    for (int64_t i = 0; i < n && i < 64 && budget > 0; ++i) walk(r.listElem(i), depth + 1, budget);
    Rlp it = r;
    it.enterList();
    if (it.hasData()) it.skipElem();
  } else {
    (void)r.toBytes();
    (void)r.toString();
    (void)r.blobLen();
    guarded([&] { (void)r.toInt<uint64_t>(); });
    guarded([&] { (void)r.toInt<int32_t>(); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const toolbin::Range input = toolbin::toImmutableRange(toolbin::ByteView(data, size));
  gLargestBlock.store(0);

  guarded([&] {
    int budget = 4096;
    walk(eth::rlp::rlpFromBytes(input), 0, budget);
  });
  guarded([&] {
    Rlp r = eth::rlp::rlpFromBytes(input);
    while (r.hasData()) (void)r.read<uint64_t>();
  });
  guarded([&] {
    Rlp r = eth::rlp::rlpFromBytes(input);
    (void)r.listElem(static_cast<int64_t>(size % 7));
  });
  roundTrip<Envelope>(input);
  roundTrip<std::vector<Envelope>>(input);
  roundTrip<Hello>(input);
  roundTrip<std::vector<Capability>>(input);
  roundTrip<std::vector<Topic>>(input);
  roundTrip<std::tuple<ByteArray<64>, uint32_t>>(input);
  roundTrip<std::string>(input);
  roundTrip<Bytes>(input);
  guarded([&] { (void)eth::rlp::decode<Status>(input); });
  guarded([&] {
    Rlp r = eth::rlp::rlpFromBytes(input);
    (void)eth::rlp::readMessage<Ping>(r);
    (void)eth::rlp::readMessage<ReasonList>(r);
    (void)r.read<bool>();
    (void)r.read<toolbin::Range>();
  });

  // Sequences reserve at most about their payload; elements copy at most the input.
  if (gLargestBlock.load() > 64 * size + 65536) {
    std::fprintf(stderr, "allocation of %zu bytes for a %zu-byte input\n", gLargestBlock.load(), size);
    std::abort();
  }
  return 0;
}
