/*
 * Raises the type mismatch errors for RLP items of the wrong kind or length, and bounds how many
 * elements to reserve for a list.
 */
#include "eth/rlp/object_serialization.hpp"

#include <algorithm>

namespace eth::rlp::detail {

void raiseRecordNotList() {
  throw RlpTypeMismatch("List expected, but the source RLP is not a list.");
}
void raiseSequenceNotList() {
  throw RlpTypeMismatch("Sequence expected, but the source RLP is not a list.");
}
void raiseArrayNotBlob() {
  throw RlpTypeMismatch("Bytes array expected, but the source RLP is not a blob.");
}
void raiseArrayLength() {
  throw RlpTypeMismatch(
      "Fixed-size array expected, but the source RLP contains a blob of different length");
}

// With count and payloadBytes both 1,000,000 and elements of 100 bytes, the result is 1,004,096 /
// 100 = 10,040.
std::size_t cappedReserve(int64_t count, int64_t payloadBytes, std::size_t elemSize) {
  if (count <= 0) return 0;
  // At most about as many bytes as the list's payload occupies, plus a little.
  const auto byBytes = static_cast<int64_t>((static_cast<std::size_t>(payloadBytes) + 4096) /
                                            std::max<std::size_t>(elemSize, 1));
  // Elements larger than the byte allowance divide to 0; the floor of 1 still reserves one.
  return static_cast<std::size_t>(std::min(count, std::max<int64_t>(byBytes, 1)));
}

}  // namespace eth::rlp::detail
