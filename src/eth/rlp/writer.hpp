// The RLP writer: one pass into one growable output.
//
// A list is announced with its item count (startList) before its items; it
// closes by itself when its last item is appended, and then counts as one
// item of the enclosing list. Items appended while no list is pending stand
// at top level, so one writer can hold a message id followed by a payload.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "eth/rlp/errors.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/ranges/typedranges.hpp"

namespace eth::rlp {

using toolbin::ByteView;
using toolbin::Bytes;
using toolbin::MemRange;
using toolbin::Range;

class RlpWriter {
public:
  struct PendingList {
    int64_t remainingItems;
    int64_t outputOffset;
  };

  RlpWriter() = default;

  // Capacity for about `bytes` of output, when the caller knows the size
  // (a relay packet knows its envelopes' encoded sizes); a hint only.
  void reserve(std::size_t bytes) { out.reserve(bytes); }

  // listSize 0 writes the empty list 0xC0 at once (one item of the enclosing
  // list); otherwise the list waits for listSize items.
  void startList(int64_t listSize);

  // The integer rule: 0 is 0x80, 1..127 one byte, else minimal big-endian
  // bytes behind 0x80 + n. RLP has no negative numbers; a negative value
  // (only ever one that a peer sent, such as a request id) is written as its
  // two's complement at its own width, which is how the reader of that width
  // reads it back.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void appendInt(T i) {
    appendUint(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(i)));
  }

  // The blob rule: one byte below 0x80 is itself; else a length prefix and the bytes.
  void appendBlob(ByteView data);
  void appendImpl(ByteView data) { appendBlob(data); }
  void appendImpl(std::string_view data) {
    appendBlob(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  void appendImpl(const MemRange& data) {
    appendBlob(ByteView(static_cast<const uint8_t*>(data.start), data.size));
  }

  // A list whose payload is `bytes`, taken as already encoded.
  void appendRawList(ByteView bytes);

  // Appends any value with the mapping of records, sequences and scalars.
  // Defined in eth/rlp/object_serialization.hpp, which a caller includes
  // (the mapping builds on this header, not the other way round).
  template <class T>
  RlpWriter& append(const T& value);

  // A copy of the output; raises PrematureFinalizationError while a list is
  // pending and leaves the writer unchanged either way.
  Bytes finish() const;

  // Moves the output out; same check as finish(). The writer is left empty.
  Bytes takeOutput();

  const Bytes& output() const noexcept { return out; }
  const std::vector<PendingList>& pendingLists() const noexcept { return pending; }

private:
  void appendUint(uint64_t i);
  void writeCount(int64_t count, uint8_t baseMarker);
  void maybeClosePendingLists();

  std::vector<PendingList> pending;
  Bytes out;
};

inline RlpWriter initRlpWriter() { return RlpWriter{}; }
inline RlpWriter initRlpList(int64_t listSize) {
  RlpWriter w;
  w.startList(listSize);
  return w;
}

// Bytes of num in big-endian form without leading zeros (0 for 0).
constexpr int64_t bytesNeeded(uint64_t num) noexcept {
  int64_t n = 0;
  while (num != 0) {
    ++n;
    num >>= 8;
  }
  return n;
}

}  // namespace eth::rlp

