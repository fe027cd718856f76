/*
 * Builds ranges that share ownership of their bytes; the overloads for moved and borrowed bytes
 * first create a shared sequence, then delegate.
 */
#include "toolbin/ranges/typedranges.hpp"

namespace toolbin {

Range toImmutableRange(std::shared_ptr<const Bytes> seq) {
  Range r;
  if (!seq || seq->empty()) return r;
  r.start = seq->data();
  r.mLen = static_cast<int64_t>(seq->size());
  // Moved last, because the pointer and length are read through seq.
  r.gcHold = std::move(seq);
  return r;
}

Range toImmutableRange(Bytes&& seq) {
  if (seq.empty()) return Range{};
  return toImmutableRange(std::make_shared<const Bytes>(std::move(seq)));
}

Range toImmutableRange(ByteView bytes) {
  if (bytes.empty()) return Range{};
  return toImmutableRange(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

}  // namespace toolbin
