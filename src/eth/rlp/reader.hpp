// The RLP reader: a cursor over a shared byte range, decoding in place.
//
// Every measurement checks the item's length against the end of the range
// before any byte behind it is touched, and refuses non-canonical length
// prefixes. Entering a list and taking a list's item do not measure the list.
// Every failure raises an RlpError kind before the cursor moves.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "eth/rlp/errors.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/ranges/typedranges.hpp"

namespace eth::rlp {

using toolbin::ByteView;
using toolbin::Bytes;
using toolbin::Range;

namespace detail {
[[noreturn]] void raiseIntPastEnd();
[[noreturn]] void raiseIntOnList();
[[noreturn]] void raiseIntTooLarge();
}  // namespace detail

class Rlp {
public:
  Rlp() = default;
  explicit Rlp(Range data) : bytes(std::move(data)) {}

  Range bytes;
  int64_t position = 0;

  bool hasData() const noexcept { return position < bytes.len(); }
  bool isSingleByte() const noexcept { return hasData() && bytes.baseAddr()[position] < 0x80; }
  bool isBlob() const noexcept { return hasData() && bytes.baseAddr()[position] < 0xC0; }
  bool isList() const noexcept { return hasData() && bytes.baseAddr()[position] >= 0xC0; }

  // These four require data (asserted).
  int64_t lengthBytesCount() const;
  int64_t payloadOffset() const;
  int64_t currentElemEnd() const;
  // The payload length with every canonical-form and bounds check; 0 without data.
  int64_t payloadBytesCount() const;
  // payloadBytesCount of a blob; 0 for a list and without data.
  int64_t blobLen() const;

  void skipElem() { position = currentElemEnd(); }
  // Onto the first item of the current list (asserts a list); the list's length is not validated.
  void enterList();
  // As enterList, but RlpTypeMismatch when the cursor is not on a list.
  void safeEnterList();

  // Items of the current list (0 for a blob and without data); the cursor does not move.
  int64_t listLen() const;
  // A cursor on item i of the current list. The walk is bounded by the end of
  // the range, not of the list: compare i with listLen() for the list's bounds.
  // RlpTypeMismatch when the cursor is not on a list.
  Rlp listElem(int64_t i) const;

  // A copy of a blob's payload.
  std::string toString() const;
  // A blob's payload as a sub-range sharing the bytes.
  Range toBytes() const;

  // A blob's payload as a big-endian number of T's width.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  T toInt() const {
    if (!hasData()) detail::raiseIntPastEnd();
    if (isList()) detail::raiseIntOnList();
    const int64_t s = payloadOffset();
    const int64_t len = payloadBytesCount();
    if (len > static_cast<int64_t>(sizeof(T))) detail::raiseIntTooLarge();
    using U = std::make_unsigned_t<T>;
    U result = 0;
    const uint8_t* p = bytes.baseAddr() + position + s;
    for (int64_t i = 0; i < len; ++i) {
      if constexpr (sizeof(U) == 1) {
        result = p[i];
      } else {
        result = static_cast<U>(static_cast<U>(result << 8) | p[i]);
      }
    }
    return static_cast<T>(result);
  }

  // Reads one value of type T and steps past it. Defined in
  // eth/rlp/object_serialization.hpp, which a caller includes.
  template <class T>
  T read();
};

inline Rlp rlpFromBytes(Range data) { return Rlp(std::move(data)); }

}  // namespace eth::rlp

