// How a property value becomes text before it is quoted into a log line.
//
// The one customisation point is `formatLogValue(std::string& out, const T& v)`,
// found by argument-dependent lookup: a layer declares it in the namespace of
// its own type and appends the value's text to `out`. Sequences, arrays and
// optional values of such types then format themselves. Quoting and escaping
// are done by the line writer, never by a formatter.
//
//   namespace eth::p2p {
//   inline void formatLogValue(std::string& out, const Address& a) {
//     scrivel::appendRecord(out, scrivel::field("ip", a.ip),
//                           scrivel::field("udpPort", a.udpPort),
//                           scrivel::field("tcpPort", a.tcpPort));
//   }
//   }
//
// Secrets (private keys, symmetric keys, passwords, shared secrets) get no
// formatter, so logging one fails to compile.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivel {

// ---- built-in value texts ----

inline void formatLogValue(std::string& out, std::string_view v) { out.append(v); }
inline void formatLogValue(std::string& out, const std::string& v) { out.append(v); }
// A zero-terminated string; an absent one gives the empty text.
inline void formatLogValue(std::string& out, const char* v) {
  if (v != nullptr) out.append(v);
}
inline void formatLogValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }

inline void appendSigned(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
inline void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
// "%.16g" with a point for a comma and ".0" when neither a point nor a letter
// shows; "nan", "inf", "-inf" for the special values.
void appendFloat(std::string& out, double v);
std::string floatText(double v);

template <class T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                     !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <LogInteger T>
inline void formatLogValue(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    appendSigned(out, static_cast<int64_t>(v));
  else
    appendUnsigned(out, static_cast<uint64_t>(v));
}
template <std::floating_point T>
inline void formatLogValue(std::string& out, T v) {
  appendFloat(out, static_cast<double>(v));
}

// Compact JSON text (no spaces or line breaks added).
void formatLogValue(std::string& out, const nlohmann::json& v);
void formatLogValue(std::string& out, const nlohmann::ordered_json& v);

// Compound forms, declared first so that they nest in any order.
template <class T, class A>
void formatLogValue(std::string& out, const std::vector<T, A>& v);
template <class T, std::size_t N>
void formatLogValue(std::string& out, const std::array<T, N>& v);
template <class T, std::size_t E>
void formatLogValue(std::string& out, std::span<T, E> v);
template <class T>
void formatLogValue(std::string& out, const std::optional<T>& v);

// Appends the text of any value that has a formatter (built in or found by
// argument-dependent lookup).
template <class T>
inline void appendValueText(std::string& out, const T& v) {
  formatLogValue(out, v);
}

template <class T>
concept LogFormattable = requires(std::string& out, const T& v) { appendValueText(out, v); };

// Elements separated by ", " between `open` and "]".
template <class Range>
void appendElements(std::string& out, std::string_view open, const Range& r) {
  out.append(open);
  bool first = true;
  for (const auto& e : r) {
    if (!first) out.append(", ");
    first = false;
    appendValueText(out, e);
  }
  out.push_back(']');
}

// Sequence form: "@[" elements separated by ", " "]".
template <class Range>
void appendSequence(std::string& out, const Range& r) {
  appendElements(out, "@[", r);
}

// Array form: "[" elements separated by ", " "]".
template <class Range>
void appendArray(std::string& out, const Range& r) {
  appendElements(out, "[", r);
}

// One named field of a record form; see appendRecord.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

// Record form: "(" name ": " value, fields separated by ", " ")".
template <class... T>
void appendRecord(std::string& out, const Field<T>&... fields) {
  out.push_back('(');
  bool first = true;
  auto one = [&](std::string_view name, const auto& value) {
    if (!first) out.append(", ");
    first = false;
    out.append(name);
    out.append(": ");
    appendValueText(out, value);
  };
  (one(fields.name, fields.value), ...);
  out.push_back(')');
}

// Enumeration text: the enumerator's name, or for a value that names no
// member (a peer can send one) the number followed by " (invalid data!)".
// Header-only, so that layers can give their types a log text without linking
// this library.
inline void appendEnumText(std::string& out, std::string_view memberName, int64_t value) {
  if (!memberName.empty()) {
    out.append(memberName);
    return;
  }
  appendSigned(out, value);
  out.append(" (invalid data!)");
}

template <class T, class A>
void formatLogValue(std::string& out, const std::vector<T, A>& v) {
  appendSequence(out, v);
}
template <class T, std::size_t N>
void formatLogValue(std::string& out, const std::array<T, N>& v) {
  appendArray(out, v);
}
template <class T, std::size_t E>
void formatLogValue(std::string& out, std::span<T, E> v) {
  appendSequence(out, v);
}
template <class T>
void formatLogValue(std::string& out, const std::optional<T>& v) {
  if (v)
    appendValueText(out, *v);
  else
    out.append("none");
}

}  // namespace scrivel
