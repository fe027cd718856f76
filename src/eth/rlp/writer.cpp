/*
 * Builds RLP output in one forward pass, without knowing the byte length of a list beforehand.
 * Each append writes its item and then calls maybeClosePendingLists, which counts it against the
 * innermost open list and inserts that list's prefix once the last item is in. The pending stack
 * and the output buffer must therefore change together, with one such call per complete item.
 */
#include "eth/rlp/writer.hpp"

#include <cstring>

namespace eth::rlp {

namespace {

// Stores the low n bytes of number at out[last-n+1 .. last], least significant last.
void writeBigEndian(uint8_t* out, uint64_t number, int64_t lastByteIdx, int64_t numberOfBytes) {
  for (int64_t i = 0; i < numberOfBytes; ++i) {
    out[lastByteIdx - i] = static_cast<uint8_t>(number);
    number >>= 8;
  }
}

}  // namespace

void RlpWriter::startList(int64_t listSize) {
  if (listSize == 0) {
    appendRawList(ByteView{});
  } else {
    // No prefix is written yet; the offset marks where it will be inserted.
    pending.push_back({listSize, static_cast<int64_t>(out.size())});
  }
}

void RlpWriter::writeCount(int64_t count, uint8_t baseMarker) {
  if (count < 56) {
    out.push_back(static_cast<uint8_t>(baseMarker + count));
    return;
  }
  const int64_t n = bytesNeeded(static_cast<uint64_t>(count));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  // The marker tells the width of the length: a blob of 1024 bytes starts with 0xB9 0x04 0x00.
  out[at] = static_cast<uint8_t>(baseMarker + 55 + n);
  writeBigEndian(out.data(), static_cast<uint64_t>(count), static_cast<int64_t>(out.size()) - 1, n);
}

void RlpWriter::appendUint(uint64_t i) {
  if (i == 0) {
    out.push_back(0x80);
  } else if (i < 128) {
    out.push_back(static_cast<uint8_t>(i));
  } else {
    // 128 becomes 0x81 0x80 and 1024 becomes 0x82 0x04 0x00.
    const int64_t n = bytesNeeded(i);
    out.push_back(static_cast<uint8_t>(0x80 + n));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    writeBigEndian(out.data(), i, static_cast<int64_t>(out.size()) - 1, n);
  }
  maybeClosePendingLists();
}

void RlpWriter::appendBlob(ByteView data) {
  if (data.size() == 1 && data[0] < 0x80) {
    out.push_back(data[0]);
  } else {
    writeCount(static_cast<int64_t>(data.size()), 0x80);
    if (!data.empty()) out.insert(out.end(), data.begin(), data.end());
  }
  maybeClosePendingLists();
}

void RlpWriter::appendRawList(ByteView bytes) {
  writeCount(static_cast<int64_t>(bytes.size()), 0xC0);
  if (!bytes.empty()) out.insert(out.end(), bytes.begin(), bytes.end());
  maybeClosePendingLists();
}

void RlpWriter::maybeClosePendingLists() {
  while (!pending.empty()) {
    PendingList& top = pending.back();
    TB_ASSERT(top.remainingItems >= 1, "an item was appended to a list started with a negative size");
    if (--top.remainingItems > 0) return;

    // Copied out because the pop leaves top dangling. The loop then goes on, since the closed list
    // is itself one item of the list around it.
    const int64_t offset = top.outputOffset;
    pending.pop_back();
    const int64_t payloadLen = static_cast<int64_t>(out.size()) - offset;
    const int64_t prefixLen = payloadLen <= 55 ? 1 : 1 + bytesNeeded(static_cast<uint64_t>(payloadLen));
    out.resize(out.size() + static_cast<std::size_t>(prefixLen));
    uint8_t* base = out.data();
    // The payload slides up to make room for the prefix, and the two regions may overlap. Offsets
    // of outer lists stay valid because they do not lie above this one.
    std::memmove(base + offset + prefixLen, base + offset, static_cast<std::size_t>(payloadLen));
    if (payloadLen <= 55) {
      base[offset] = static_cast<uint8_t>(0xC0 + payloadLen);
    } else {
      // A payload of 56 bytes gets the prefix 0xF8 0x38.
      base[offset] = static_cast<uint8_t>(0xF7 + (prefixLen - 1));
      writeBigEndian(base, static_cast<uint64_t>(payloadLen), offset + prefixLen - 1, prefixLen - 1);
    }
  }
}

Bytes RlpWriter::finish() const {
  if (!pending.empty())
    throw PrematureFinalizationError("Insufficient number of elements written to a started list");
  return out;
}

Bytes RlpWriter::takeOutput() {
  if (!pending.empty())
    throw PrematureFinalizationError("Insufficient number of elements written to a started list");
  Bytes result = std::move(out);
  out.clear();
  return result;
}

}  // namespace eth::rlp
