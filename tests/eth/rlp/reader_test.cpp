/*
 * Pins down how the RLP reader decodes item headers, integers, blobs and lists from a cursor over
 * a byte range, including the error kind and text of each refusal. Cases build a reader from hex
 * and query it, and expectError checks the failures. The conversions and listElem work at the
 * cursor without moving it, read moves past the item it returns, and safeEnterList moves past a
 * list header only. Bad input raises an RlpError subtype, while calling skipElem or enterList
 * where it does not apply raises an AssertionDefect. The tests share no state.
 */
#include "eth/rlp/object_serialization.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "toolbin/byteutils.hpp"

namespace {

using eth::rlp::MalformedRlpError;
using eth::rlp::Rlp;
using eth::rlp::RlpError;
using eth::rlp::RlpTypeMismatch;
using eth::rlp::UnsupportedRlpError;
using toolbin::Bytes;

// Building a reader does not check the data: even a cut-off header such as f9 gives an object, and
// the trouble shows when it is queried.
Rlp rlpOf(const std::string& hex) {
  return eth::rlp::rlpFromBytes(toolbin::toImmutableRange(toolbin::hexToSeqByte(hex)));
}

// Runs f and checks the exact error kind and text.
template <class E>
void expectError(const std::function<void()>& f, const std::string& text, const std::string& ctx) {
  // An error derived from E would also be taken by the first handler. The context string names the
  // input in the failure output, which matters where one loop runs many cases.
  try {
    f();
    ADD_FAILURE() << ctx << ": no error";
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text) << ctx;
  } catch (const std::exception& e) {
    ADD_FAILURE() << ctx << ": wrong error " << e.what();
  }
}

const char* kPastEnd = "Read past the end of the RLP stream";
const char* kNonCanonical = "Small number encoded in a non-canonical way";

TEST(RlpReader, EmptyInput) {
  Rlp r = rlpOf("");
  EXPECT_FALSE(r.hasData());
  // isBlob and isList are both false at the end of the data, so one is not the negation of the
  // other. The length queries answer 0 there, but typed reads raise.
  EXPECT_FALSE(r.isBlob());
  EXPECT_FALSE(r.isList());
  EXPECT_EQ(r.payloadBytesCount(), 0);
  EXPECT_EQ(r.blobLen(), 0);
  EXPECT_EQ(r.listLen(), 0);
  expectError<RlpTypeMismatch>([&] { r.toInt<uint64_t>(); }, "Attempt to read an Int value past the RLP end", "toInt");
  expectError<RlpTypeMismatch>([&] { r.toString(); }, "String expected, but the source RLP is not a blob", "toString");
  expectError<RlpTypeMismatch>([&] { r.toBytes(); }, "Bytes expected, but the source RLP in not a blob", "toBytes");
  expectError<RlpTypeMismatch>([&] { r.safeEnterList(); }, "List expected, but source RLP is not a list", "enter");
  expectError<RlpTypeMismatch>([&] { r.listElem(0); }, "List expected, but source RLP is not a list", "listElem");
  // Skipping needs an item to skip. The caller has to check hasData first, since this is not
  // reported as a data error.
  EXPECT_THROW(r.skipElem(), toolbin::AssertionDefect);
}

TEST(RlpReader, Integers) {
  struct Case {
    const char* hex;
    uint64_t value;
  } cases[] = {{"05", 5}, {"80", 0}, {"00", 0}, {"8180", 128}, {"820005", 5}, {"88ffffffffffffffff", ~0ULL}};
  // A leading zero inside an integer's payload is accepted, as 820005 gives 5. The length bytes of
  // a header are stricter, as the malformed header cases show.
  for (const auto& c : cases) EXPECT_EQ(rlpOf(c.hex).toInt<uint64_t>(), c.value) << c.hex;
  EXPECT_EQ(rlpOf("05").currentElemEnd(), 1);
  // A full-width payload fills the bits of a signed target, so ffffffff becomes -1. A shorter one
  // is not sign-extended: 81ff stays 255.
  EXPECT_EQ(rlpOf("84ffffffff").toInt<int32_t>(), -1);
  EXPECT_EQ(rlpOf("8480000000").toInt<int32_t>(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(rlpOf("81ff").toInt<int32_t>(), 255);
  EXPECT_EQ(rlpOf("82ffff").toInt<uint16_t>(), 0xFFFF);
  EXPECT_EQ(rlpOf("88ffffffffffffffff").toInt<int64_t>(), -1);
}

TEST(RlpReader, IntegerErrors) {
  const char* tooLarge = "The RLP contains a larger than expected Int value";
  // 7f is below 0x80 and has to stand alone, so the prefixed form is refused.
  expectError<MalformedRlpError>([] { rlpOf("817f").toInt<uint64_t>(); }, kNonCanonical, "817f");
  expectError<RlpTypeMismatch>([] { rlpOf("89010203040506070809").toInt<uint64_t>(); }, tooLarge, "9 bytes");
  expectError<RlpTypeMismatch>([] { rlpOf("83010203").toInt<uint16_t>(); }, tooLarge, "u16");
  expectError<RlpTypeMismatch>([] { rlpOf("850102030405").toInt<uint32_t>(); }, tooLarge, "u32");
  expectError<RlpTypeMismatch>([] { rlpOf("c0").toInt<uint64_t>(); }, "Int expected, but found a List", "list");
  expectError<MalformedRlpError>([] { rlpOf("8301").toInt<uint64_t>(); }, kPastEnd, "truncated");
}

TEST(RlpReader, MalformedHeaders) {
  // 55 bytes still fit the short header form, so b837 is refused as non-canonical, and f801
  // likewise. In b90040 the two length bytes are 00 40, and the first is a needless zero. The
  // past-the-end cases lack either length bytes, as b901 does, or payload, as 836162 does with two
  // bytes of three.
  struct Case {
    std::string hex;
    const char* text;
  } cases[] = {
      {"b837" + std::string(110, 'a'), kNonCanonical},
      {"b90040", "Number encoded with a leading zero"},
      {"f90040", "Number encoded with a leading zero"},
      {"b8", kPastEnd},
      {"b901", kPastEnd},
      {"836162", kPastEnd},
      {"81", kPastEnd},
      {"c50102", kPastEnd},
      {"f838", kPastEnd},
      {"f80100", kNonCanonical},
  };
  for (const auto& c : cases)
    expectError<MalformedRlpError>([&] { rlpOf(c.hex).payloadBytesCount(); }, c.text, c.hex);
  // Eight length bytes holding 2^63 are one more than a signed 64-bit length can hold, so this is
  // refused as unsupported before it is compared with the input size.
  expectError<UnsupportedRlpError>([] { rlpOf("bf80000000000000000000").payloadBytesCount(); },
                                   "Message too large to fit in memory", "8-byte length");
  expectError<UnsupportedRlpError>([] { rlpOf("ff8000000000000000").payloadBytesCount(); },
                                   "Message too large to fit in memory", "8-byte list length");
  // A huge but representable length is refused against the range, not allocated.
  expectError<MalformedRlpError>([] { rlpOf("bf7fffffffffffffff00").toString(); }, kPastEnd, "huge");
  // 56 bytes is the shortest payload that takes the long form. The payload starts at 2, after the
  // prefix and one length byte, and ends at 2 + 56 = 58.
  Rlp ok = rlpOf("b838" + std::string(112, 'b'));
  EXPECT_EQ(ok.payloadBytesCount(), 56);
  EXPECT_EQ(ok.blobLen(), 56);
  EXPECT_EQ(ok.currentElemEnd(), 58);
  EXPECT_EQ(ok.payloadOffset(), 2);
  EXPECT_EQ(ok.lengthBytesCount(), 1);
}

TEST(RlpReader, StringsAndBytes) {
  EXPECT_EQ(rlpOf("80").toString(), "");
  EXPECT_EQ(rlpOf("80").toBytes().len(), 0);
  EXPECT_EQ(rlpOf("61").toString(), "a");
  EXPECT_EQ(rlpOf("61").toBytes().toSeq(), Bytes{0x61});
  EXPECT_EQ(rlpOf("83616263").toBytes().toSeq(), (Bytes{0x61, 0x62, 0x63}));
  expectError<RlpTypeMismatch>([] { rlpOf("c0").toString(); }, "String expected, but the source RLP is not a blob", "");
  expectError<RlpTypeMismatch>([] { rlpOf("c0").toBytes(); }, "Bytes expected, but the source RLP in not a blob", "");
  // toBytes shares the input.
  Rlp r = rlpOf("83616263");
  // The view starts one byte in, just past the header 83, and has the same holder as the input.
  EXPECT_EQ(r.toBytes().baseAddr(), r.bytes.baseAddr() + 1);
  EXPECT_EQ(r.toBytes().holder(), r.bytes.holder());
}

TEST(RlpReader, ListLenAndListElem) {
  Rlp r = rlpOf("c3010203");
  EXPECT_EQ(r.listLen(), 3);
  EXPECT_EQ(r.listElem(1).toInt<uint64_t>(), 2);
  EXPECT_EQ(r.listElem(0).toInt<uint64_t>(), 1);
  // A negative index skips nothing and so gives the first item. Index 5 runs out of data and gives
  // a reader with nothing in it, without an error.
  EXPECT_EQ(r.listElem(-3).toInt<uint64_t>(), 1);
  EXPECT_FALSE(r.listElem(5).hasData());
  EXPECT_EQ(r.position, 0);

  EXPECT_EQ(rlpOf("c301020304").listElem(3).toInt<uint64_t>(), 4);  // walks past the list's end

  Rlp empty = rlpOf("c0");
  EXPECT_EQ(empty.listLen(), 0);
  // Nothing follows the header here, so even the first item raises. With c005 the same call
  // returns the 5 that stands after the empty list.
  expectError<MalformedRlpError>([&] { empty.listElem(0); }, kPastEnd, "c0");
  EXPECT_EQ(rlpOf("c005").listElem(0).toInt<uint64_t>(), 5);

  Rlp claimsMore = rlpOf("c50102");
  // Counting needs the whole announced payload, five bytes where two exist. Picking an item walks
  // only as far as that item, so index 1 still works.
  expectError<MalformedRlpError>([&] { claimsMore.listLen(); }, kPastEnd, "c50102");
  EXPECT_EQ(claimsMore.listElem(1).toInt<uint64_t>(), 2);

  Rlp overhang = rlpOf("c1826162");
  // The list claims one byte but its item takes three. The item is counted and can be read,
  // because it is bounded by the end of the data and not by the end of the list.
  EXPECT_EQ(overhang.listLen(), 1);
  overhang.safeEnterList();
  EXPECT_EQ(overhang.toString(), "ab");

  // A bad item inside the list raises its own error.
  expectError<MalformedRlpError>([] { rlpOf("c28100").listLen(); }, kNonCanonical, "c28100");
}

TEST(RlpReader, ListElemOnABlobIsATypeMismatch) {
  for (const char* hex : {"05", "83616263", "80"})
    expectError<RlpTypeMismatch>([&] { rlpOf(hex).listElem(0); }, "List expected, but source RLP is not a list", hex);
}

TEST(RlpReader, SequentialReadsAdvanceAndFailuresDoNotMove) {
  Rlp r = rlpOf("01820100");
  EXPECT_EQ(r.read<uint64_t>(), 1u);
  EXPECT_EQ(r.read<uint64_t>(), 256u);
  // One byte for 01 and three for 820100 put the cursor at 4, the end of the data.
  EXPECT_EQ(r.position, 4);
  expectError<RlpTypeMismatch>([&] { r.read<uint64_t>(); }, "Attempt to read an Int value past the RLP end", "third");
  EXPECT_EQ(r.position, 4);

  Rlp bad = rlpOf("c0");
  EXPECT_THROW(bad.read<uint32_t>(), RlpTypeMismatch);
  // A failed read leaves the cursor on the item, so the caller can still read it as another type.
  EXPECT_EQ(bad.position, 0);
}

TEST(RlpReader, EnteringLists) {
  Rlp r = rlpOf("c20102");
  r.safeEnterList();
  EXPECT_EQ(r.position, 1);
  Rlp blob = rlpOf("05");
  EXPECT_THROW(blob.safeEnterList(), RlpTypeMismatch);
  EXPECT_EQ(blob.position, 0);
  // enterList takes it as given that the cursor is on a list, whereas safeEnterList checks and
  // raises a type mismatch.
  EXPECT_THROW(blob.enterList(), toolbin::AssertionDefect);
  Rlp cut = rlpOf("f9");
  cut.safeEnterList();
  // The header f9 calls for two length bytes, so the cursor goes to 3 although the input has one
  // byte. hasData therefore has to cope with a cursor beyond the end.
  EXPECT_EQ(cut.position, 3);
  EXPECT_FALSE(cut.hasData());
  EXPECT_THROW(cut.read<uint64_t>(), RlpTypeMismatch);
}

TEST(RlpReader, EveryErrorIsARecoverableRlpError) {
  // These relations let a caller handle all three kinds of bad input with one handler for
  // RlpError.
  static_assert(std::is_base_of_v<toolbin::CatchableError, RlpError>);
  static_assert(std::is_base_of_v<RlpError, MalformedRlpError>);
  static_assert(std::is_base_of_v<RlpError, UnsupportedRlpError>);
  static_assert(std::is_base_of_v<RlpError, RlpTypeMismatch>);
  EXPECT_STREQ(MalformedRlpError("x").typeName(), "MalformedRlpError");
  EXPECT_STREQ(RlpTypeMismatch("x").typeName(), "RlpTypeMismatch");
}

}  // namespace
