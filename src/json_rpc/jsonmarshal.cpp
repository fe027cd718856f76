/*
 * Checks that JSON parameters have the expected kind and converts them to C++ scalars. Each
 * decoder maps the node to a JsonKind, lets expect() throw on a mismatch, and only then reads the
 * value, so a failed decode leaves the result untouched.
 */
#include "json_rpc/jsonmarshal.hpp"

namespace json_rpc {

JsonKind kindOf(const Json& node) {
  switch (node.type()) {
    case Json::value_t::boolean: return JsonKind::JBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return JsonKind::JInt;
    case Json::value_t::number_float: return JsonKind::JFloat;
    case Json::value_t::string: return JsonKind::JString;
    case Json::value_t::object: return JsonKind::JObject;
    case Json::value_t::array: return JsonKind::JArray;
    // These share JNull, so an error text reports a binary value as JNull too.
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return JsonKind::JNull;
}

std::string_view name(JsonKind kind) {
  // Indexed by the enum's numeric value, so the order here must match JsonKind.
  static constexpr std::string_view names[] = {"JNull", "JBool", "JInt", "JFloat", "JString", "JObject", "JArray"};
  const auto i = static_cast<size_t>(kind);
  return i < std::size(names) ? names[i] : std::string_view("JNull");
}

void expect(JsonKind actual, JsonKind expected, std::string_view argName) {
  if (actual == expected) return;
  std::string text = "Parameter [";
  text += argName;
  text += "] expected ";
  text += name(expected);
  text += " but got ";
  text += name(actual);
  throw toolbin::ValueError(std::move(text));
}

void checkParamCount(const Json& params, size_t count) {
  // Checked before the size, because an object also has a size and one with the right number of
  // members would pass.
  expect(kindOf(params), JsonKind::JArray, "params");
  if (params.size() != count)
    throw toolbin::ValueError("Expected " + std::to_string(count) + " Json parameter(s) but got " +
                              std::to_string(params.size()));
}

void fromJson(const Json& node, const std::string& argName, uint64_t& result) {
  expect(kindOf(node), JsonKind::JInt, argName);
  // Parsed integers are stored signed, so values from 2^63 up arrive as negatives:
  // -9223372036854775808 becomes 9223372036854775808, which reverses what toJson does for unsigned
  // values.
  result = node.is_number_unsigned() ? node.get<uint64_t>() : static_cast<uint64_t>(node.get<int64_t>());
}

void fromJson(const Json& node, const std::string& argName, double& result) {
  // JSON has one number type and JavaScript writes 1.0 as 1, so a float also
  // takes an integer, rounded to the nearest double as any JSON reader does.
  switch (node.type()) {
    case Json::value_t::number_float: result = node.get<double>(); return;
    case Json::value_t::number_integer: result = static_cast<double>(node.get<int64_t>()); return;
    case Json::value_t::number_unsigned: result = static_cast<double>(node.get<uint64_t>()); return;
    // Throws for every kind that gets here, since only number_float maps to JFloat; a null gives
    // "expected JFloat but got JNull".
    default: expect(kindOf(node), JsonKind::JFloat, argName);
  }
}

void fromJson(const Json& node, const std::string& argName, std::string& result) {
  expect(kindOf(node), JsonKind::JString, argName);
  result = node.get_ref<const std::string&>();
}

void fromJson(const Json& node, const std::string& argName, bool& result) {
  expect(kindOf(node), JsonKind::JBool, argName);
  result = node.get<bool>();
}

}  // namespace json_rpc
