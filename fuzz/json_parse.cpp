// The request reader's two paths held to each other: whatever the quick reader
// for plain ASCII text accepts, the library's event reader accepts too, as the
// same value (member order, integer or float, every nested kind).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_rpc/json.hpp"

namespace {

using json_rpc::Json;

bool sameValue(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !sameValue(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  // -0.0 equals 0.0 but is another value; NaN is not valid JSON text.
  if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>())) return false;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json quick;
  const bool plain = json_rpc::detail::parsePlainJson(text, quick);
  try {
    const Json full = json_rpc::detail::parseJsonEvents(text);
    if (plain && !sameValue(quick, full)) __builtin_trap();
  } catch (const json_rpc::JsonParsingError&) {
    if (plain) __builtin_trap();
  }
  return 0;
}
