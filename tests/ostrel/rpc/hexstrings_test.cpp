/*
 * Pins how hexadecimal text in JSON parameters is judged, read into typed values and written back.
 * The first tests call the bare text checks; later ones go through fromJson, unpackArg and toJson,
 * which add a parameter name to quote. A refusal travels as an exception whose message is compared
 * word for word, while its logText may say less than the message. Public keys pass a second stage,
 * a curve test, which fails with an exception type of its own.
 */
#include "ostrel/rpc/hexstrings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "eth/keys/key_errors.hpp"
#include "support/hex_texts.hpp"

namespace {

using namespace ostrel;

using testsupport::kGx;
using testsupport::kGy;
using testsupport::readError;

TEST(HexData, ValidityTable) {
  // With header true the text needs "0x" or "0X" and then an even number of hex digits, zero
  // digits included. With header false the text is bare digits, so "0x" fails there because x is
  // not one.
  struct Case {
    std::string text;
    bool header;
    bool valid;
  };
  const Case cases[] = {
      {"0x", true, true},        {"0X", true, true},       {"0x00ff", true, true}, {"0XABcd", true, true},
      {"", true, false},         {"0", true, false},       {"00ff", true, false},  {"0x0", true, false},
      {"0x0g", true, false},     {"1x00", true, false},    {"0y00", true, false},  {"0x 0", true, false},
      {"", false, true},         {"ab", false, true},      {"abc", false, false},  {"0x", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHexData(c.text, c.header), c.valid) << '"' << c.text << '"';
}

TEST(HexData, LengthComesFirstForEachType) {
  const std::string d64(64, 'a');
  EXPECT_TRUE(isValidIdentifier(d64));
  EXPECT_TRUE(isValidIdentifier(std::string(64, 'F')));
  EXPECT_FALSE(isValidIdentifier(std::string(63, 'a')));
  EXPECT_FALSE(isValidIdentifier(std::string(65, 'a')));
  // This is 64 characters long, the right length, but x is not a hex digit: identifiers take no
  // prefix.
  EXPECT_FALSE(isValidIdentifier("0x" + std::string(62, 'a')));
  EXPECT_FALSE(isValidIdentifier("g" + std::string(63, 'a')));
  EXPECT_FALSE(isValidIdentifier(std::string(63, 'a') + "-"));

  // The three checks share one signature and one shape, a prefix plus 64 digits, so 66 characters.
  for (auto* test : {&isValidPrivateKey, &isValidSymKey, &isValidHash256}) {
    EXPECT_TRUE(test("0x" + d64));
    EXPECT_TRUE(test("0X" + d64));
    EXPECT_FALSE(test(d64 + "aa"));  // right length, no prefix
    EXPECT_FALSE(test("0x" + d64 + "aa"));
    EXPECT_FALSE(test("0x" + std::string(62, 'a')));
  }
  // 132 characters: the prefix, two format digits, then 64 digits each for x and y. Dropping the
  // two format digits leaves 130 and is refused.
  EXPECT_TRUE(isValidPublicKey("0x04" + std::string(128, 'a')));
  EXPECT_FALSE(isValidPublicKey("0x" + std::string(128, 'a')));
  EXPECT_TRUE(isValidTopic("0x12345678"));
  EXPECT_FALSE(isValidTopic("0x123456"));
  EXPECT_FALSE(isValidTopic("0x1234567z"));
}

TEST(HexData, ErrorTextsQuoteNameAndText) {
  EXPECT_EQ(readError<Identifier>(Json("0x1"), "id"),
            "When marshalling from JSON, parameter \"id\" is not valid as a identifier \"0x1\"");
  EXPECT_EQ(readError<RawPublicKey>(Json(""), "sig"),
            "When marshalling from JSON, parameter \"sig\" is not valid as a public key \"\"");
  EXPECT_EQ(readError<Topic>(Json("0x1"), "topic"),
            "When marshalling from JSON, parameter \"topic\" is not valid as a topic \"0x1\"");
  EXPECT_EQ(readError<HexDataText>(Json("0x123"), "payload"),
            "When marshalling from JSON, parameter \"payload\" is not valid as Ethereum data \"0x123\"");
  EXPECT_EQ(readError<Bytes>(Json("00"), "payload"),
            "When marshalling from JSON, parameter \"payload\" is not valid as a hex data \"00\"");
  EXPECT_EQ(readError<Hash256>(Json("0x00"), "hash"),
            "When marshalling from JSON, parameter \"hash\" is not valid as a Hash256 \"0x00\"");
  // The kind is tested before the text.
  EXPECT_EQ(readError<Identifier>(Json(5), "id"), "Parameter [id] expected JString but got JInt");
  EXPECT_EQ(readError<HexDataText>(Json(nullptr), "payload"), "Parameter [payload] expected JString but got JNull");
}

TEST(HexData, LogTextShowsLengthNotText) {
  // The text has 9 characters, the prefix and 7 digits; the odd digit count makes fromJson throw.
  // The exception then carries two texts: the message quotes the payload, the log text gives its
  // length.
  try {
    HexDataText payload;
    fromJson(Json("0xdeadbee"), "payload", payload);
    FAIL();
  } catch (const HexTextError& e) {
    EXPECT_NE(std::string(e.what()).find("deadbee"), std::string::npos);
    EXPECT_EQ(e.logText.find("deadbee"), std::string::npos);
    EXPECT_NE(e.logText.find("length 9"), std::string::npos);
  }
  // Ids, topics and public keys are no secrets: their log text is the message.
  try {
    Topic topic;
    fromJson(Json("0x1234"), "topic", topic);
    FAIL();
  } catch (const HexTextError& e) {
    EXPECT_EQ(e.logText, e.what());
  }
}

TEST(HexData, ValuesReadAndWriteBack) {
  EXPECT_EQ(unpackArg<Topic>(Json("0x12345678"), "t"), (Topic{0x12, 0x34, 0x56, 0x78}));
  // The output is built from the four bytes, so the "0X" and the capitals of the input are lost.
  EXPECT_EQ(toJson(unpackArg<Topic>(Json("0X1234ABCD"), "t")), Json("0x1234abcd"));
  EXPECT_EQ(toJson(Bytes{}), Json("0x"));
  EXPECT_EQ(toJson(Bytes{0, 255}), Json("0x00ff"));
  EXPECT_EQ(unpackArg<Bytes>(Json("0x00Ff"), "b"), (Bytes{0, 255}));
  EXPECT_EQ(unpackArg<Bytes>(Json("0x"), "b"), Bytes{});
  // HexDataText checks the text but keeps it, capital X included, where Bytes decodes it.
  EXPECT_EQ(unpackArg<HexDataText>(Json("0X"), "b").value, "0X");

  Hash256 hash = unpackArg<Hash256>(Json("0x" + std::string(64, 'F')), "h");
  EXPECT_EQ(hash.data[31], 0xff);
  EXPECT_EQ(toJson(hash), Json("0x" + std::string(64, 'f')));

  // An identifier is kept exactly as sent.
  EXPECT_EQ(unpackArg<Identifier>(Json(std::string(64, 'A')), "id").value, std::string(64, 'A'));
}

// The client side's public key: the text's test, the raw x|y bytes and the
// curve test, without the key library, refusing what the library refuses.
TEST(HexData, RawPublicKeysReadAndWriteBack) {
  // The two digits after the prefix are not compared; writing gives "04".
  std::string upper = kGx + kGy;
  // toupper needs a value that fits unsigned char, hence the cast before the call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const RawPublicKey g = unpackArg<RawPublicKey>(Json("0X05" + upper), "sig");
  // The 64 bytes hold x at 0 to 31 and y at 32 to 63, without the format byte.
  EXPECT_EQ(g.data[0], 0x79);
  EXPECT_EQ(g.data[32], 0x48);
  EXPECT_EQ(g.data[63], 0xb8);
  EXPECT_EQ(toJson(g), Json("0x04" + kGx + kGy));

  // p itself, a coordinate just past the curve's point, and the origin.
  const std::string p = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
  // Each text has the right length and digits, so it gets past the text check and fails on the
  // curve. kGy ends in the digit 8, so swapping in 9 gives y + 1.
  for (const std::string& xy : {std::string(128, '0'), kGx + kGy.substr(0, 63) + "9", p + kGy, kGx + p}) {
    RawPublicKey key;
    EXPECT_THROW(fromJson(Json("0x04" + xy), "sig", key), eth::keys::EthKeysException) << xy;
  }
  // -G (y negated) is a point too.
  const std::string minusGy = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
  // The negated y is p - y; in the last byte 0x2f - 0xb8 borrows and leaves 0x77.
  EXPECT_EQ(unpackArg<RawPublicKey>(Json("0x04" + kGx + minusGy), "sig").data[63], 0x77);
  EXPECT_EQ(readError<RawPublicKey>(Json("0x" + kGx + kGy), "sig"),
            "When marshalling from JSON, parameter \"sig\" is not valid as a public key \"0x" + kGx + kGy + "\"");
  EXPECT_EQ(readError<RawPublicKey>(Json(4), "sig"), "Parameter [sig] expected JString but got JInt");
}

TEST(HexData, ValidateHexData) {
  EXPECT_NO_THROW(validateHexData("0x"));
  // A direct call has no parameter name to quote, so the error is a ValueError with a wording of
  // its own.
  try {
    validateHexData("0x1");
    FAIL();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid hex data format for Ethereum: 0x1");
  }
  EXPECT_EQ(hexDataStr("0xab").value, "0xab");
}

TEST(HexData, OptionalsAndSequences) {
  // The optional starts filled, which shows that null clears an old value instead of leaving it.
  std::optional<Topic> t = Topic{1, 2, 3, 4};
  fromJson(Json(nullptr), "topic", t);
  EXPECT_FALSE(t);
  fromJson(Json("0x01020304"), "topic", t);
  EXPECT_EQ(t, (Topic{1, 2, 3, 4}));
  EXPECT_EQ(toJson(std::optional<Topic>{}), Json(nullptr));

  const auto topics = unpackArg<std::vector<Topic>>(Json::parse(R"(["0x00000001","0x00000002"])"), "topics");
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[1][3], 2);
  // A bad element is reported under the sequence's name, not an index.
  EXPECT_EQ(readError<std::vector<Topic>>(Json::parse(R"(["0x00000001",3])"), "topics"),
            "Parameter [topics] expected JString but got JInt");
  EXPECT_EQ(readError<std::vector<Topic>>(Json("0x00000001"), "topics"),
            "Parameter [topics] expected JArray but got JString");
}

}  // namespace
