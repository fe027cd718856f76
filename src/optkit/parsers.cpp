/*
 * Converts option text to integers, booleans, floats, enum positions and lists, and offers enum
 * names as completions. The functions keep no state between calls. The two signed parsers share
 * readInt, which reports how much it consumed, and differ in whether leftover text is refused;
 * parseUInt16 has its own loop because its rules for "_" and its error messages differ.
 */
#include "optkit/parsers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "optkit/defs.hpp"
#include "toolbin/errors.hpp"

namespace optkit {

namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Reads [sign] digits ("_" between digits ignored) from the front of text.
// Returns the number of characters used (0 when there is no integer) and sets
// overflow when the value leaves the signed 64-bit range.
size_t readInt(std::string_view text, int64_t& value, bool& overflow) noexcept {
  // When 0 is returned, for example for a lone "-", neither value nor overflow has been written.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !isDigit(text[i])) return 0;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  overflow = false;
  for (;;) {
    const int d = text[i] - '0';
    // Tests acc * 10 - d before computing it, since signed overflow is undefined. Division
    // truncates toward zero, which makes the bound exact: with acc at -922337203685477580, d = 8
    // gives INT64_MIN and passes, while d = 9 moves the bound to -922337203685477579 and is
    // refused. After an overflow the loop still consumes the remaining digits.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    else acc = acc * 10 - d;
    ++i;
    // i moves past underscores only when a digit follows: "1__2" reads as 12 and uses 4
    // characters, while "12_" uses 2, so parseWholeInt refuses it.
    size_t j = i;
    while (j < text.size() && text[j] == '_') ++j;
    if (j < text.size() && isDigit(text[j])) i = j;
    else if (i >= text.size() || !isDigit(text[i])) break;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would itself overflow.
    if (acc == std::numeric_limits<int64_t>::min()) overflow = true;
    else acc = -acc;
  }
  value = acc;
  return i;
}

}  // namespace

std::optional<int64_t> parseWholeInt(std::string_view text) noexcept {
  int64_t v = 0;
  bool overflow = false;
  const size_t used = readInt(text, v, overflow);
  if (used == 0 || used != text.size() || overflow) return std::nullopt;
  return v;
}

std::optional<int64_t> parseLeadingInt(std::string_view text) noexcept {
  int64_t v = 0;
  bool overflow = false;
  if (readInt(text, v, overflow) == 0 || overflow) return std::nullopt;
  return v;
}

uint16_t parseUInt16(std::string_view text) {
  const auto invalid = [&] { return toolbin::ValueError("invalid unsigned integer: " + std::string(text)); };
  const auto outOfRange = [] { return toolbin::ValueError("Parsed integer outside of valid range"); };
  size_t i = 0;
  // A negative number gets the range message, while "-" without a digit after it falls through to
  // the invalid one.
  if (i < text.size() && text[i] == '-' && i + 1 < text.size() && isDigit(text[i + 1])) throw outOfRange();
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || !isDigit(text[i])) throw invalid();
  uint64_t value = 0;
  bool overflow = false;
  while (i < text.size() && isDigit(text[i])) {
    const uint64_t d = uint64_t(text[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    else value = value * 10 + d;
    ++i;
    while (i < text.size() && text[i] == '_') ++i;
  }
  // The order of these checks picks the message: "70000x" is invalid because of its tail, but a
  // number too big for 64 bits is out of range whatever follows it.
  if (overflow) throw outOfRange();
  if (i != text.size()) throw invalid();
  if (value > 0xFFFF) throw outOfRange();
  return uint16_t(value);
}

bool parseBool(std::string_view text) {
  // Tests the raw text, so "_", which is empty only after normalising, is refused below.
  if (text.empty()) return true;
  std::string norm;
  for (char c : text) {
    if (c != '_') norm += lowerAscii(c);
  }
  for (std::string_view yes : {"y", "yes", "true", "1", "on"}) {
    if (norm == yes) return true;
  }
  for (std::string_view no : {"n", "no", "false", "0", "off"}) {
    if (norm == no) return false;
  }
  throw toolbin::ValueError("'" + std::string(text) +
                            "' is not a valid boolean value. Supported values are on/off, yes/no, true/false or 1/0");
}

double parseFloat64(std::string_view text) {
  const auto invalid = [&] { return toolbin::ValueError("invalid float: " + std::string(text)); };
  // Check the form ourselves and hand strtod only a clean text, so its
  // leniencies (hex floats, nan(...), leading blanks) never apply.
  std::string clean;
  size_t i = 0;
  // Copies a run of digits into clean without the underscores between them; a trailing "_" stays
  // unread and fails the full-length check.
  auto digits = [&](bool& any) {
    while (i < text.size() && isDigit(text[i])) {
      any = true;
      clean += text[i++];
      size_t j = i;
      while (j < text.size() && text[j] == '_') ++j;
      if (j > i && j < text.size() && isDigit(text[j])) i = j;
    }
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) clean += text[i++];
  bool intDigits = false, fracDigits = false;
  digits(intDigits);
  if (i < text.size() && text[i] == '.') {
    clean += text[i++];
    digits(fracDigits);
  }
  // One side of the point is enough: "5." and ".5" pass, "." does not.
  if (!intDigits && !fracDigits) throw invalid();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    clean += text[i++];
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) clean += text[i++];
    bool expDigits = false;
    digits(expDigits);
    if (!expDigits) throw invalid();
  }
  if (i != text.size()) throw invalid();
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  // A well-formed text can still exceed the range of double: "1e999" becomes infinity and is
  // refused here.
  if (end != clean.c_str() + clean.size() || !std::isfinite(v)) throw invalid();
  return v;
}

size_t parseEnumIndex(std::span<const std::string_view> names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (eqIgnoreStyle(names[i], text)) return i;
  }
  throw toolbin::ValueError("invalid enum value: " + std::string(text));
}

std::vector<std::string> completeEnum(std::span<const std::string_view> names, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string_view n : names) {
    if (startsWithIgnoreStyle(n, prefix)) out.emplace_back(n);
  }
  return out;
}

std::vector<std::string> completeNothing(std::string_view) { return {}; }

std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= is harmless for a trailing comma, as the empty piece is skipped. "a,,b" gives start 0,
  // 2, 3 and then 5, which ends the loop with "a" and "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace optkit

