/*
 * Fixes the JSON form of the records that the RPC methods take and return, in both directions.
 * Readers go through a record's fields in declaration order and stop at the first bad one, so the
 * reported error does not depend on the order in the text. An optional field takes a missing key
 * or null as absent, while for a required one the two are different errors. Writers put out absent
 * fields as null, in a fixed order. The last test crosses the node's and the client's record
 * types, which differ in their public key type.
 */
#include "ostrel/rpc/key_hexstrings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ostrel/rpc/rpc_types.hpp"
#include "support/hex_texts.hpp"

namespace {

using namespace ostrel;
using json_rpc::parseJson;
using json_rpc::toJsonText;
using testsupport::kGx;
using testsupport::kGy;

const std::string kId(64, 'a');

// The error text of reading `text` as T, or "(accepted)".
template <class T>
std::string readError(const std::string& text, const std::string& argName = "options") {
  // Parsing and reading both sit inside the try, so a CatchableError from either step comes back
  // as text; other exceptions leave the helper and fail the test.
  try {
    T value{};
    fromJson(parseJson(text), argName, value);
  } catch (const toolbin::CatchableError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(FilterOptions, EmptyObjectIsAllNone) {
  WhisperFilterOptions o;
  // A value left from earlier use must not survive: without the reset the old 3.0 would still be
  // there after reading "{}".
  o.minPow = 3.0;
  fromJson(parseJson("{}"), "options", o);  // reset before reading
  // Each operand tests whether the optional holds something, so allowP2P holding false would count
  // as set.
  EXPECT_FALSE(o.symKeyID || o.privateKeyID || o.sig || o.minPow || o.topics || o.allowP2P);
}

TEST(FilterOptions, MembersAndTheirErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An integer is taken where a float is expected, a string is not. Unknown keys are passed over,
  // and "SYMKEYID" is one of them because names are matched by case; its number 5 is therefore not
  // checked as an identifier.
  const Case cases[] = {
      {R"({"minPow":1})", "(accepted)"},
      {R"({"minPow":1.0})", "(accepted)"},
      {R"({"minPow":"1"})", "Parameter [minPow] expected JFloat but got JString"},
      {R"({"topics":"0x00000000"})", "Parameter [topics] expected JArray but got JString"},
      {R"({"topics":["0x0000"]})",
       "When marshalling from JSON, parameter \"topics\" is not valid as a topic \"0x0000\""},
      {R"({"allowP2P":1})", "Parameter [allowP2P] expected JBool but got JInt"},
      {R"({"symKeyID":"0x12"})", "When marshalling from JSON, parameter \"symKeyID\" is not valid as a identifier \"0x12\""},
      {R"({"privateKeyID":7})", "Parameter [privateKeyID] expected JString but got JInt"},
      {R"({"sig":"0x04"})", "When marshalling from JSON, parameter \"sig\" is not valid as a public key \"0x04\""},
      // Declaration order decides which error is reported, not the text's order.
      {R"({"allowP2P":1,"symKeyID":1})", "Parameter [symKeyID] expected JString but got JInt"},
      {R"({"unknown":1,"SYMKEYID":5})", "(accepted)"},
      {"[]", "Parameter [options] expected JObject but got JArray"},
      {"null", "Parameter [options] expected JObject but got JNull"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError<WhisperFilterOptions>(c.text), c.error) << c.text;
}

TEST(FilterOptions, NullIsAbsentAndEmptyListIsPresent) {
  // null and an empty list differ: the first leaves the optional empty, the second fills it with
  // no topics. The writer keeps the two apart as well.
  auto o = unpackArg<WhisperFilterOptions>(parseJson(R"({"symKeyID":null,"topics":[]})"), "options");
  EXPECT_FALSE(o.symKeyID);
  ASSERT_TRUE(o.topics);
  EXPECT_TRUE(o.topics->empty());
  o = unpackArg<WhisperFilterOptions>(parseJson(R"({"topics":null,"SymKeyID":")" + kId + R"("})"), "options");
  EXPECT_FALSE(o.topics);
  EXPECT_FALSE(o.symKeyID);  // a key that differs in case is another key

  o = unpackArg<WhisperFilterOptions>(
      parseJson(R"({"symKeyID":")" + kId + R"(","sig":"0x04)" + kGx + kGy +
                R"(","minPow":0.5,"topics":["0x01020304"],"allowP2P":true})"),
      "options");
  EXPECT_EQ(o.symKeyID->value, kId);
  EXPECT_EQ(toJson(*o.sig), Json("0x04" + kGx + kGy));
  EXPECT_EQ(*o.minPow, 0.5);
  EXPECT_EQ(o.topics->at(0), (Topic{1, 2, 3, 4}));
  EXPECT_TRUE(*o.allowP2P);
}

TEST(PostMessage, RequiredMembersAndOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A required key that is missing gives "key not found", but one present as null is a type error.
  // In the third case ttl and powTime are both missing and ttl is named, since it is read first.
  // The "topic" case also lacks payload, but reading stops before that shows.
  const Case cases[] = {
      {R"({"payload":"0x","powTime":1.0,"powTarget":1.0})", "key not found: ttl"},
      {R"({"ttl":1,"powTime":1.0,"powTarget":1.0})", "key not found: payload"},
      {R"({"payload":"0x","powTarget":1.0})", "key not found: ttl"},  // the earlier field
      {R"({"ttl":null,"payload":"0x","powTime":1.0,"powTarget":1.0})", "Parameter [ttl] expected JInt but got JNull"},
      {R"({"ttl":1.5,"payload":"0x","powTime":1.0,"powTarget":1.0})", "Parameter [ttl] expected JInt but got JFloat"},
      // "topic" is read before "payload".
      {R"({"ttl":1,"topic":"0x1"})", "When marshalling from JSON, parameter \"topic\" is not valid as a topic \"0x1\""},
      {R"({"ttl":1,"payload":"0x","powTime":null,"powTarget":1.0})", "Parameter [powTime] expected JFloat but got JNull"},
      {R"({"ttl":1,"payload":"0x","powTime":1.0,"powTarget":"1"})", "Parameter [powTarget] expected JFloat but got JString"},
      {R"({"ttl":1,"payload":"0x","powTime":1.0,"powTarget":1.0,"targetPeer":5})",
       "Parameter [targetPeer] expected JString but got JInt"},
      {R"({"ttl":1,"payload":"0x","powTime":1.0,"powTarget":1.0,"extra":[]})", "(accepted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError<WhisperPostMessage>(c.text, "message"), c.error) << c.text;
}

TEST(PostMessage, Values) {
  const auto m = unpackArg<WhisperPostMessage>(
      parseJson(R"({"symKeyID":")" + kId +
                R"(","ttl":-1,"topic":"0xA0B0C0D0","payload":"0x0102","padding":"0X","powTime":0.25,"powTarget":2.0,)"
                R"("targetPeer":"enode://x"})"),
      "message");
  EXPECT_EQ(m.symKeyID->value, kId);
  EXPECT_FALSE(m.pubKey);
  EXPECT_FALSE(m.sig);
  // The JSON integer is signed and the field unsigned: -1 wraps to 2^64 - 1 and is not refused.
  EXPECT_EQ(m.ttl, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*m.topic, (Topic{0xa0, 0xb0, 0xc0, 0xd0}));
  EXPECT_EQ(m.payload.value, "0x0102");
  EXPECT_EQ(m.padding->value, "0X");
  EXPECT_EQ(m.powTime, 0.25);
  EXPECT_EQ(m.powTarget, 2.0);
  // targetPeer is kept as plain text; a string as short as this one is accepted without a look at
  // its form.
  EXPECT_EQ(*m.targetPeer, "enode://x");
}

// A web3 client writes 1.0 as 1: the post record reads integers as its floats.
TEST(PostMessage, Web3IntegerFloats) {
  const auto m = unpackArg<WhisperPostMessage>(
      parseJson(R"({"symKeyID":")" + kId +
                R"(","ttl":30,"topic":"0x12345678","payload":"0x45879632","powTime":1,"powTarget":1})"),
      "message");
  EXPECT_EQ(m.powTime, 1.0);
  EXPECT_EQ(m.powTarget, 1.0);
  EXPECT_EQ(m.ttl, 30u);
  // Every float reader of the records does the same.
  EXPECT_EQ(*unpackArg<WhisperFilterOptions>(parseJson(R"({"minPow":2})"), "options").minPow, 2.0);
  EXPECT_EQ(unpackArg<WhisperInfo>(parseJson(R"({"minPow":0,"maxMessageSize":1,"memory":0,"messages":0})"), "r").minPow,
            0.0);
  // The leniency goes one way: a whole-valued float such as 1.0 is still refused for an integer
  // field.
  EXPECT_EQ(readError<WhisperInfo>(R"({"minPow":0.2,"maxMessageSize":1.0,"memory":0,"messages":0})"),
            "Parameter [maxMessageSize] expected JInt but got JFloat");
}

// One list serves the client's console line and the server's wiping.
TEST(SecretMethods, TheKeyAndPasswordMethods) {
  for (const char* m : {"shh_addPrivateKey", "shh_addSymKey", "shh_generateSymKeyFromPassword"})
    EXPECT_TRUE(hasSecretParams(m)) << m;
  // The two getters take an identifier, so their parameters hold no key text. Names are matched by
  // case, which is why "shh_addsymkey" does not count.
  for (const char* m : {"shh_getPrivateKey", "shh_getSymKey", "shh_post", "shh_addsymkey", ""})
    EXPECT_FALSE(hasSecretParams(m)) << m;
  const Json key = Json::array({"0x" + std::string(64, '5')});
  // The 66-character key is replaced by "..." while the method, the id and the array stay
  // readable.
  EXPECT_EQ(json_rpc::shownRequestText("shh_addSymKey", key, 1, secretParamMethods),
            R"({"jsonrpc":"2.0","method":"shh_addSymKey","params":["..."],"id":1})");
}

TEST(ResultRecords, InfoMemberOrderAndFloatText) {
  const WhisperInfo info{.minPow = 2, .maxMessageSize = 1048576, .memory = 0, .messages = 0};
  EXPECT_EQ(toJsonText(toJson(info)), R"({"minPow":2.0,"maxMessageSize":1048576,"memory":0,"messages":0})");
  // 2^63 does not fit a signed 64-bit integer and is written as -2^63, the reverse of the wrap
  // that a ttl of -1 goes through when read.
  const WhisperInfo small{.minPow = 0.002, .maxMessageSize = uint64_t{1} << 63, .memory = -1, .messages = 7};
  EXPECT_EQ(toJsonText(toJson(small)),
            R"({"minPow":0.002,"maxMessageSize":-9223372036854775808,"memory":-1,"messages":7})");
}

TEST(ResultRecords, FilterMessageMembersAndRoundTrip) {
  WhisperFilterMessage m;
  m.ttl = 50;
  m.timestamp = 1700000000;
  m.topic = {0, 0, 0, 1};
  m.payload = {0x68, 0x69};
  m.pow = 1.5;
  m.hash.data[0] = 0xab;
  // Unset fields still appear: the two keys as null, the padding as "0x". One hash byte is set, so
  // ab is followed by 31 zero bytes, which are 62 digits.
  const std::string text = toJsonText(toJson(std::vector<WhisperFilterMessage>{m}));
  EXPECT_EQ(text, R"([{"sig":null,"recipientPublicKey":null,"ttl":50,"timestamp":1700000000,"topic":"0x00000001",)"
                  R"("payload":"0x6869","padding":"0x","pow":1.5,"hash":"0xab)" +
                      std::string(62, '0') + R"("}])");
  EXPECT_EQ(toJsonText(toJson(std::vector<WhisperFilterMessage>{})), "[]");

  // The client side reads the same object back.
  m.sig = unpackArg<PublicKey>(Json("0x04" + kGx + kGy), "sig");
  const auto back = unpackArg<WhisperFilterMessage>(toJson(m), "message");
  EXPECT_EQ(back.sig, m.sig);
  EXPECT_FALSE(back.recipientPublicKey);
  EXPECT_EQ(back.ttl, 50u);
  EXPECT_EQ(back.timestamp, 1700000000u);
  EXPECT_EQ(back.topic, m.topic);
  EXPECT_EQ(back.payload, m.payload);
  EXPECT_TRUE(back.padding.empty());
  EXPECT_EQ(back.pow, 1.5);
  EXPECT_EQ(back.hash, m.hash);
}

TEST(ResultRecords, ParameterRecordsWriteEveryKey) {
  WhisperPostMessage m;
  m.ttl = 7;
  m.payload = HexDataText{"0x01"};
  m.powTime = 1;
  // Unset optionals go out as null and the unset powTarget as 0.0, so a reader finds each key
  // present.
  EXPECT_EQ(toJsonText(toJson(m)),
            R"({"symKeyID":null,"pubKey":null,"sig":null,"ttl":7,"topic":null,"payload":"0x01","padding":null,)"
            R"("powTime":1.0,"powTarget":0.0,"targetPeer":null})");
  WhisperFilterOptions o;
  o.topics = std::vector<Topic>{};
  EXPECT_EQ(toJsonText(toJson(o)),
            R"({"symKeyID":null,"privateKeyID":null,"sig":null,"minPow":null,"topics":[],"allowP2P":null})");
}

// The node's records (eth::keys::PublicKey) and the client side's
// (RawPublicKey) write the same text and read each other's.
TEST(ResultRecords, NodeAndClientRecordsAgree) {
  using ClientOptions = BasicWhisperFilterOptions<RawPublicKey>;
  using ClientPost = BasicWhisperPostMessage<RawPublicKey>;
  using ClientMessage = BasicWhisperFilterMessage<RawPublicKey>;
  const std::string gText = "0x04" + kGx + kGy;
  const PublicKey g = unpackArg<PublicKey>(Json(gText), "sig");
  const RawPublicKey rawG = unpackArg<RawPublicKey>(Json(gText), "sig");
  EXPECT_EQ(rawG.data, eth::keys::getRaw(g));

  WhisperFilterMessage fromNode;
  fromNode.sig = g;
  fromNode.recipientPublicKey = g;
  fromNode.ttl = 9;
  fromNode.topic = {1, 2, 3, 4};
  fromNode.payload = {7};
  fromNode.pow = 0.5;
  const Json written = toJson(std::vector<WhisperFilterMessage>{fromNode});
  const auto read = unpackArg<std::vector<ClientMessage>>(written, "result");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].sig, rawG);
  EXPECT_EQ(read[0].recipientPublicKey, rawG);
  // Writing what the client type has read must give the node's own object back, which shows that
  // nothing was lost on the way.
  EXPECT_EQ(toJson(read), written);

  ClientPost post;
  post.pubKey = rawG;
  post.ttl = 3;
  post.payload = HexDataText{"0x01"};
  post.powTime = 1.0;
  // A request goes the opposite way: the client type writes, the node type reads, and the result
  // must write the same again.
  const auto atNode = unpackArg<WhisperPostMessage>(toJson(post), "message");
  EXPECT_EQ(atNode.pubKey, g);
  EXPECT_EQ(toJson(atNode), toJson(post));

  ClientOptions options;
  options.sig = rawG;
  const auto optionsAtNode = unpackArg<WhisperFilterOptions>(toJson(options), "options");
  EXPECT_EQ(optionsAtNode.sig, g);
  // Comparing text instead of objects also checks the order of the members.
  EXPECT_EQ(toJsonText(toJson(optionsAtNode)), toJsonText(toJson(options)));
}

}  // namespace
