/*
 * Tests, decodes and writes the hex texts of the RPC interface. A hex reader hands its JSON node
 * to checkedHexText, which demands a string and applies the type's test, raising HexTextError on
 * failure; only then is the text converted. The conversions depend on that order, since toTopic
 * and toRawPublicKey make no length or digit test of their own. A raw public key must also pass
 * onCurve. The writers go the other way, from bytes to prefixed digits.
 */
#include "ostrel/rpc/hexstrings.hpp"

#include "bigword/bigword.hpp"
#include "bigword/io.hpp"
#include "eth/keys/key_errors.hpp"
#include "toolbin/byteutils.hpp"

namespace ostrel {

namespace {

using json_rpc::JsonKind;

constexpr bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The string of `n`, or the kind error naming `argName`.
const std::string& stringOf(const Json& n, const std::string& argName) {
  json_rpc::expect(json_rpc::kindOf(n), JsonKind::JString, argName);
  // get_ref needs a string node, so the kind is checked first. The reference points into n and
  // must not outlive it.
  return n.get_ref<const std::string&>();
}

// Raises the error of a text that failed the test of the type named by `suffix`.
// A secret (a key, a payload) is shown to logs by its length only.
[[noreturn]] void raiseInvalid(const std::string& argName, std::string_view suffix, const std::string& text,
                               bool secret) {
  std::string head = invalidMsg(argName);
  head += suffix;
  // For argName "topics" and text "0x12" the message ends: parameter "topics" is not valid as a
  // topic "0x12". With secret set, the log form would end in "..." (length 4) instead, while the
  // message still quotes the text.
  std::string message = head + "\"" + text + "\"";
  std::string forLog = secret ? head + "\"...\" (length " + std::to_string(text.size()) + ")" : message;
  throw HexTextError(std::move(message), std::move(forLog));
}

constexpr bool kSecret = true;

// checkedHexText takes a pointer to a one-argument test, and a default argument is not part of a
// function's type, so isValidHexData can't be passed directly.
bool isValidHexDataWithHeader(std::string_view value) { return isValidHexData(value); }

std::string prefixed(toolbin::ByteView bytes) { return "0x" + toolbin::toHex(bytes); }

}  // namespace

bool isValidHexData(std::string_view value, bool header) {
  size_t start = 0;
  if (header) {
    if (value.size() < 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return false;
    start = 2;
  }
  // The prefix is counted too, but its two characters don't change the parity: "0x123" has 5
  // characters and is refused.
  if (value.size() % 2 != 0) return false;
  for (size_t i = start; i < value.size(); ++i)
    if (!isHexDigit(value[i])) return false;
  return true;
}

bool isValidIdentifier(std::string_view value) { return value.size() == 64 && isValidHexData(value, false); }
bool isValidPrivateKey(std::string_view value) { return value.size() == 66 && isValidHexData(value); }
bool isValidSymKey(std::string_view value) { return value.size() == 66 && isValidHexData(value); }
bool isValidHash256(std::string_view value) { return value.size() == 66 && isValidHexData(value); }
// 132 is 2 for the prefix, 2 for the leading digits and 128 for x and y. The leading pair may be
// any hex digits here, not just 04.
bool isValidPublicKey(std::string_view value) { return value.size() == 132 && isValidHexData(value); }
bool isValidTopic(std::string_view value) { return value.size() == 10 && isValidHexData(value); }

std::string invalidMsg(std::string_view name) {
  std::string text = "When marshalling from JSON, parameter \"";
  text += name;
  text += "\" is not valid";
  return text;
}

void validateHexData(std::string_view value) {
  if (!isValidHexData(value)) throw toolbin::ValueError("Invalid hex data format for Ethereum: " + std::string(value));
}

HexDataText hexDataStr(std::string value) {
  validateHexData(value);
  return HexDataText{std::move(value)};
}

const std::string& checkedHexText(const Json& n, const std::string& argName, bool (*valid)(std::string_view),
                                  std::string_view suffix, bool secret) {
  const std::string& text = stringOf(n, argName);
  if (!valid(text)) raiseInvalid(argName, suffix, text, secret);
  return text;
}

Topic toTopic(std::string_view text) { return toolbin::hexToByteArray<4>(text); }

// Whether x|y is a point of secp256k1 (y^2 = x^3 + 7 mod p, both below p): the
// test the curve library makes of an uncompressed key, done here so that the
// client side needs no curve library.
bool onCurve(const toolbin::ByteArray<64>& xy) {
  using U = bigword::StUint<512>;
  // Reads the 32 bytes at `at` as a big-endian number: they go into the low half of a 64-byte
  // buffer whose high half stays zero, so the value is below 2^256.
  const auto coordinate = [&](std::size_t at) {
    toolbin::ByteArray<64> wide{};
    std::copy_n(xy.begin() + static_cast<std::ptrdiff_t>(at), 32, wide.begin() + 32);
    return bigword::readUintBE<512>(wide);
  };
  const U p = (bigword::one<512>() << 256) - (bigword::one<512>() << 32) - bigword::stuint<512>(977);
  const U x = coordinate(0), y = coordinate(32);
  if (x >= p || y >= p) return false;
  // With x and y below p, which is under 2^256, each product fits in 512 bits. x * x is reduced
  // before the second multiplication because the full cube could need 768 bits and would wrap.
  return (y * y) % p == ((x * x) % p * x + bigword::stuint<512>(7)) % p;
}

RawPublicKey toRawPublicKey(std::string_view text) {
  RawPublicKey key{toolbin::hexToByteArray<64>(text.substr(4))};
  if (!onCurve(key.data)) throw eth::keys::EthKeysException("Invalid public key!");
  return key;
}

// ---- readers ---------------------------------------------------------------

void fromJson(const Json& n, const std::string& argName, Identifier& result) {
  result.value = checkedHexText(n, argName, &isValidIdentifier, " as a identifier ");
}

void fromJson(const Json& n, const std::string& argName, HexDataText& result) {
  // hexDataStr repeats the test, but a bad text has already failed in checkedHexText, so the
  // caller sees the HexTextError that names the parameter rather than the plain ValueError.
  result = hexDataStr(checkedHexText(n, argName, &isValidHexDataWithHeader, " as Ethereum data ", kSecret));
}

void fromJson(const Json& n, const std::string& argName, RawPublicKey& result) {
  result = toRawPublicKey(checkedHexText(n, argName, &isValidPublicKey, " as a public key "));
}

void fromJson(const Json& n, const std::string& argName, Topic& result) {
  result = toTopic(checkedHexText(n, argName, &isValidTopic, " as a topic "));
}

void fromJson(const Json& n, const std::string& argName, Bytes& result) {
  result = toolbin::hexToSeqByte(checkedHexText(n, argName, &isValidHexDataWithHeader, " as a hex data ", kSecret));
}

void fromJson(const Json& n, const std::string& argName, Hash256& result) {
  const std::string& text = checkedHexText(n, argName, &isValidHash256, " as a Hash256 ");
  toolbin::hexToByteArray(text, result.data, 0, static_cast<int64_t>(result.data.size()) - 1);
}

void fromJson(const Json& n, const std::string& argName, int64_t& result) {
  json_rpc::expect(json_rpc::kindOf(n), JsonKind::JInt, argName);
  // The stored form decides how the number is fetched: a parsed 5 is held as unsigned and takes
  // the first branch, -5 is held as signed and takes the second.
  result = n.is_number_unsigned() ? static_cast<int64_t>(n.get<uint64_t>()) : n.get<int64_t>();
}

// ---- writers ---------------------------------------------------------------

Json toJson(const RawPublicKey& key) { return Json("0x04" + toolbin::toHex(key.data)); }
Json toJson(const Topic& topic) { return Json(prefixed(topic)); }
Json toJson(const Bytes& bytes) { return Json(prefixed(bytes)); }
Json toJson(const Hash256& hash) { return Json(prefixed(hash.data)); }

}  // namespace ostrel
