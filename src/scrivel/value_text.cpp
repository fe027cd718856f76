/*
 * Appends the text of doubles and JSON values to a caller's string, keeping whole-number doubles
 * distinguishable from integers.
 */
#include "scrivel/value_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace scrivel {

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // to_chars with a precision behaves as printf "%.16g" in the C locale,
  // without printf's cost.
  char buf[40];
  // At 16 significant digits trailing zeros vanish, so 2.0 arrives here as "2". The longest
  // result, with sign, point and a three-digit exponent, fits well within the 40 bytes.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
  const int n = static_cast<int>(res.ptr - buf);
  if (res.ec != std::errc() || n <= 0) return;
  bool pointOrLetter = false;
  for (int i = 0; i < n; ++i) {
    char& c = buf[i];
    if (c == ',') c = '.';
    if (c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) pointOrLetter = true;
  }
  out.append(buf, static_cast<std::size_t>(n));
  // "2" becomes "2.0", while "0.5" and "1e+20" already show a point or letter and stay unchanged.
  if (!pointOrLetter) out.append(".0");
}

std::string floatText(double v) {
  std::string s;
  appendFloat(s, v);
  return s;
}

void formatLogValue(std::string& out, const nlohmann::json& v) { out.append(v.dump()); }
void formatLogValue(std::string& out, const nlohmann::ordered_json& v) { out.append(v.dump()); }

}  // namespace scrivel
