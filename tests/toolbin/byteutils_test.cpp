/*
 * Exercises hex encoding and the three ways of decoding: to a sequence, to a new fixed array, and
 * into part of an existing array. Bad lengths and bounds must raise AssertionDefect, while a
 * character that is not a hex digit raises ValueError. The last test ties both directions
 * together.
 */
#include "toolbin/byteutils.hpp"

#include <gtest/gtest.h>

namespace {

using toolbin::AssertionDefect;
using toolbin::Bytes;
using toolbin::ValueError;

TEST(Hex, PrintsLowerCaseWithoutPrefix) {
  EXPECT_EQ(toolbin::toHexAux(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(toolbin::toHexAux(Bytes{}), "");
  EXPECT_EQ(toolbin::toHex(Bytes{0x0A}), "0a");
}

TEST(Hex, SeqByteAcceptsPrefixAndEitherCase) {
  const Bytes expected{0x0A, 0xFF};
  for (const char* text : {"0x0aFF", "0X0aff", "0aff"}) EXPECT_EQ(toolbin::hexToSeqByte(text), expected) << text;
  EXPECT_TRUE(toolbin::hexToSeqByte("").empty());
  EXPECT_TRUE(toolbin::hexToSeqByte("0x").empty());
}

TEST(Hex, SeqByteRefusesOddLengthBeforeReadingDigits) {
  // "0gz" would fail on 'g' if digits were read first.
  for (const char* text : {"abc", "0xabc", "0gz"}) EXPECT_THROW(toolbin::hexToSeqByte(text), AssertionDefect) << text;
}

TEST(Hex, BadDigitIsValueErrorNamingTheLeftmostCharacter) {
  try {
    // The prefix is skipped and '0' is valid, so 'g' is the first character to fail.
    toolbin::hexToSeqByte("0x0g");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "gis not a hexademical character");
  }
  try {
    // Both characters are bad; naming 'z' requires the high digit of a pair to be decoded first.
    toolbin::hexToSeqByte("zq");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "zis not a hexademical character");
  }
  EXPECT_THROW(toolbin::readHexChar(' '), ValueError);
  EXPECT_EQ(toolbin::readHexChar('F'), 15);
  EXPECT_EQ(toolbin::readHexChar('a'), 10);
  EXPECT_EQ(toolbin::readHexChar('9'), 9);
}

TEST(Hex, FixedArrayForm) {
  const toolbin::ByteArray<4> expected{1, 2, 3, 4};
  EXPECT_EQ(toolbin::hexToByteArray<4>("0x01020304"), expected);
  EXPECT_EQ(toolbin::hexToByteArray<4>("01020304"), expected);
  EXPECT_EQ(toolbin::hexToByteArray<4>("0x0102030405"), expected);  // extra digits ignored
  // Three bytes cannot fill four places, so short input is refused rather than padded with zeros.
  EXPECT_THROW(toolbin::hexToByteArray<4>("0x010203"), AssertionDefect);
  EXPECT_THROW(toolbin::hexToByteArray<4>(""), AssertionDefect);
  EXPECT_THROW(toolbin::hexToByteArray<4>("0x0102030g"), ValueError);
}

TEST(Hex, PartialDecodeChecksBoundsAndNeverReadsPastTheText) {
  toolbin::ByteArray<4> out{};
  // The bounds are inclusive indexes into out, whose last is 3, so 4 is refused even though the
  // text has enough digits.
  EXPECT_THROW(toolbin::hexToByteArray("00000000", out, 2, 4), AssertionDefect);
  EXPECT_THROW(toolbin::hexToByteArray("00000000", out, -1, 1), AssertionDefect);
  EXPECT_THROW(toolbin::hexToByteArray("00000000", out, 2, 1), AssertionDefect);
  // Positions 2..3 take their digits at text positions 4..7; a 4-digit text
  // satisfies the count but does not reach them.
  EXPECT_THROW(toolbin::hexToByteArray("0a0b", out, 2, 3), AssertionDefect);
  // Text positions are counted after the prefix: byte 2 comes from digits 4 and 5 ("0a"), byte 3
  // from digits 6 and 7 ("0b").
  toolbin::hexToByteArray("0x00000a0b", out, 2, 3);
  EXPECT_EQ(out, (toolbin::ByteArray<4>{0, 0, 0x0A, 0x0B}));
}

TEST(Hex, RoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(toolbin::hexToSeqByte(toolbin::toHexAux(all)), all);
}

}  // namespace
