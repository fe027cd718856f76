/*
 * Checks the JSON reading and writing of the key types backed by the key library: symmetric,
 * private and public. A key text first has to pass a text check, whose refusal is a HexTextError
 * with a message and a log text. Private and public keys then go through the curve's own rules,
 * which raise EthKeysException. Several expectations rest on private key 1, whose public key is
 * the curve's generator, the point held in kGx and kGy.
 */
#include "ostrel/rpc/key_hexstrings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/hex_texts.hpp"

namespace {

using namespace ostrel;

using testsupport::kGx;
using testsupport::kGy;
using testsupport::readError;

// The number 1 as 32 big-endian bytes: 63 zero digits and a 1, so the set byte is data[31].
const std::string kKeyOne = "0x" + std::string(63, '0') + "1";

TEST(KeyHexData, ErrorTextsQuoteNameAndText) {
  EXPECT_EQ(readError<SymKey>(Json("0x12"), "key"),
            "When marshalling from JSON, parameter \"key\" is not valid as a symmetric key \"0x12\"");
  EXPECT_EQ(readError<PrivateKey>(Json("x"), "key"),
            "When marshalling from JSON, parameter \"key\" is not valid as a private key \"x\"");
  EXPECT_EQ(readError<PublicKey>(Json(""), "sig"),
            "When marshalling from JSON, parameter \"sig\" is not valid as a public key \"\"");
  EXPECT_EQ(readError<SymKey>(Json(true), "key"), "Parameter [key] expected JString but got JBool");
}

TEST(KeyHexData, SecretKeysLogTheirLengthNotTheirText) {
  // The loop variable is a std::string, so the test against "sym" below compares characters, not
  // pointers.
  for (const std::string name : {"sym", "private"}) {
    try {
      if (name == "sym") {
        SymKey key;
        fromJson(Json("0xdeadbeef"), "key", key);
      } else {
        PrivateKey key;
        fromJson(Json("0xdeadbeef"), "key", key);
      }
      FAIL() << name;
    } catch (const HexTextError& e) {
      EXPECT_NE(std::string(e.what()).find("deadbeef"), std::string::npos) << name;
      EXPECT_EQ(e.logText.find("deadbeef"), std::string::npos) << name;
      EXPECT_NE(e.logText.find("length 10"), std::string::npos) << name;
    }
  }
  // A public key is no secret: its log text is the message.
  try {
    PublicKey key;
    fromJson(Json("0x04"), "sig", key);
    FAIL();
  } catch (const HexTextError& e) {
    EXPECT_EQ(e.logText, e.what());
  }
}

TEST(KeyHexData, KeysReadAndWriteBack) {
  const PrivateKey one = unpackArg<PrivateKey>(Json(kKeyOne), "key");
  EXPECT_EQ(one.data[31], 1);
  EXPECT_EQ(toJson(one), Json(kKeyOne));
  const PublicKey g = eth::keys::getPublicKey(one);
  EXPECT_EQ(toJson(g), Json("0x04" + kGx + kGy));

  // The two digits after the prefix are not compared; writing gives "04".
  std::string upper = kGx + kGy;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Equality with g shows that the format digits 05 do not reach the stored key.
  EXPECT_EQ(unpackArg<PublicKey>(Json("0x05" + upper), "sig"), g);
  EXPECT_EQ(toJson(unpackArg<PublicKey>(Json("0X05" + upper), "sig")), Json("0x04" + kGx + kGy));

  const std::string symText = "0x" + std::string(62, 'A') + "01";
  EXPECT_EQ(toJson(unpackArg<SymKey>(Json(symText), "k")), Json("0x" + std::string(62, 'a') + "01"));

  // The templates of the layer below reach the key overloads.
  EXPECT_EQ(toJson(std::optional<PublicKey>{g}), Json("0x04" + kGx + kGy));
  EXPECT_EQ(toJson(std::optional<PublicKey>{}), Json(nullptr));
  const auto keys = unpackArg<std::vector<PublicKey>>(Json::array({"0x04" + kGx + kGy}), "keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], g);
  // The qualified name switches off argument-dependent lookup, so the overload has to be found in
  // ostrel itself.
  EXPECT_EQ(ostrel::toJson(g), Json("0x04" + kGx + kGy));
}

TEST(KeyHexData, KeysTheCurveRefusesAreNotRecoverable) {
  PrivateKey key;
  // A private key must lie from 1 to the curve order minus 1: zero is too small and 64 digits f
  // are too large. Both pass the text check.
  EXPECT_THROW(fromJson(Json("0x" + std::string(64, '0')), "key", key), eth::keys::EthKeysException);
  EXPECT_THROW(fromJson(Json("0x" + std::string(64, 'f')), "key", key), eth::keys::EthKeysException);
  PublicKey pub;
  EXPECT_THROW(fromJson(Json("0x04" + std::string(128, '0')), "sig", pub), eth::keys::EthKeysException);
  // x of the generator with y + 1 is not a point.
  EXPECT_THROW(fromJson(Json("0x04" + kGx + kGy.substr(0, 63) + "9"), "sig", pub), eth::keys::EthKeysException);
}

}  // namespace
