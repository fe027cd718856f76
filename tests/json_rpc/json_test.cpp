/*
 * Tests the JSON reader and writer against fixed tables of texts and values. The first group pins
 * what parseJson accepts, how it types numbers, what its errors reveal and the exact text
 * toJsonText produces. The second group runs the same inputs through Json::parse or Json::accept
 * as a reference, so the two readers cannot drift apart. The tests share no state and can run in
 * any order.
 */
#include "json_rpc/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using json_rpc::Json;
using json_rpc::JsonParsingError;
using json_rpc::parseJson;
using json_rpc::toJsonText;

// The spelling decides the type, not the value: 5.0 and 5e0 equal 5 but must still come out as
// floats.
TEST(StrictJson, IntegersAndFloatsStayApart) {
  const struct {
    const char* text;
    bool isInt;
  } cases[] = {
      {"5", true},     {"-5", true},   {"0", true},      {"-0", true}, {"9223372036854775807", true},
      {"-9223372036854775808", true},  {"5.0", false},   {"5e0", false}, {"5E2", false},
      {"-1.5e-3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = parseJson(c.text);
    EXPECT_EQ(v.is_number_integer(), c.isInt);
    // is_number_integer is also true for unsigned values, so signedness needs its own check.
    EXPECT_FALSE(v.is_number_unsigned());
    EXPECT_EQ(v.is_number_float(), !c.isInt);
  }
  EXPECT_EQ(parseJson("9223372036854775807").get<int64_t>(), INT64_MAX);
}

TEST(StrictJson, MalformedTextsAreParseErrors) {
  const std::string deep(131072, '[');
  // Pins the depth limit from both sides. The first pass gives "[]", one level, so 256 passes give
  // 256 levels, which must parse; one more pair must fail.
  std::string nested256, nested257;
  for (int i = 0; i < 256; ++i) nested256 = "[" + nested256 + "]";
  nested257 = "[" + nested256 + "]";
  EXPECT_NO_THROW(parseJson(nested256));
  // 9223372036854775808 and 18446744073709551615 would fit in 64 unsigned bits but are refused
  // because integers are kept signed; 1e400 is beyond the range of a double. The last entry passes
  // length 8, seven characters plus the NUL, since without it the string would stop before the NUL
  // and be valid.
  const std::string bad[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1} x",
      "1 2",
      "9223372036854775808",
      "-9223372036854775809",
      "100000000000000000000",
      "18446744073709551615",
      "1e400",
      "\"\x01\"",
      "'a'",
      "/* c */ 1",
      deep,
      nested257,
      std::string("{\"a\":1}\0", 8),
  };
  for (const auto& t : bad) {
    // Cut to 40 characters so a failure on the 131072-bracket text stays readable.
    SCOPED_TRACE(t.substr(0, 40));
    EXPECT_THROW(parseJson(t), JsonParsingError);
  }
}

TEST(StrictJson, ErrorMessagesNeverQuoteTheInput) {
  const std::string secrets[] = {"{\"key\":\"0xSECRETSECRET", "{\"key\":tSECRET}", "{\"key\":\"SECRET\x01\"}",
                                 "[\"SECRET\" 1]"};
  for (const auto& t : secrets) {
    try {
      parseJson(t);
      // Without this, a text that parsed would pass the test unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const JsonParsingError& e) {
      const std::string m = e.what();
      EXPECT_FALSE(m.empty());
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
      EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
    }
  }
}

TEST(StrictJson, MembersKeepOrderAndLastDuplicateWins) {
  // The repeated z takes the value 3 but keeps its first position, ahead of a.
  const Json v = parseJson(R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(toJsonText(v), R"({"z":3,"a":2})");
}

TEST(StrictJson, ManyMembersWithRepeatedKeys) {
  // Past a few members the builder looks keys up through an index; order and
  // repeats must come out the same as with few.
  std::string text = "{", want = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 100 : i == 30 ? 200 : i) + ",";
  }
  // The text has 43 members but 41 distinct keys: k3 and k30 take their new values in their old
  // places, and only "new" is appended.
  text += R"("k3":100,"k30":200,"new":1})";
  want += R"("new":1})";
  EXPECT_EQ(toJsonText(parseJson(text)), want);
  EXPECT_EQ(parseJson(text).size(), 41u);
}

TEST(StrictJson, WriterTable) {
  // Whole floats keep ".0" so they read back as floats, and infinity becomes null.
  // 123456789012345678.0 is rounded to sixteen significant digits. Control characters are escaped,
  // while 0x7f, UTF-8 bytes and the slash pass through unchanged.
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(int64_t{-7}), "-7"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(2.5), "2.5"},
      {Json(1e20), "1e+20"},
      {Json(1e-7), "1e-07"},
      {Json(1.0 / 3.0), "0.3333333333333333"},
      {Json(123456789012345678.0), "1.234567890123457e+17"},
      {Json(1e300 * 1e300), "null"},
      {Json("a\"b\\c\n\t\x01\x7f\xc3\xa9/"), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9/\""},
      {Json("\bplain\f\r\x1f"), "\"\\bplain\\f\\r\\u001f\""},  // escapes at both ends
      {Json(std::string("\0", 1)), "\"\\u0000\""},
      {parseJson(R"( { "b" : [ 1 , 2.0 , { } , [ ] ] , "a" : "x" } )"), R"({"b":[1,2.0,{},[]],"a":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJsonText(c.value), c.text);
}

TEST(StrictJson, RoundTripOfParsedText) {
  // The raw string leaves the escapes for the parser; the surrogate pair must join into one
  // four-byte UTF-8 character.
  const std::string t = R"({"jsonrpc":"2.0","id":[null,true,-3,4.25],"s":"\u00e9\ud83d\ude00"})";
  EXPECT_EQ(toJsonText(parseJson(t)), "{\"jsonrpc\":\"2.0\",\"id\":[null,true,-3,4.25],\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\"}");
}

}  // namespace

namespace {

using json_rpc::Json;
using json_rpc::parseJson;

// No unsigned numbers anywhere: every integer is kept signed.
bool allSigned(const Json& v) {
  if (v.is_number_unsigned()) return false;
  if (v.is_structured())
    for (const auto& e : v)
      if (!allSigned(e)) return false;
  return true;
}

// Plain ASCII texts take a quicker reader than the rest; both must build what
// the library's own reader builds (integers aside, which stay signed).
TEST(StrictJson, AgreesWithTheLibraryReader) {
  // Integers here stay within the signed 64-bit range, because the library accepts larger ones
  // that parseJson refuses. 1e-400 underflows to zero and is accepted, unlike 1e400.
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"shh_post","params":[{"ttl":7,"pow":0.2,"payload":"0x68656c6c6f"}]})",
      R"( {"a" : [ 1 ,-2, 3.5 , -0.0, 0 , 1e3, 2E-2, 1.7976931348623157e308, 5e-324, 1e-400 ] } )",
      " \t\r\n[true,false,null,{},[],\"\",[[{}]]] \n",
      R"("\" \\ \/ \b \f \n \r \t \u0000 \u0041 \u00e9 \u00C9 \u20ac \ud83d\ude00 \uDBFF\uDFFF")",
      R"({"z":1,"a":{"x":[1],"x":[2,3]},"z":{"b":null}})",
      "\"caf\xc3\xa9 \xe2\x82\xac\"",                      // raw UTF-8 goes to the library's reader
      "\xEF\xBB\xBF{\"bom\":1}",                        // so does a byte order mark
      "[9223372036854775807,-9223372036854775808,-0,0.5]",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const Json ours = parseJson(t);
    const Json library = Json::parse(t);
    EXPECT_EQ(ours, library);
    // Equality compares numbers by value, so 1 equals 1.0 and -0.0 equals 0.0; comparing the
    // written text catches such differences.
    EXPECT_EQ(json_rpc::toJsonText(ours), json_rpc::toJsonText(library));
    EXPECT_TRUE(allSigned(ours));
  }
}

// Texts at the quicker reader's edges that the library refuses: they must fail
// as parse errors (with the library's message), never be taken as values.
TEST(StrictJson, RefusedAtEveryEdgeOfTheQuickReader) {
  const std::string bad[] = {
      "01", "[01]", "1.", "-", ".5", "+1", "1e", "1e+", "-a", "[1 2]", "{,}", R"({"a"})", R"({"a":})",
      R"({"a":1,})", R"({"a":1 "b":2})", R"({1:2})", "[", "]", "{\"a\":[}", "tru", "nulll", "falsey",
      R"("\x")", R"("\u12")", R"("\u12G4")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")",
      "\"abc", "\"a\tb\"", "\"\\", "[1]]",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_THROW(parseJson(t), json_rpc::JsonParsingError);
    // Confirms the library refuses the text too, so this table can't hold integers that are merely
    // too large for parseJson.
    EXPECT_FALSE(Json::accept(t));
  }
}

}  // namespace
