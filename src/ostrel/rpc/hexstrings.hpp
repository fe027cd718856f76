// Hex text of the RPC interface: identifiers, topics, hashes, byte data and
// public keys in their raw form, as JSON strings, with their validity tests,
// readers and writers.
//
// Input takes "0x" or "0X" and digits of either case and is tested for its
// exact length before it is converted; everything written uses "0x" and
// lower-case digits, public keys "0x04" and the 128 digits of x then y.
// Identifiers alone travel without a prefix.
//
// Nothing here needs the key library, so the client side (tamsel) carries
// this layer without it. The key-typed values (private, public and symmetric
// keys tested by that library) have their readers and writers in
// key_hexstrings.hpp, in the API layer, beside the node's methods.
//
// The readers and writers are overloads of `fromJson(node, argName, result)`
// and `toJson(value)` in this namespace, with templates for optional values
// and sequences that see them. They are kept here rather than in the generic
// marshalling layer because several of the types are aliases of std types
// (Topic is a std::array, byte data a std::vector), which argument-dependent
// lookup cannot reach from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ciphra/hash.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace ostrel {

using json_rpc::Json;
using toolbin::Bytes;
using Hash256 = ciphra::MDigest;
// The envelope topic: the same type as the message layer's
// whisper_types::Topic (key_hexstrings.hpp holds the two together), named
// here so that the API's text layer needs nothing of the message layer.
using Topic = toolbin::ByteArray<4>;

// A public key as its text carries it: the 64 bytes of x then y, tested to be
// a point of the curve without the key library.
// The client side's records hold their keys in this form; the node's hold
// eth::keys::PublicKey, which the key library tests (key_hexstrings.hpp).
struct RawPublicKey {
  toolbin::ByteArray<64> data{};
  friend bool operator==(const RawPublicKey&, const RawPublicKey&) = default;
};

// The id of a key pair, a symmetric key or a filter: 64 hex digits, no
// prefix, compared as exact text (an upper-case copy names nothing).
struct Identifier {
  std::string value;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};
struct IdentifierHash {
  size_t operator()(const Identifier& id) const noexcept { return std::hash<std::string>{}(id.value); }
};
inline void formatLogValue(std::string& out, const Identifier& id) { out.append(id.value); }

// Byte data as "0x" and an even number of digits. It carries payloads, so it
// has no log formatter.
struct HexDataText {
  std::string value;
  friend bool operator==(const HexDataText&, const HexDataText&) = default;
};
void formatLogValue(std::string&, const HexDataText&) = delete;

// A text that failed its test. The message quotes the text, as callers are
// told; `logText` is what a log may show: for keys and byte data the same
// with the text replaced by its length.
class HexTextError : public toolbin::ValueError {
public:
  HexTextError(std::string message, std::string forLog)
      : toolbin::ValueError(std::move(message)), logText(std::move(forLog)) {}
  const char* typeName() const noexcept override { return "HexTextError"; }
  std::string logText;
};

// ---- tests ---------------------------------------------------------------

// With `header`: "0x"/"0X" first; then an even length and hex digits only.
// "0x" alone, and without header the empty text, are valid.
bool isValidHexData(std::string_view value, bool header = true);
bool isValidIdentifier(std::string_view value);  // 64 digits, no prefix
bool isValidPrivateKey(std::string_view value);  // prefix and 64 digits
bool isValidSymKey(std::string_view value);      // prefix and 64 digits
bool isValidHash256(std::string_view value);     // prefix and 64 digits
bool isValidPublicKey(std::string_view value);   // prefix, 2 digits, 128 digits
bool isValidTopic(std::string_view value);       // prefix and 8 digits

// "When marshalling from JSON, parameter "<name>" is not valid".
std::string invalidMsg(std::string_view name);
// ValueError "Invalid hex data format for Ethereum: <value>" unless isValidHexData.
void validateHexData(std::string_view value);
HexDataText hexDataStr(std::string value);

// The string of `n` when it passes `valid`. Otherwise the kind error, or
// HexTextError with `suffix` (" as a topic ") after invalidMsg(argName) and
// the quoted text; with `secret` its log text shows the length instead. The
// readers here and in key_hexstrings.hpp share it.
const std::string& checkedHexText(const Json& n, const std::string& argName, bool (*valid)(std::string_view),
                                  std::string_view suffix, bool secret = false);

// ---- conversions of texts that passed their test ---------------------------

Topic toTopic(std::string_view text);
// The two digits after the prefix are skipped unread.
// Raises EthKeysException "Invalid public key!" for a point not on the curve.
RawPublicKey toRawPublicKey(std::string_view text);

// ---- readers ---------------------------------------------------------------
// A wrong JSON kind raises the kind error; a text that fails its test raises
// HexTextError; both are recoverable. A public key off the curve is not.

void fromJson(const Json& n, const std::string& argName, Identifier& result);
void fromJson(const Json& n, const std::string& argName, HexDataText& result);
// The public-key text's test (" as a public key "), then the curve's.
void fromJson(const Json& n, const std::string& argName, RawPublicKey& result);
void fromJson(const Json& n, const std::string& argName, Topic& result);
// The client side reads byte data and hashes that a node writes.
void fromJson(const Json& n, const std::string& argName, Bytes& result);
void fromJson(const Json& n, const std::string& argName, Hash256& result);

// The plain kinds, strict as in the generic layer.
inline void fromJson(const Json& n, const std::string& argName, uint64_t& result) {
  json_rpc::fromJson(n, argName, result);
}
void fromJson(const Json& n, const std::string& argName, int64_t& result);
inline void fromJson(const Json& n, const std::string& argName, double& result) {
  json_rpc::fromJson(n, argName, result);
}
inline void fromJson(const Json& n, const std::string& argName, bool& result) {
  json_rpc::fromJson(n, argName, result);
}
inline void fromJson(const Json& n, const std::string& argName, std::string& result) {
  json_rpc::fromJson(n, argName, result);
}

template <class T>
void fromJson(const Json& n, const std::string& argName, std::optional<T>& result);
template <class T>
void fromJson(const Json& n, const std::string& argName, std::vector<T>& result);

// JSON null is none; anything else is read as T.
template <class T>
void fromJson(const Json& n, const std::string& argName, std::optional<T>& result) {
  if (n.is_null()) {
    result.reset();
    return;
  }
  result.emplace();
  fromJson(n, argName, *result);
}

// Every element is read under the sequence's own name.
template <class T>
void fromJson(const Json& n, const std::string& argName, std::vector<T>& result) {
  json_rpc::expect(json_rpc::kindOf(n), json_rpc::JsonKind::JArray, argName);
  result.clear();
  result.resize(n.size());
  for (size_t i = 0; i < n.size(); ++i) fromJson(n[i], argName, result[i]);
}

// A fresh value of T read from `n`.
template <class T>
T unpackArg(const Json& n, const std::string& argName) {
  T result{};
  fromJson(n, argName, result);
  return result;
}

// ---- writers ---------------------------------------------------------------

inline Json toJson(const Identifier& id) { return Json(id.value); }
inline Json toJson(const HexDataText& data) { return Json(data.value); }
Json toJson(const RawPublicKey& key);  // "0x04" and 128 digits
Json toJson(const Topic& topic);       // "0x" and 8 digits
Json toJson(const Bytes& bytes);     // "0x" and 2 digits per byte; "0x" when empty
Json toJson(const Hash256& hash);    // "0x" and 64 digits

inline Json toJson(uint64_t value) { return json_rpc::toJson(value); }  // same 64 bits, signed
inline Json toJson(uint32_t value) { return json_rpc::toJson(value); }
inline Json toJson(int64_t value) { return json_rpc::toJson(value); }
inline Json toJson(double value) { return json_rpc::toJson(value); }
inline Json toJson(bool value) { return json_rpc::toJson(value); }
inline Json toJson(const std::string& value) { return json_rpc::toJson(value); }

template <class T>
Json toJson(const std::optional<T>& value);
template <class T>
Json toJson(const std::vector<T>& values);

template <class T>
Json toJson(const std::optional<T>& value) {
  return value ? toJson(*value) : Json(nullptr);
}

template <class T>
Json toJson(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(toJson(v));
  return out;
}

}  // namespace ostrel
