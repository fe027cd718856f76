// The strict JSON layer every RPC text goes through.
//
// Values are nlohmann::ordered_json (members keep insertion order). Parsing
// keeps integers and floats apart (a number with a fraction or an exponent is a
// float, any other number a signed 64-bit integer), refuses integers outside the
// signed 64-bit range and nesting deeper than maxJsonDepth, so outside input can
// neither overflow a value nor exhaust the stack. Writing is compact and uses
// our own number formatter (at most 16 significant digits, ".0" on integral floats).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolbin/errors.hpp"

namespace json_rpc {

using Json = nlohmann::ordered_json;

inline constexpr size_t maxJsonDepth = 256;

// A malformed text; the message never quotes the text itself (requests carry secrets).
using toolbin::CatchableError;
TB_DECLARE_ERROR(JsonParsingError, CatchableError);

// Parses exactly one JSON value (white space around it allowed). Throws JsonParsingError.
Json parseJson(std::string_view text);

namespace detail {
// parseJson's two readers, apart for the fuzz target that holds them to each
// other: the quick one for plain ASCII text (false where it is not sure, with
// `value` then unspecified) and the library's event reader for everything.
bool parsePlainJson(std::string_view text, Json& value);
Json parseJsonEvents(std::string_view text);
}  // namespace detail

// Compact text of a value: no white space, members in insertion order, strings
// escaped for quotation mark, reverse solidus and control bytes only.
std::string toJsonText(const Json& value);
void appendJsonText(std::string& out, const Json& value);

// A float as the serialiser writes it ("1.0", "0.1", "1e+20"); NaN and infinities give "null".
std::string formatFloat(double value);

}  // namespace json_rpc
