// Byte ranges: read-only windows onto shared bytes, and bare memory ranges.
//
// A Range shares ownership of the sequence that holds its bytes, so cutting a
// received frame into items copies nothing and every slice keeps the storage
// alive. A MemRange owns nothing; it is valid while its source lives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace toolbin {

class Range {
public:
  // The empty range: no holder, null start, length 0.
  Range() = default;

  int64_t len() const noexcept { return mLen; }
  bool empty() const noexcept { return mLen == 0; }
  int64_t high() const noexcept { return mLen - 1; }
  const uint8_t* baseAddr() const noexcept { return start; }

  // The byte at idx; both ends are checked in every build.
  uint8_t operator[](int64_t idx) const {
    TB_ASSERT(idx >= 0 && idx < mLen);
    return start[idx];
  }

  // Inclusive bounds; a negative iend counts from the end (-1 is the last byte).
  Range slice(int64_t ibegin, int64_t iend) const {
    if (iend < 0) iend += mLen;
    return sliceNormalized(ibegin, iend);
  }
  Range sliceNormalized(int64_t ibegin, int64_t iend) const {
    TB_ASSERT(0 <= ibegin && ibegin < mLen && iend < mLen && ibegin <= iend + 1);
    Range r;
    r.gcHold = gcHold;
    r.start = start + ibegin;
    r.mLen = iend - ibegin + 1;
    return r;
  }

  // A new sequence holding a copy of the bytes.
  Bytes toSeq() const { return Bytes(start, start + mLen); }

  ByteView view() const noexcept {
    return mLen == 0 ? ByteView{} : ByteView(start, static_cast<std::size_t>(mLen));
  }
  operator ByteView() const noexcept { return view(); }  // NOLINT: ranges are byte views
  const uint8_t* begin() const noexcept { return start; }
  const uint8_t* end() const noexcept { return start + mLen; }

  // The shared storage (absent for the empty range).
  const std::shared_ptr<const Bytes>& holder() const noexcept { return gcHold; }

  friend bool operator==(const Range& a, const Range& b) noexcept {
    const ByteView x = a.view(), y = b.view();
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  }

private:
  friend Range toImmutableRange(std::shared_ptr<const Bytes> seq);

  std::shared_ptr<const Bytes> gcHold;
  const uint8_t* start = nullptr;
  int64_t mLen = 0;
};

// Shares the sequence itself, without copying; later in-place changes to the
// sequence are seen through the range. An empty or absent sequence gives the
// empty range.
Range toImmutableRange(std::shared_ptr<const Bytes> seq);
// Takes over the sequence's storage (no byte is copied).
Range toImmutableRange(Bytes&& seq);
// Copies bytes owned elsewhere (constants, stack buffers, borrowed views).
Range toImmutableRange(ByteView bytes);
inline Range toImmutableRange(std::string_view text) {
  return toImmutableRange(
      ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline const uint8_t* baseAddr(const Range& r) noexcept { return r.baseAddr(); }
inline int64_t high(const Range& r) noexcept { return r.high(); }
inline Bytes toSeq(const Range& r) { return r.toSeq(); }

// A bare address and size over bytes owned by somebody else.
struct MemRange {
  const void* start = nullptr;
  std::size_t size = 0;
};

// Elements fromIdx..toIdx (inclusive) of an array; an empty memory range cannot be made.
inline MemRange toMemRange(ByteView a, int64_t fromIdx, int64_t toIdx) {
  const auto n = static_cast<int64_t>(a.size());
  TB_ASSERT(0 <= fromIdx && fromIdx <= toIdx && fromIdx < n && toIdx < n);
  return MemRange{a.data() + fromIdx, static_cast<std::size_t>(toIdx - fromIdx + 1)};
}

inline const void* baseAddr(const MemRange& m) noexcept { return m.start; }
inline const uint8_t* baseAddr(ByteView a) noexcept { return a.data(); }
inline const char* baseAddr(std::string_view s) noexcept { return s.data(); }

}  // namespace toolbin
