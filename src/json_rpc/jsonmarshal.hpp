// Strict decoding of RPC parameters from JSON and encoding of results.
//
// A value must have the JSON kind its type asks for. The one conversion: a float
// also takes a JSON integer (JSON has one number type; web clients write 1.0 as
// 1); an integer never takes a float. Every decoding failure throws a
// recoverable error whose text is meant for the client.
//
// Extending: declare `void fromJson(const Json&, const std::string& argName, T&)`
// and `Json toJson(const T&)` in T's own namespace (found by argument-dependent
// lookup from the templates below). Records list their members once:
//
//   struct Msg {
//     std::optional<std::string> note;  // optional: absent and null are the same
//     uint64_t ttl;                     // required: absence is a KeyError
//     static constexpr auto jsonFields = std::tuple{json_rpc::jsonField("note", &Msg::note),
//                                                   json_rpc::jsonField("ttl", &Msg::ttl)};
//   };
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_rpc/json.hpp"
#include "toolbin/errors.hpp"

namespace json_rpc {

// The JSON kinds with the names error texts give them.
enum class JsonKind : uint8_t { JNull = 0, JBool = 1, JInt = 2, JFloat = 3, JString = 4, JObject = 5, JArray = 6 };

JsonKind kindOf(const Json& node);
std::string_view name(JsonKind kind);

// Throws ValueError "Parameter [argName] expected <expected> but got <actual>" when the kinds differ.
void expect(JsonKind actual, JsonKind expected, std::string_view argName);

// "params" must be an array of exactly `count` elements.
void checkParamCount(const Json& params, size_t count);

// An unsigned value takes the integer's 64-bit pattern (-1 becomes 2^64 - 1).
void fromJson(const Json& node, const std::string& argName, uint64_t& result);
// A float takes a JFloat or a JInt (integers beyond 2^53 round to the nearest double).
void fromJson(const Json& node, const std::string& argName, double& result);
void fromJson(const Json& node, const std::string& argName, std::string& result);
void fromJson(const Json& node, const std::string& argName, bool& result);

template <class T>
void fromJson(const Json& node, const std::string& argName, std::optional<T>& result);
template <class T>
void fromJson(const Json& node, const std::string& argName, std::vector<T>& result);

// ---- records -------------------------------------------------------------

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr JsonField<T, M> jsonField(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
concept JsonRecord = requires { T::jsonFields; };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <JsonRecord T>
void fromJson(const Json& node, const std::string& argName, T& result) {
  expect(kindOf(node), JsonKind::JObject, argName);
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_reference_t<decltype(result.*(field.member))>;
              const std::string key(field.key);
              const auto it = node.find(key);
              if constexpr (detail::IsOptional<M>::value) {
                const Json null;
                fromJson(it == node.end() ? null : *it, key, result.*(field.member));
              } else {
                if (it == node.end()) throw toolbin::KeyError("key not found: " + key);
                fromJson(*it, key, result.*(field.member));
              }
            }(),
            ...);  // members in declaration order; the first failure ends decoding
      },
      T::jsonFields);
}

// ---- containers ----------------------------------------------------------

template <class T>
void fromJson(const Json& node, const std::string& argName, std::optional<T>& result) {
  if (node.is_null()) {
    result.reset();
    return;
  }
  T value{};
  fromJson(node, argName, value);
  result = std::move(value);
}

// Each element is decoded under the list's own name.
template <class T>
void fromJson(const Json& node, const std::string& argName, std::vector<T>& result) {
  expect(kindOf(node), JsonKind::JArray, argName);
  result.clear();
  result.reserve(node.size());
  for (const auto& element : node) {
    T value{};
    fromJson(element, argName, value);
    result.push_back(std::move(value));
  }
}

// A fresh value of T decoded from `node` under `argName`.
template <class T>
T unpackArg(const Json& node, const std::string& argName) {
  T result{};
  fromJson(node, argName, result);
  return result;
}

// Checks the parameter list, then decodes element i as Ts[i] under names[i], first to last.
template <class... Ts, class... Names>
std::tuple<Ts...> unpackParams(const Json& params, const Names&... names) {
  static_assert(sizeof...(Ts) == sizeof...(Names), "one name per parameter");
  checkParamCount(params, sizeof...(Ts));
  const std::array<std::string, sizeof...(Names)> nameList{std::string(names)...};
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>{unpackArg<Ts>(params[I], nameList[I])...};  // braces: left to right
  }(std::index_sequence_for<Ts...>{});
}

// ---- encoding ------------------------------------------------------------

// Unsigned values are written as the signed integer of the same 64 bits,
// so 2^63 and above appear negative.
template <class U>
  requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
Json toJson(U value) {
  return Json(static_cast<int64_t>(static_cast<uint64_t>(value)));
}
template <class I>
  requires(std::is_integral_v<I> && std::is_signed_v<I>)
Json toJson(I value) {
  return Json(static_cast<int64_t>(value));
}
inline Json toJson(bool value) { return Json(value); }
inline Json toJson(double value) { return Json(value); }
inline Json toJson(const std::string& value) { return Json(value); }

template <class T>
Json toJson(const std::optional<T>& value);
template <class T>
Json toJson(const std::vector<T>& value);

template <JsonRecord T>
Json toJson(const T& record) {
  Json out = Json::object();
  std::apply([&](const auto&... field) { ((out[std::string(field.key)] = toJson(record.*(field.member))), ...); },
             T::jsonFields);
  return out;
}

template <class T>
Json toJson(const std::optional<T>& value) {
  return value ? toJson(*value) : Json(nullptr);
}

template <class T>
Json toJson(const std::vector<T>& value) {
  Json out = Json::array();
  for (const auto& e : value) out.push_back(toJson(e));
  return out;
}

}  // namespace json_rpc
