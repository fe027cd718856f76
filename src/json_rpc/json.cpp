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

// An open container; large objects get a key index, since the ordered
// member list is searched linearly and a body of many keys would otherwise
// cost quadratic time on the event-loop thread.
using KeyIndex = std::unordered_map<std::string, size_t>;
struct OpenContainer {
  Json* value;
  std::unique_ptr<KeyIndex> index;
};
constexpr size_t kLinearKeys = 16;
// Room made at a container's first element: requests are small objects and
// short parameter lists, which then need one allocation instead of three.
constexpr size_t kFirstCapacity = 4;

// The member `key` of the open object: a repeated key keeps its first
// position and the last value wins.
Json& memberSlot(OpenContainer& open, std::string&& key) {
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
      open.index = std::make_unique<KeyIndex>();
      for (size_t i = 0; i < list.size(); ++i) open.index->emplace(list[i].first, i);
      open.index->emplace(key, list.size());
    }
  }
  if (list.empty()) list.reserve(kFirstCapacity);
  list.emplace_back(std::move(key), Json());
  return list.back().second;
}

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
  std::vector<OpenContainer> stack;
  Json* slot = nullptr;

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
    stack.push_back(OpenContainer{place(std::move(container)), nullptr});
    return true;
  }
  bool close() {
    stack.pop_back();
    return true;
  }
};

// A strict reader for what nearly every request is: plain ASCII text. It
// builds the very value the event builder would, straight from the bytes
// (the library's lexer copies each character into a token and asks for the
// locale on every parse), and gives up at the first thing it is not sure of:
// a byte outside ASCII, a malformed text, an integer outside the signed
// 64-bit range, a float the conversion refuses, nesting at the depth limit.
// The event builder then parses the text from the start and fails with the
// library's own message, or accepts what this reader left to it.
class PlainReader {
public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is left to the event builder.
  bool read(Json& out) {
    skipBlanks();
    if (!value(out)) return false;
    skipBlanks();
    return p_ == end_;
  }

private:
  const char* p_;
  const char* end_;
  size_t depth_ = 0;

  void skipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(Json& out) {
    if (depth_ >= maxJsonDepth) return false;
    ++depth_;
    ++p_;  // {
    out = Json::object();
    OpenContainer open{&out, nullptr};
    skipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipBlanks();
      if (!value(memberSlot(open, std::move(key)))) return false;
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skipBlanks();
    }
    ++p_;
    --depth_;
    return true;
  }

  bool array(Json& out) {
    if (depth_ >= maxJsonDepth) return false;
    ++depth_;
    ++p_;  // [
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    elements.reserve(kFirstCapacity);
    for (;;) {
      elements.emplace_back();
      if (!value(elements.back())) return false;
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      skipBlanks();
    }
    ++p_;
    --depth_;
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u"; -1 when they are not there.
  int32_t codeUnit() {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    int32_t unit = 0;
    for (int i = 2; i < 6; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    p_ += 6;
    return unit;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string& out) {
    ++p_;  // "
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a control byte or one outside ASCII
      char plain = 0;
      switch (p_[1]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          const int32_t unit = codeUnit();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low = codeUnit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
          } else {
            appendUtf8(out, static_cast<uint32_t>(unit));
          }
          continue;
        }
        default: return false;
      }
      out.push_back(plain);
      p_ += 2;
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool number(Json& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      isFloat = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      isFloat = true;
    }
    if (!isFloat) {
      int64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
    out = v;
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

bool detail::parsePlainJson(std::string_view text, Json& value) { return PlainReader(text).read(value); }

Json detail::parseJsonEvents(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the text and would
  // ignore whatever follows it; a NUL is never valid JSON text anyway.
  if (text.find('\0') != std::string_view::npos) throw JsonParsingError("invalid character NUL in the text");
  StrictBuilder b;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw JsonParsingError(b.error.empty() ? std::string("malformed JSON") : b.error);
  return std::move(b.root);
}

Json parseJson(std::string_view text) {
  Json value;
  if (detail::parsePlainJson(text, value)) return value;
  return detail::parseJsonEvents(text);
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
