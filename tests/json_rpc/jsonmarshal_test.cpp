/*
 * Checks the conversion between Json values and C++ values in both directions: unpackArg reads
 * scalars, optionals, vectors and records, checkParamCount and unpackParams read parameter lists,
 * and toJson writes. A record takes part through its jsonFields tuple, which pairs a JSON key with
 * a member pointer. Failures go through errorOf and are compared as full text, because the message
 * names the parameter, the expected kind and the kind found.
 */
#include "json_rpc/jsonmarshal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace json_rpc;

// A small record with required and optional members of every basic type.
struct Post {
  std::optional<std::string> note;
  uint64_t ttl = 0;
  std::optional<std::vector<std::string>> tags;
  std::string payload;
  std::optional<double> pow;
  std::optional<bool> flag;
  // The tuple lists the members in declaration order, and RecordDecoding depends on it:
  // {"ttl":1,"tags":"x"} lacks payload as well, yet the reported error is the one about tags.
  static constexpr auto jsonFields =
      std::tuple{jsonField("note", &Post::note), jsonField("ttl", &Post::ttl), jsonField("tags", &Post::tags),
                 jsonField("payload", &Post::payload), jsonField("pow", &Post::pow), jsonField("flag", &Post::flag)};
};

// Used for encoding only. The tests fill it by position, as in Info{0.2, 1u << 20, -3,
// std::nullopt}, so inserting or moving a member changes what those values mean.
struct Info {
  double minPow = 0;
  uint64_t maxMessageSize = 0;
  int memory = 0;
  std::optional<std::string> sig;
  // The encoded text in the Encoding test carries the keys in this order.
  static constexpr auto jsonFields =
      std::tuple{jsonField("minPow", &Info::minPow), jsonField("maxMessageSize", &Info::maxMessageSize),
                 jsonField("memory", &Info::memory), jsonField("sig", &Info::sig)};
};

// Gives the message of a thrown CatchableError, or a fixed text when nothing is thrown, so that a
// missing error shows up as an ordinary mismatch. An exception of another type passes through and
// fails the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const toolbin::CatchableError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Marshal, KindErrorsTable) {
  const struct {
    const char* json;
    // The target type is a template argument and cannot be table data, so each row wraps its own
    // unpackArg call.
    std::function<void(const Json&)> decode;
    const char* error;
  } cases[] = {
      {"\"2\"", [](const Json& j) { unpackArg<double>(j, "pow"); }, "Parameter [pow] expected JFloat but got JString"},
      {"1.5", [](const Json& j) { unpackArg<uint64_t>(j, "ttl"); }, "Parameter [ttl] expected JInt but got JFloat"},
      {"null", [](const Json& j) { unpackArg<uint64_t>(j, "ttl"); }, "Parameter [ttl] expected JInt but got JNull"},
      {"1", [](const Json& j) { unpackArg<bool>(j, "allowP2P"); }, "Parameter [allowP2P] expected JBool but got JInt"},
      {"true", [](const Json& j) { unpackArg<std::string>(j, "s"); }, "Parameter [s] expected JString but got JBool"},
      {"\"x\"", [](const Json& j) { unpackArg<std::vector<std::string>>(j, "topics"); },
       "Parameter [topics] expected JArray but got JString"},
      {"[\"a\",1]", [](const Json& j) { unpackArg<std::vector<std::string>>(j, "topics"); },
       "Parameter [topics] expected JString but got JInt"},
      {"[]", [](const Json& j) { unpackArg<Post>(j, "message"); }, "Parameter [message] expected JObject but got JArray"},
      {"{}", [](const Json& j) { unpackArg<std::optional<double>>(j, "x"); },
       "Parameter [x] expected JFloat but got JObject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsed outside errorOf, so a broken JSON text in the table cannot pass for a decoding error.
    const Json j = parseJson(c.json);
    EXPECT_EQ(errorOf([&] { c.decode(j); }), c.error);
  }
}

TEST(Marshal, AcceptedValues) {
  // A negative integer is accepted for an unsigned target and wraps modulo 2^64: -1 becomes 2^64 -
  // 1. The Encoding test checks the way back.
  EXPECT_EQ(unpackArg<uint64_t>(parseJson("-1"), "a"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(unpackArg<uint64_t>(parseJson("9223372036854775807"), "a"), 9223372036854775807u);
  EXPECT_EQ(unpackArg<double>(parseJson("2.0"), "a"), 2.0);
  // Null means an empty optional here, while a plain double refuses null with a kind error.
  EXPECT_EQ(unpackArg<std::optional<double>>(parseJson("null"), "a"), std::nullopt);
  EXPECT_EQ(unpackArg<std::optional<double>>(parseJson("0.5"), "a"), 0.5);
  EXPECT_EQ(unpackArg<std::vector<std::string>>(parseJson(R"(["a","b"])"), "a"),
            (std::vector<std::string>{"a", "b"}));
}

// A float takes every JSON number; every other kind keeps its kind error, and
// the integer readers still refuse a float.
TEST(Marshal, FloatReadersTakeIntegers) {
  // The expected values are exact doubles. Just below 2^63 doubles lie 1024 apart, so
  // 9223372036854775807, which is 2^63 - 1, rounds up to 2^63.
  const struct {
    const char* json;
    double value;
  } accepted[] = {
      {"1", 1.0},
      {"1.0", 1.0},
      {"-0", 0.0},
      {"-7", -7.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"9223372036854775807", 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"1e300", 1e300},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.json);
    // Comparison with == treats 0.0 and -0.0 as equal, so the "-0" row does not pin the sign of
    // the zero.
    EXPECT_EQ(unpackArg<double>(parseJson(c.json), "pow"), c.value);
    EXPECT_EQ(unpackArg<std::optional<double>>(parseJson(c.json), "pow"), c.value);
    // Wrapping the text in brackets, "1" to "[1]", checks that vector elements follow the same
    // rule as a single value.
    EXPECT_EQ(unpackArg<std::vector<double>>(parseJson(std::string("[") + c.json + "]"), "pow"),
              std::vector<double>{c.value});
  }
  EXPECT_EQ(unpackArg<Post>(parseJson(R"({"ttl":1,"payload":"p","pow":2})"), "m").pow, 2.0);

  const struct {
    const char* json;
    const char* kind;
  } refused[] = {{"\"1\"", "JString"}, {"true", "JBool"}, {"null", "JNull"}, {"[]", "JArray"}, {"{}", "JObject"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(errorOf([&] { unpackArg<double>(parseJson(c.json), "pow"); }),
              std::string("Parameter [pow] expected JFloat but got ") + c.kind);
  }
  // 1.0 and 1e3 are whole numbers but are written as floats. The kind follows the spelling and not
  // the value, so an integer reader refuses them.
  for (const char* text : {"1.5", "1.0", "1e3"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOf([&] { unpackArg<uint64_t>(parseJson(text), "size"); }),
              "Parameter [size] expected JInt but got JFloat");
  }
}

TEST(Marshal, ParamCountChecks) {
  EXPECT_EQ(errorOf([] { checkParamCount(parseJson("{}"), 1); }), "Parameter [params] expected JArray but got JObject");
  // The kind is checked apart from the count: null holds no parameters and zero are expected, yet
  // it is refused because it is not an array.
  EXPECT_EQ(errorOf([] { checkParamCount(parseJson("null"), 0); }), "Parameter [params] expected JArray but got JNull");
  EXPECT_EQ(errorOf([] { checkParamCount(parseJson("[]"), 1); }), "Expected 1 Json parameter(s) but got 0");
  EXPECT_EQ(errorOf([] { checkParamCount(parseJson("[1,2]"), 0); }), "Expected 0 Json parameter(s) but got 2");
  EXPECT_EQ(errorOf([] { checkParamCount(parseJson("[1]"), 2); }), "Expected 2 Json parameter(s) but got 1");
  EXPECT_NO_THROW(checkParamCount(parseJson("[]"), 0));

  // Types and names pair up by position: the first array element is read as a string called
  // "name", the second as an integer called "count". The names serve the error messages.
  const auto [a, b] = unpackParams<std::string, uint64_t>(parseJson(R"(["x",3])"), "name", "count");
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 3u);
  // The first failing parameter decides.
  EXPECT_EQ(errorOf([] { unpackParams<std::string, uint64_t>(parseJson("[1,1.5]"), "name", "count"); }),
            "Parameter [name] expected JString but got JInt");
}

TEST(Marshal, RecordDecoding) {
  // The key "unknown" has no entry in jsonFields and is ignored rather than refused.
  const auto full = unpackArg<Post>(
      parseJson(R"({"note":"n","ttl":7,"tags":["a"],"payload":"0x","pow":1.5,"flag":false,"unknown":1})"), "m");
  EXPECT_EQ(full.note, "n");
  EXPECT_EQ(full.ttl, 7u);
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a"}));
  EXPECT_EQ(full.payload, "0x");
  EXPECT_EQ(full.pow, 1.5);
  // An empty optional does not equal false, so this also shows that the member was set.
  EXPECT_EQ(full.flag, false);

  const auto minimal = unpackArg<Post>(parseJson(R"({"ttl":1,"payload":"p","note":null})"), "m");
  EXPECT_FALSE(minimal.note && minimal.tags && minimal.pow && minimal.flag);

  // A required member that is null gives a kind error, while one that is absent gives "key not
  // found". The name in a kind error is the member's own, not the "m" passed for the whole record.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"ttl":null,"payload":"p"})", "Parameter [ttl] expected JInt but got JNull"},
      {R"({"payload":"p"})", "key not found: ttl"},
      {R"({"ttl":1})", "key not found: payload"},
      // members are read in declaration order: tags before payload
      {R"({"ttl":1,"tags":"x"})", "Parameter [tags] expected JArray but got JString"},
      {R"({"ttl":1,"payload":"p","pow":true})", "Parameter [pow] expected JFloat but got JBool"},
      {R"({"ttl":1,"payload":"p","flag":1})", "Parameter [flag] expected JBool but got JInt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(errorOf([&] { unpackArg<Post>(parseJson(c.json), "m"); }), c.error);
  }
  // The two failures differ in type: KeyError for an absent member, ValueError for a wrong kind.
  // errorOf can read both because it catches them as CatchableError.
  EXPECT_THROW(unpackArg<Post>(parseJson(R"({"payload":"p"})"), "m"), toolbin::KeyError);
  EXPECT_THROW(unpackArg<Post>(parseJson(R"({"ttl":1.0,"payload":"p"})"), "m"), toolbin::ValueError);
}

TEST(Marshal, Encoding) {
  // Unsigned values are written as the signed 64-bit integer with the same bits. 2^63 - 1 is the
  // last one that stays positive; 2^63 comes out as -9223372036854775808.
  EXPECT_EQ(toJsonText(toJson(std::numeric_limits<uint64_t>::max())), "-1");
  EXPECT_EQ(toJsonText(toJson(uint64_t{1} << 63)), "-9223372036854775808");
  EXPECT_EQ(toJsonText(toJson(uint64_t{(uint64_t{1} << 63) - 1})), "9223372036854775807");
  EXPECT_EQ(toJsonText(toJson(true)), "true");
  // An empty optional is written as null and its key is kept.
  EXPECT_EQ(toJsonText(toJson(Info{0.2, 1u << 20, -3, std::nullopt})),
            R"({"minPow":0.2,"maxMessageSize":1048576,"memory":-3,"sig":null})");
  // A whole double keeps its ".0", so the text still reads back as a float and not as an integer.
  EXPECT_EQ(toJsonText(toJson(std::vector<Info>{Info{1.0, 0, 0, "s"}})),
            R"([{"minPow":1.0,"maxMessageSize":0,"memory":0,"sig":"s"}])");
}

}  // namespace
