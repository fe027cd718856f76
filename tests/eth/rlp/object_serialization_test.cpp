// The record mapping, checked with stand-ins of the wire records' shapes.
#include "eth/rlp/object_serialization.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/rlp_records.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using eth::rlp::Rlp;
using eth::rlp::RlpTypeMismatch;
using toolbin::ByteArray;
using toolbin::Bytes;
using toolbin::toHex;

// An empty hex string gives a reader over no bytes at all, which the tests below use for the
// nothing-to-read cases.
Rlp rlpOf(const std::string& hex) {
  return eth::rlp::rlpFromBytes(toolbin::toImmutableRange(toolbin::hexToSeqByte(hex)));
}
template <class T>
T decodeHex(const std::string& hex) {
  // Reads one item under the plain record rule, where a record of any field count sits in its own
  // list. The message rule is reached through messageFromHex.
  Rlp r = rlpOf(hex);
  return r.read<T>();
}
template <class T>
T messageFromHex(const std::string& hex) {
  // The reader is a named object because readMessage works on a cursor that it moves and leaves
  // behind. Some tests below build their own reader for that reason, to look at the cursor
  // afterwards.
  Rlp r = rlpOf(hex);
  return eth::rlp::readMessage<T>(r);
}
template <class T>
std::string messageHex(const T& rec) {
  eth::rlp::RlpWriter w;
  eth::rlp::appendMessage(w, rec);
  return toHex(w.finish());
}
template <class E>
void expectError(const std::function<void()>& f, const std::string& text) {
  // The handler for E comes first, so an error of the right kind has its text compared and any
  // other std::exception is reported as the wrong kind. The text is a std::string, so the
  // comparison is by content and not by pointer.
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error " << e.what() << ", expected " << text;
  }
}

const char* kRecordNotList = "List expected, but the source RLP is not a list.";
const char* kArrayNotBlob = "Bytes array expected, but the source RLP is not a blob.";
const char* kArrayLength = "Fixed-size array expected, but the source RLP contains a blob of different length";

using namespace rlp_records;

// One scalar field: as a message it travels as a bare integer with no list around it.
struct PowRequirement {
  uint64_t value = 0;
  static constexpr auto fields = std::tuple{&PowRequirement::value};
};
// One field that is itself a sequence: the only list header at message level is the sequence's
// own.
struct Messages {
  std::vector<Envelope> envelopes;
  static constexpr auto fields = std::tuple{&Messages::envelopes};
};
// One field that is itself a record: the message is byte for byte the envelope's own encoding.
// Together with Messages it shows the two shapes that differ by a single level of nesting.
struct OneEnvelope {
  Envelope envelope;
  static constexpr auto fields = std::tuple{&OneEnvelope::envelope};
};
struct NoFields {
  static constexpr auto fields = std::tuple{};
};

// A digest-like type (one field, `data`) whose hooks make it travel as one
// blob instead of the one-item list of a record.
struct Digest {
  // The fixed size matters on reading too: the read hook goes through the array reader, which
  // refuses a blob of another length.
  ByteArray<32> data{};
};
void rlpAppend(eth::rlp::RlpWriter& w, const Digest& d) { w.appendBlob(d.data); }
void rlpRead(Rlp& r, Digest& d) { eth::rlp::readInto(r, d.data); }

struct RequestComplete {
  Digest requestId;
  Digest lastEnvelopeHash;
  Bytes cursor;
  static constexpr auto fields =
      std::tuple{&RequestComplete::requestId, &RequestComplete::lastEnvelopeHash, &RequestComplete::cursor};
};

}  // namespace

// The specialization has to be visible before the first use of typeText<Mode>, and it cannot be
// declared inside the unnamed namespace, which is why that namespace is closed and reopened around
// it.
template <>
struct eth::rlp::TypeText<Mode> {
  static constexpr std::string_view value = "RuvoMode";
};

namespace {

TEST(RlpRecords, EnvelopeEncodesAsAListOfFive) {
  // Zero integers and empty bytes shrink to 80, but the four-byte topic keeps its length as 84
  // 00000000. The payload is 1 + 1 + 5 + 1 + 1 = 9 bytes, hence c9.
  EXPECT_EQ(toHex(eth::rlp::encode(Envelope{})), "c98080840000000080" "80");
  const Envelope e{300000, 30, {0x12, 0x34, 0x56, 0x78}, {0xAB, 0xCD}, 258};
  const Bytes bytes = eth::rlp::encode(e);
  // 300000 is 0x0493e0, so it takes 83 and three bytes, while 30 is below 0x80 and is its own
  // encoding. The items take 4 + 1 + 5 + 3 + 3 = 16 bytes, hence d0.
  EXPECT_EQ(toHex(bytes), "d0830493e01e841234567882abcd820102");
  EXPECT_EQ(eth::rlp::decode<Envelope>(toolbin::toImmutableRange(Bytes(bytes))), e);
  static_assert(eth::rlp::rlpFieldsCount<Envelope>() == 5);
}

TEST(RlpRecords, MessageRuleWrapsOnlySeveralFields) {
  EXPECT_EQ(messageHex(Ping{}), "c0");
  // The c1 here belongs to the nested reason record, a one-item list. The message adds no list of
  // its own for its single field.
  EXPECT_EQ(messageHex(Disconnect{{Reason::Tcp}}), "c101");
  EXPECT_EQ(messageHex(Disconnect{{Reason::Requested}}), "c180");
  EXPECT_EQ(messageHex(PowRequirement{1000}), "8203e8");
  EXPECT_EQ(messageHex(NoFields{}), "");
  // The envelope takes ten bytes, so the sequence header is ca. A second wrapper for the message
  // would have put cb in front of it.
  EXPECT_EQ(messageHex(Messages{{Envelope{}}}), "ca" "c98080840000000080" "80");
  EXPECT_EQ(messageHex(OneEnvelope{}), "c98080840000000080" "80");
  const Status s{6, 7, {0xFF}, true, Mode::San, {{1, 2, 3, 4}}};
  // Several fields do get a list: 1 + 1 + 2 + 1 + 1 + 6 = 12 bytes, hence cc. The single byte ff
  // needs the prefix 81 because only bytes below 0x80 stand for themselves.
  EXPECT_EQ(messageHex(s), "cc0607" "81ff" "01" "02" "c58401020304");

  // A writer holds the message id and then the payload at top level.
  eth::rlp::RlpWriter w;
  w.append(1);
  eth::rlp::appendMessage(w, Disconnect{{Reason::Subprotocol}});
  EXPECT_EQ(toHex(w.finish()), "01c110");
}

TEST(RlpRecords, HelloRoundTripAndExtraItems) {
  Hello h;
  h.version = 5;
  h.clientId = "ruvo";
  h.capabilities = {{"ruvo", 0}, {"shh", 6}};
  h.listenPort = 30303;
  h.nodeId.fill(0x11);
  eth::rlp::RlpWriter w;
  eth::rlp::appendMessage(w, h);
  Bytes bytes = w.finish();
  Rlp r = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(Bytes(bytes)));
  const Hello back = eth::rlp::readMessage<Hello>(r);
  EXPECT_EQ(back.clientId, "ruvo");
  EXPECT_EQ(back.capabilities, h.capabilities);
  EXPECT_EQ(back.listenPort, 30303u);
  EXPECT_EQ(back.nodeId, h.nodeId);

  // [5, "ab", [["ruvv", 0, 99], ["shh", 6]], 1, id, 7]: a third capability
  // item and a sixth hello item are left unread.
  eth::rlp::RlpWriter x = eth::rlp::initRlpList(6);
  x.append(5).append(std::string("ab"));
  // Item counts are promised up front and no call closes a list, so the appends must match them:
  // two capabilities here, the first of three items and the second of two, after which appends go
  // to the outer list again.
  x.startList(2);
  x.startList(3);
  x.append(std::string("ruvv")).append(0).append(99);
  x.startList(2);
  x.append(std::string("shh")).append(6);
  ByteArray<64> id;
  id.fill(0x22);
  x.append(1).append(id).append(7);
  Rlp xr = eth::rlp::rlpFromBytes(toolbin::toImmutableRange(x.finish()));
  const Hello extra = eth::rlp::readMessage<Hello>(xr);
  EXPECT_EQ(extra.capabilities, (std::vector<Capability>{{"ruvv", 0}, {"shh", 6}}));
  EXPECT_EQ(extra.listenPort, 1u);
  EXPECT_EQ(extra.nodeId, id);
  EXPECT_EQ(xr.read<uint64_t>(), 7u);  // the cursor stays after the last field

  // Four items at the end of the data: the node id is missing.
  expectError<RlpTypeMismatch>([] { messageFromHex<Hello>("c4" "05" "80" "c0" "01"); }, kArrayNotBlob);
  // A 63-byte node id.
  expectError<RlpTypeMismatch>(
      [] { messageFromHex<Hello>("f845" "05" "80" "c0" "01" "b83f" + std::string(126, '3')); }, kArrayLength);
}

TEST(RlpRecords, FixedArrays) {
  EXPECT_EQ(decodeHex<Topic>("8401020304"), (Topic{1, 2, 3, 4}));
  expectError<RlpTypeMismatch>([] { decodeHex<Topic>("83010203"); }, kArrayLength);
  // A byte below 0x80 is a blob of length one, so this fails on length and not on kind.
  expectError<RlpTypeMismatch>([] { decodeHex<Topic>("05"); }, kArrayLength);
  expectError<RlpTypeMismatch>([] { decodeHex<Topic>("c401020304"); }, kArrayNotBlob);
  // With no data the item is neither blob nor list, so it gets the same error as a list does.
  expectError<RlpTypeMismatch>([] { decodeHex<Topic>(""); }, kArrayNotBlob);
  // One byte too many, 0x41 = 65 against 64, is refused and not cut off.
  expectError<RlpTypeMismatch>([] { decodeHex<ByteArray<64>>("b841" + std::string(130, '0')); }, kArrayLength);
}

TEST(RlpRecords, EmptyListAcceptsAnyListAndRefusesBlobs) {
  EXPECT_NO_THROW(messageFromHex<Ping>("c0"));
  Rlp r = rlpOf("c101");
  (void)eth::rlp::readMessage<Ping>(r);
  // Reading the empty record steps over the header only. A further read on this reader would
  // return the 1 inside the list.
  EXPECT_EQ(r.position, 1);  // entered, contents unread
  expectError<RlpTypeMismatch>([] { messageFromHex<Ping>("80"); }, kRecordNotList);
  expectError<RlpTypeMismatch>([] { messageFromHex<Ping>(""); }, kRecordNotList);
}

TEST(RlpRecords, EnumerationsKeepTheLowByteUnchecked) {
  EXPECT_EQ(messageFromHex<Disconnect>("c110").reason.value, Reason::Subprotocol);
  // The integer 0x0103 is 259, and only its low byte, 3, is kept.
  EXPECT_EQ(messageFromHex<Disconnect>("c3820103").reason.value, static_cast<Reason>(3));
  EXPECT_EQ(decodeHex<Mode>("820102"), Mode::San);
  EXPECT_EQ(static_cast<int>(decodeHex<Mode>("07")), 7);
  EXPECT_EQ(static_cast<int>(decodeHex<Mode>("09")), 9);
}

// The header c6 covers the six bytes up to c0. The final ff lies outside the list and is not read,
// so trailing data after a message does not make it fail.
TEST(RlpRecords, StatusFields) {
  // isLightNode 2 reads as true; mode 7 is no member but is handed up.
  const Status s = messageFromHex<Status>("c60607" "80" "02" "07" "c0" "ff");
  EXPECT_TRUE(s.isLightNode);
  EXPECT_EQ(static_cast<int>(s.mode), 7);
  EXPECT_TRUE(s.topics.empty());
  // Zero may arrive as the empty blob or as a literal 00 byte, and both mean false. A nonzero
  // value such as ff gives true.
  EXPECT_FALSE(decodeHex<bool>("80"));
  EXPECT_FALSE(decodeHex<bool>("00"));
  EXPECT_TRUE(decodeHex<bool>("01"));
  EXPECT_TRUE(decodeHex<bool>("81ff"));
}

TEST(RlpRecords, EnvelopeFieldErrors) {
  expectError<RlpTypeMismatch>([] { decodeHex<Envelope>("cd" "850102030405" "80" "8400000000" "80" "80"); },
                               "The RLP contains a larger than expected Int value");
  // The header announces 15 bytes and two follow. The overrun is reported as malformed data, ahead
  // of the type mismatch that a missing topic would raise.
  expectError<eth::rlp::MalformedRlpError>([] { decodeHex<Envelope>("cf8080"); },
                                           "Read past the end of the RLP stream");
  expectError<eth::rlp::MalformedRlpError>([] { decodeHex<std::vector<Envelope>>("cf8080"); },
                                           "Read past the end of the RLP stream");
}

// Neither message has an outer list, so both begin with a list header and the mix-up shows only at
// the first item inside it.
TEST(RlpRecords, TheTwoP2pMessageShapesAreNotInterchangeable) {
  const std::string env = "c98080840000000080" "80";
  // A single envelope where a list of envelopes is expected: its expiry is read as an envelope.
  expectError<RlpTypeMismatch>([&] { messageFromHex<Messages>(env); }, kRecordNotList);
  // A list of envelopes where one envelope is expected: an envelope list is read as the expiry.
  expectError<RlpTypeMismatch>([&] { messageFromHex<OneEnvelope>("ca" + env); }, "Int expected, but found a List");
}

TEST(RlpRecords, Sequences) {
  EXPECT_EQ(toHex(eth::rlp::encode(std::vector<Topic>{})), "c0");
  const std::vector<Topic> topics{{1, 2, 3, 4}, {5, 6, 7, 8}};
  EXPECT_EQ(eth::rlp::encode(std::span<const Topic>(topics)), eth::rlp::encode(topics));
  EXPECT_EQ(toHex(eth::rlp::encode(topics)), "ca84010203048405060708");
  EXPECT_TRUE(decodeHex<std::vector<Topic>>("c0").empty());
  // A byte vector is a blob and not a sequence of integers, so empty bytes give 80 where an empty
  // vector of topics gives c0.
  EXPECT_EQ(toHex(eth::rlp::encode(Bytes{})), "80");
  EXPECT_TRUE(decodeHex<Bytes>("80").empty());
  expectError<RlpTypeMismatch>([] { decodeHex<std::vector<Topic>>("80"); },
                               "Sequence expected, but the source RLP is not a list.");
  expectError<RlpTypeMismatch>([] { decodeHex<std::vector<Topic>>("c10a"); }, kArrayLength);
  // Each element ends where its item ends, whatever the element reader left.
  const auto caps = decodeHex<std::vector<Capability>>("c7" "c3" "61" "01" "02" "c2" "62" "02");
  // The first capability takes "a" and 1 and leaves its third item, 02. Had the next element
  // started there, 02 would have been read as a record and refused.
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[1], (Capability{"b", 2}));
}

TEST(RlpRecords, OverridesTravelAsOneBlob) {
  RequestComplete rc;
  rc.requestId.data.fill(1);
  rc.lastEnvelopeHash.data.fill(2);
  rc.cursor = {9};
  const Bytes bytes = eth::rlp::encode(rc);
  // The payload is 33 + 33 + 1 = 67 bytes, hence f8 43, and a0 opens a 32-byte blob directly. As
  // one-item lists the two digests would take 34 bytes each.
  EXPECT_EQ(toHex(Bytes(bytes.begin(), bytes.begin() + 4)), "f843a001");
  const auto back = eth::rlp::decode<RequestComplete>(toolbin::toImmutableRange(Bytes(bytes)));
  EXPECT_EQ(back.lastEnvelopeHash.data, rc.lastEnvelopeHash.data);
  EXPECT_EQ(back.cursor, rc.cursor);
}

TEST(RlpRecords, TuplesArePositionalRecords) {
  const std::tuple<ByteArray<64>, uint32_t> findNode{ByteArray<64>{}, 1234};
  const Bytes bytes = eth::rlp::encode(findNode);
  // 66 bytes for the array and three for 1234 (82 04d2) make 69, hence f8 45. The header b8 40
  // then opens the 64-byte blob.
  EXPECT_EQ(toHex(Bytes(bytes.begin(), bytes.begin() + 4)), "f845b840");
  const auto back = eth::rlp::decode<std::tuple<ByteArray<64>, uint32_t>>(toolbin::toImmutableRange(Bytes(bytes)));
  EXPECT_EQ(std::get<1>(back), 1234u);
}

TEST(RlpRecords, TypeTexts) {
  EXPECT_EQ(eth::rlp::typeText<uint64_t>(), "uint");
  EXPECT_EQ(eth::rlp::typeText<std::string>(), "string");
  EXPECT_EQ(eth::rlp::typeText<Bytes>(), "seq[byte]");
  EXPECT_EQ(eth::rlp::typeText<bool>(), "bool");
  // The text gives the last index, one less than the array's size.
  EXPECT_EQ(eth::rlp::typeText<ByteArray<64>>(), "array[0..63, byte]");
  EXPECT_EQ(eth::rlp::typeText<std::vector<Capability>>(), "seq[Capability]");
  EXPECT_EQ(eth::rlp::typeText<Hello>(), "helloObj");
  EXPECT_EQ(eth::rlp::typeText<std::vector<Envelope>>(), "seq[Envelope]");
  EXPECT_EQ(eth::rlp::typeText<Mode>(), "RuvoMode");
}

TEST(RlpRecords, HugeListOfOneByteItemsDoesNotReserveHundredsOfMegabytes) {
  // 10 MiB of one-byte items read as envelopes: the first item fails, and
  // the reservation before it stays bounded by the input size.
  const std::size_t n = 10 * 1024 * 1024;
  // A list header of fa says that three length bytes follow, written here from the highest to the
  // lowest.
  Bytes input{0xF8 + 2, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  input.resize(input.size() + n, 0x01);
  const std::size_t capacity = eth::rlp::detail::cappedReserve(static_cast<int64_t>(n), static_cast<int64_t>(n), sizeof(Envelope));
  // The cap is checked directly because the decode below throws whatever was reserved. One
  // Envelope for each announced item would be 10,485,760 times sizeof(Envelope), where the limit
  // is the input size plus 4096 bytes and one element.
  EXPECT_LE(capacity * sizeof(Envelope), n + 4096 + sizeof(Envelope));
  EXPECT_THROW(eth::rlp::decode<std::vector<Envelope>>(toolbin::toImmutableRange(std::move(input))), RlpTypeMismatch);
}

}  // namespace
