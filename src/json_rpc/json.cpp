#include "json_rpc/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace json_rpc {

namespace {

// Builds the value event by event so that limits apply while parsing, before
// any deep or oversized structure exists.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
  Json root;
  std::string error;

  StrictBuilder() { stack.reserve(8); }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return outOfRange();
    return put(Json(static_cast<int64_t>(v)));  // every integer is kept signed
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // The lexer turns integers too large for 64 bits into floats; only a
    // fraction or an exponent makes a float here.
    if (text.find_first_of(".eE") == string_t::npos) return outOfRange();
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    slot = &memberSlot(stack.back(), std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // A float beyond the double range; the library's text quotes the literal.
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) return fail("number out of range");
    return fail(cleanMessage(ex.what()));
  }

private:
  // An open container; large objects get a key index, since the ordered
  // member list is searched linearly and a body of many keys would otherwise
  // cost quadratic time on the event-loop thread.
  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };
  static constexpr size_t kLinearKeys = 16;
  // Room made at a container's first element: requests are small objects and
  // short parameter lists, which then need one allocation instead of three.
  static constexpr size_t kFirstCapacity = 4;
  std::vector<Open> stack;
  Json* slot = nullptr;

  // The member `key` of the open object: a repeated key keeps its first
  // position and the last value wins.
  static Json& memberSlot(Open& open, std::string&& key) {
    auto& members = open.value->get_ref<Json::object_t&>();
    using Base = std::vector<Json::object_t::value_type>;
    Base& list = members;
    if (open.index) {
      const auto [it, fresh] = open.index->try_emplace(key, list.size());
      if (!fresh) return list[it->second].second;
    } else {
      for (auto& m : list)
        if (m.first == key) return m.second;
      if (list.size() >= kLinearKeys) {
        open.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < list.size(); ++i) open.index->emplace(list[i].first, i);
        open.index->emplace(key, list.size());
      }
    }
    if (list.empty()) list.reserve(kFirstCapacity);
    list.emplace_back(std::move(key), Json());
    return list.back().second;
  }

  // The library's message ends with "; last read: '...'", a piece of the input;
  // cut it and the "[json.exception...]" prefix off.
  static std::string cleanMessage(std::string_view m) {
    if (const auto p = m.find("; last read: '"); p != std::string_view::npos) m = m.substr(0, p);
    if (!m.empty() && m.front() == '[') {
      if (const auto p = m.find("] "); p != std::string_view::npos) m = m.substr(p + 2);
    }
    return std::string(m);
  }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool outOfRange() { return fail("integer out of the signed 64-bit range"); }

  Json* place(Json&& v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack.back().value;
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      if (elements.empty()) elements.reserve(kFirstCapacity);
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot = std::move(v);
    return slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack.size() >= maxJsonDepth) return fail("nesting deeper than " + std::to_string(maxJsonDepth) + " levels");
    stack.push_back(Open{place(std::move(container)), nullptr});
    return true;
  }
  bool close() {
    stack.pop_back();
    return true;
  }
};

// True for the bytes a string's text must escape.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendEscaped(std::string& out, const std::string& s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes copied as they are (also those above 127)
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s, plain, s.size() - plain);
  out.push_back('"');
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Json parseJson(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the text and would
  // ignore whatever follows it; a NUL is never valid JSON text anyway.
  if (text.find('\0') != std::string_view::npos) throw JsonParsingError("invalid character NUL in the text");
  StrictBuilder b;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw JsonParsingError(b.error.empty() ? std::string("malformed JSON") : b.error);
  return std::move(b.root);
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void appendJsonText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: appendInt(out, v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: appendInt(out, v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += formatFloat(v.get<double>()); break;
    case Json::value_t::string: appendEscaped(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonText(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, it.key());
        out.push_back(':');
        appendJsonText(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

std::string toJsonText(const Json& v) {
  std::string out;
  appendJsonText(out, v);
  return out;
}

}  // namespace json_rpc
