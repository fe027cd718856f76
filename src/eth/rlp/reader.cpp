/*
 * Decodes RLP in place by measuring the item under a cursor. The marker byte gives the kind of
 * item and the width of its length field, payloadBytesCount checks the length against the range,
 * and element ends, list counts, copies and sub-ranges are built on that one measurement. The
 * integer raise helpers sit here so that the toInt template can call them from the header.
 */
#include "eth/rlp/reader.hpp"

namespace eth::rlp {

namespace {

[[noreturn]] void pastEnd() { throw MalformedRlpError("Read past the end of the RLP stream"); }
[[noreturn]] void nonCanonical() {
  throw MalformedRlpError("Small number encoded in a non-canonical way");
}

}  // namespace

namespace detail {
void raiseIntPastEnd() { throw RlpTypeMismatch("Attempt to read an Int value past the RLP end"); }
void raiseIntOnList() { throw RlpTypeMismatch("Int expected, but found a List"); }
void raiseIntTooLarge() {
  throw RlpTypeMismatch("The RLP contains a larger than expected Int value");
}
}  // namespace detail

int64_t Rlp::lengthBytesCount() const {
  // 0xB8 to 0xBF and 0xF8 to 0xFF say how many length bytes follow: 0xB9 gives 2, 0xF8 gives 1.
  // Shorter forms carry the length in the marker itself and give 0.
  const uint8_t b = bytes[position];
  if (b < 0xC0) return b > 0xB7 ? b - 0xB7 : 0;
  return b > 0xF7 ? b - 0xF7 : 0;
}

int64_t Rlp::payloadOffset() const {
  return bytes[position] < 0x80 ? 0 : 1 + lengthBytesCount();
}

int64_t Rlp::payloadBytesCount() const {
  if (!hasData()) return 0;
  const int64_t len = bytes.len();
  const int64_t p = position;
  const uint8_t* d = bytes.baseAddr();
  const uint8_t b = d[p];
  if (b < 0x80) return 1;
  if (b <= 0xB7) {
    const int64_t l = b - 0x80;
    if (len - p - 1 < l) pastEnd();
    // A lone byte below 0x80 must stand as itself, so 0x81 0x05 is refused and 0x81 0x80 is
    // accepted.
    if (l == 1 && d[p + 1] < 0x80) nonCanonical();
    return l;
  }
  if (b >= 0xC0 && b <= 0xF7) {
    const int64_t l = b - 0xC0;
    if (len - p - 1 < l) pastEnd();
    return l;
  }
  const int64_t n = b < 0xC0 ? b - 0xB7 : b - 0xF7;
  // All n length bytes must lie inside the range before the loop below reads them.
  if (n >= len - p) pastEnd();
  if (d[p + 1] == 0) throw MalformedRlpError("Number encoded with a leading zero");
  // With eight length bytes, a set top bit would turn negative in the signed cast below.
  if (n == 8 && d[p + 1] >= 0x80) throw UnsupportedRlpError("Message too large to fit in memory");
  uint64_t l = 0;
  for (int64_t i = 1; i <= n; ++i) l = l << 8 | d[p + i];
  const auto sl = static_cast<int64_t>(l);
  if (sl <= 55) nonCanonical();
  // Written as a subtraction because adding a length near 2^63 to the position could overflow.
  if (len - p - (1 + n) < sl) pastEnd();
  return sl;
}

int64_t Rlp::blobLen() const { return isBlob() ? payloadBytesCount() : 0; }

int64_t Rlp::currentElemEnd() const {
  TB_ASSERT(hasData());
  if (isSingleByte()) return position + 1;
  return position + payloadOffset() + payloadBytesCount();
}

void Rlp::enterList() {
  TB_ASSERT(isList());
  position += payloadOffset();
}

void Rlp::safeEnterList() {
  if (!isList()) throw RlpTypeMismatch("List expected, but source RLP is not a list");
  enterList();
}

int64_t Rlp::listLen() const {
  if (!isList()) return 0;
  Rlp it = *this;
  const int64_t end = position + payloadOffset() + payloadBytesCount();
  it.position = position + payloadOffset();
  int64_t count = 0;
  while (it.position < end) {
    it.position = it.currentElemEnd();
    ++count;
  }
  return count;
}

Rlp Rlp::listElem(int64_t i) const {
  // Peers reach this with entries that should be lists; a blob must be a
  // decoding error, not an assertion.
  if (!isList()) throw RlpTypeMismatch("List expected, but source RLP is not a list");
  const int64_t first = position + payloadOffset();
  // An empty list that ends the range has no first item and is refused here.
  if (first >= bytes.len()) pastEnd();
  Rlp r(bytes.slice(first, -1));
  for (int64_t k = 0; k < i && r.hasData(); ++k) r.position = r.currentElemEnd();
  return r;
}

std::string Rlp::toString() const {
  if (!isBlob()) throw RlpTypeMismatch("String expected, but the source RLP is not a blob");
  const int64_t len = payloadBytesCount();
  const char* p = reinterpret_cast<const char*>(bytes.baseAddr() + position + payloadOffset());
  return std::string(p, static_cast<std::size_t>(len));
}

Range Rlp::toBytes() const {
  if (!isBlob()) throw RlpTypeMismatch("Bytes expected, but the source RLP in not a blob");
  const int64_t len = payloadBytesCount();
  // slice takes an inclusive last index, which an empty payload does not have.
  if (len == 0) return Range{};
  const int64_t from = position + payloadOffset();
  return bytes.slice(from, from + len - 1);
}

}  // namespace eth::rlp
