/*
 * Checks how option text becomes values: 16-bit unsigned numbers, booleans, floats, enum
 * positions, comma lists and signed integers. Enum and boolean texts are matched without regard to
 * case or underscores, a comparison that is also tested by itself. Most parsers report bad text by
 * throwing ValueError, which errorOf turns into a string. The two signed integer functions return
 * an empty optional instead.
 */
#include "optkit/parsers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "optkit/defs.hpp"
#include "toolbin/errors.hpp"

namespace optkit {
namespace {

// The message is copied into the returned string before the exception object goes away.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const toolbin::ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ValueParsers, UInt16) {
  struct Ok {
    const char* text;
    uint16_t value;
  };
  // Underscores may be doubled or trailing once a digit has come first, and leading zeros do not
  // mean octal.
  for (const Ok& c : {Ok{"0", 0}, Ok{"65535", 65535}, Ok{"+8_0", 80}, Ok{"8__0", 80}, Ok{"8_", 8}, Ok{"007", 7}}) {
    EXPECT_EQ(parseUInt16(c.text), c.value) << c.text;
  }
  const std::string range = "Parsed integer outside of valid range";
  struct Bad {
    const char* text;
    std::string message;
  };
  // Text that is a number but does not fit gets the range message, even past 64 bits. A minus
  // before digits counts as out of range, so -0 is refused as well. Malformed text is reported
  // first: 70000x is invalid, not too large.
  const Bad bad[] = {
      // Above 16 bits is refused instead of wrapping to another port.
      {"65536", range},
      {"70000", range},
      {"18446744073709551615", range},
      {"18446744073709551616", range},
      {"99999999999999999999999", range},
      {"-1", range},
      {"-0", range},
      {"", "invalid unsigned integer: "},
      {"0x10", "invalid unsigned integer: 0x10"},
      {"+", "invalid unsigned integer: +"},
      {"-", "invalid unsigned integer: -"},
      {"-x", "invalid unsigned integer: -x"},
      {"_1", "invalid unsigned integer: _1"},
      {" 1", "invalid unsigned integer:  1"},
      {"1 ", "invalid unsigned integer: 1 "},
      {"70000x", "invalid unsigned integer: 70000x"},
  };
  for (const Bad& c : bad) EXPECT_EQ(errorOf([&] { parseUInt16(c.text); }), c.message) << c.text;
}

TEST(ValueParsers, Bool) {
  // Empty text means true, which is what an option given without a value delivers.
  for (const char* t : {"", "y", "Yes", "TRUE", "1", "on", "_o_N_"}) EXPECT_TRUE(parseBool(t)) << t;
  for (const char* t : {"n", "No", "false", "0", "OFF", "_0_"}) EXPECT_FALSE(parseBool(t)) << t;
  EXPECT_EQ(errorOf([] { parseBool("maybe"); }),
            "'maybe' is not a valid boolean value. Supported values are on/off, yes/no, true/false or 1/0");
  // Spaces are not skipped as underscores are. Six characters cover the quoted input and the space
  // after it.
  EXPECT_EQ(errorOf([] { parseBool("o n"); }).substr(0, 6), "'o n' ");
}

TEST(ValueParsers, Float64) {
  struct Ok {
    const char* text;
    double value;
  };
  // A number too small for a double becomes 0, while one too large is refused below.
  for (const Ok& c : {Ok{"1e-3", 0.001}, Ok{"-2", -2.0}, Ok{"+0.5", 0.5}, Ok{"1_000.2_5", 1000.25}, Ok{".5", 0.5},
                      Ok{"3.", 3.0}, Ok{"2E+2", 200.0}, Ok{"1e-400", 0.0}, Ok{"0.002", 0.002}}) {
    EXPECT_EQ(parseFloat64(c.text), c.value) << c.text;
  }
  // NaN and the infinities are refused (spelled out or reached by overflow):
  // peers and RPC answers cannot carry them.
  for (const char* t : {"nan", "NaN", "inf", "-Inf", "infinity", "1e400", "-1e309", "", "2x", ".", "e5", "1e", "1e+",
                        "0x10", "1_", "_1", " 1", "1 ", "--1", "1..2", "nan(1)"}) {
    // Overflow gets the same message as malformed text. A trailing underscore is refused here,
    // although parseUInt16 accepts it.
    EXPECT_EQ(errorOf([&] { parseFloat64(t); }), std::string("invalid float: ") + t) << t;
  }
}

TEST(ValueParsers, EnumsCompareStyleInsensitively) {
  constexpr std::array<std::string_view, 3> names{"None", "RuvoChan", "RuvoSan"};
  EXPECT_EQ(parseEnumIndex(names, "ruvo_chan"), 1u);
  EXPECT_EQ(parseEnumIndex(names, "RUVOSAN"), 2u);
  EXPECT_EQ(parseEnumIndex(names, "none"), 0u);
  // Only underscores are ignored; a dash has to match.
  EXPECT_EQ(errorOf([&] { parseEnumIndex(names, "ruvo-chan"); }), "invalid enum value: ruvo-chan");
  EXPECT_EQ(errorOf([&] { parseEnumIndex(names, ""); }), "invalid enum value: ");
  // Results keep the spelling and order of the table, not the typed form.
  EXPECT_EQ(completeEnum(names, "ruvo"), (std::vector<std::string>{"RuvoChan", "RuvoSan"}));
  EXPECT_EQ(completeEnum(names, "").size(), 3u);
  EXPECT_TRUE(completeEnum(names, "x").empty());
}

TEST(ValueParsers, StyleInsensitiveComparison) {
  EXPECT_TRUE(eqIgnoreStyle("tcp-port", "TCP-PORT"));
  EXPECT_TRUE(eqIgnoreStyle("tcp-port", "tcp-po_rt"));
  // Dropping the underscore leaves nothing, which equals the empty string.
  EXPECT_TRUE(eqIgnoreStyle("_", ""));
  // The right side reduces to tcpport, while the left keeps its dash.
  EXPECT_FALSE(eqIgnoreStyle("tcp-port", "tcp_port"));
  EXPECT_FALSE(eqIgnoreStyle("tcp-port", "tcp-por"));
  EXPECT_TRUE(startsWithIgnoreStyle("DEBUG", "de"));
  // The prefix reduces to empty text, and that matches whatever it is compared with.
  EXPECT_TRUE(startsWithIgnoreStyle("x", "_"));
  EXPECT_FALSE(startsWithIgnoreStyle("de", "deb"));
}

TEST(ValueParsers, CommaListsDropEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCommaList("A,B"), (V{"A", "B"}));
  // Splitting gives five pieces, of which the three empty ones are dropped.
  EXPECT_EQ(splitCommaList(",A,,B,"), (V{"A", "B"}));
  // An empty text gives an empty list, not a list holding one empty string.
  EXPECT_EQ(splitCommaList(""), V{});
  EXPECT_EQ(splitCommaList(",,"), V{});
  EXPECT_EQ(splitCommaList("A B"), (V{"A B"}));
}

TEST(ValueParsers, WholeAndLeadingIntegers) {
  EXPECT_EQ(parseWholeInt("12"), 12);
  EXPECT_EQ(parseWholeInt("-1_2"), -12);
  EXPECT_EQ(parseWholeInt("+0"), 0);
  // The minimum's magnitude is one above INT64_MAX, so it cannot be read as a positive number and
  // then negated.
  EXPECT_EQ(parseWholeInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseWholeInt("9223372036854775807"), INT64_MAX);
  // The whole text must be a number, and an underscore needs a digit on both sides.
  for (const char* t : {"", "abc", "1_", "_1", "12a", "9223372036854775808", "+", "1__"}) {
    EXPECT_EQ(parseWholeInt(t), std::nullopt) << t;
  }
  EXPECT_EQ(parseLeadingInt("120abc"), 120);
  EXPECT_EQ(parseLeadingInt("-5"), -5);
  // The last underscore has no digit after it, so reading ends at 12 instead of failing.
  EXPECT_EQ(parseLeadingInt("1_2_"), 12);
  EXPECT_EQ(parseLeadingInt("abc"), std::nullopt);
  // Overflow gives no value; it is neither clamped nor cut short.
  EXPECT_EQ(parseLeadingInt("99999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace optkit
