// The simulator: record codecs and their texts, the four stubs, the flow
// against scripted nodes, and the program's one setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_rpc/servers/httpserver.hpp"
#include "ruvo/run_program.hpp"
#include "ruvo/tamsel.hpp"
#include "scrivel/scrivel.hpp"
#include "support/client_output.hpp"
#include "support/loop_fixture.hpp"

namespace ruvo {
namespace {

using horlo::Future;
using horlo::Rc;
using json_rpc::Json;
using json_rpc::RpcResponse;
using json_rpc::toJsonText;

// Sixty-four characters is a length the identifier decoder accepts; the failure table below shows
// "abc" being refused. There is no "0x" in front, unlike the symmetric key.
const std::string kId(64, 'a');

// Leaves pubKey, sig, padding and targetPeer unset on purpose, so that the tests built on it also
// see how absent fields are written.
WhisperPostMessage simulatorMessage() {
  WhisperPostMessage m;
  m.symKeyID = Identifier{kId};
  m.ttl = 30;
  m.topic = ostrel::toTopic("0x12345678");
  m.payload = ostrel::HexDataText{"0x45879632"};
  m.powTime = 1.0;
  m.powTarget = 0.002;
  return m;
}

// The comparison is on text, so both the order of the keys and the writing of absent fields count:
// an unset option goes out as null and is not dropped from the object.
TEST(TamselCodecTest, TheParameterRecordsExactly) {
  WhisperFilterOptions options;
  options.symKeyID = Identifier{kId};
  options.topics = std::vector<ostrel::Topic>{ostrel::toTopic("0x12345678")};
  EXPECT_EQ(toJsonText(ostrel::toJson(options)),
            R"({"symKeyID":")" + kId +
                R"(","privateKeyID":null,"sig":null,"minPow":null,"topics":["0x12345678"],"allowP2P":null})");
  EXPECT_EQ(toJsonText(ostrel::toJson(simulatorMessage())),
            R"({"symKeyID":")" + kId +
                R"(","pubKey":null,"sig":null,"ttl":30,"topic":"0x12345678","payload":"0x45879632",)"
                R"("padding":null,"powTime":1.0,"powTarget":0.002,"targetPeer":null})");
  WhisperPostMessage huge = simulatorMessage();
  // The ttl is unsigned here but is written as a signed 64-bit number, so 2^63 wraps to
  // -9223372036854775808. The timestamp of a received message makes the opposite trip in
  // ResultDecoders.
  huge.ttl = uint64_t(1) << 63;
  EXPECT_NE(toJsonText(ostrel::toJson(huge)).find(R"("ttl":-9223372036854775808)"), std::string::npos);
}

// Secret fields print as "..." whether they are set or not, so sig and padding look the same here
// as symKeyID. The remaining optional fields show Some or None with their type; topic 0x12345678
// appears as its bytes 18, 52, 86, 120.
TEST(TamselCodecTest, ThePostMessageTextHidesKeysAndPayload) {
  EXPECT_EQ(postMessageText(simulatorMessage()),
            "(symKeyID: ..., pubKey: None[secp256k1_pubkey], sig: ..., ttl: 30, topic: Some([18, 52, 86, 120]), "
            "payload: ..., padding: ..., powTime: 1.0, powTarget: 0.002, targetPeer: None[string])");
  WhisperPostMessage other = simulatorMessage();
  // The same id now sits in both symKeyID and sig, so the single search for kId below covers both
  // fields.
  other.sig = Identifier{kId};
  other.padding = ostrel::HexDataText{"0x0102"};
  other.topic.reset();
  other.targetPeer = "enode://x\"y";
  // An integer assigned to a floating-point field must still print with a fraction, as 2.0.
  other.powTime = 2;
  const std::string text = postMessageText(other);
  EXPECT_EQ(text.find(kId), std::string::npos);
  EXPECT_NE(text.find("topic: None[Topic]"), std::string::npos);
  EXPECT_NE(text.find("powTime: 2.0"), std::string::npos);
  EXPECT_NE(text.find(R"(targetPeer: Some("enode://x\"y"))"), std::string::npos);

  ::testing::internal::CaptureStdout();
  SLOG_DEBUG("Message", ("i", 1), ("message", ShownPostMessage{simulatorMessage()}));
  // Colour codes stand between a key and its value, so they are stripped before the search. The
  // message text contains spaces, which is why the logger puts it in quotes.
  const std::string line = testsupport::withoutAnsi(::testing::internal::GetCapturedStdout());
  EXPECT_NE(line.find(" i=1 message=\"" + postMessageText(simulatorMessage()) + "\""), std::string::npos) << line;
}

// Each decoder takes the JSON value and the name to blame in its error. ADD_FAILURE is reached
// only when a decoder accepts a value that it has to refuse.
TEST(TamselCodecTest, ResultDecoders) {
  EXPECT_FALSE(unpackBool(Json(false), "result"));
  try {
    unpackBool(Json("true"), "result");
    ADD_FAILURE();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "Parameter [result] expected JBool but got JString");
  }
  EXPECT_TRUE(unpackFilterMessages(Json::array(), "result").empty());
  const std::string hash = "0x" + std::string(64, '0');
  // Carries the edge values of a message: null sig and recipient, a timestamp of -1 that reads
  // back as UINT64_MAX, and a padding of "0x" that decodes to no bytes. The payload 0x45879632
  // gives 0x45, 0x87, 0x96, 0x32.
  const Json one = Json::parse(R"([{"sig":null,"recipientPublicKey":null,"ttl":30,"timestamp":-1,)"
                               R"("topic":"0x12345678","payload":"0x45879632","padding":"0x","pow":0.5,"hash":")" +
                               hash + R"("}])");
  const auto list = unpackFilterMessages(one, "result");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].payload, (toolbin::Bytes{0x45, 0x87, 0x96, 0x32}));
  EXPECT_EQ(list[0].timestamp, UINT64_MAX);
  EXPECT_TRUE(list[0].padding.empty());
  // Each bad input is a copy of the good message with one field spoiled, so the error can only
  // come from that field. It names the inner field, pow, and not the outer result.
  Json badPow = one;
  badPow[0]["pow"] = "1";
  try {
    unpackFilterMessages(badPow, "result");
    ADD_FAILURE();
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), "Parameter [pow] expected JFloat but got JString");
  }
  // A missing field is a KeyError, while a field or a whole result of the wrong kind is a
  // ValueError; callers can tell the two apart.
  Json noHash = one;
  noHash[0].erase("hash");
  EXPECT_THROW(unpackFilterMessages(noHash, "result"), toolbin::KeyError);
  EXPECT_THROW(unpackFilterMessages(Json::object(), "result"), toolbin::ValueError);
}

// A client that answers every call with a scripted response and keeps what it was sent.
class ScriptedClient : public json_rpc::RpcClient {
public:
  std::vector<std::string> sent;
  // One future serves every call on this client, so it has to be set before the first call, and a
  // test that needs a different result makes another client.
  Future<RpcResponse> answer;
  Future<RpcResponse> call(std::string name, Json params) override {
    sent.push_back(name + " " + toJsonText(params));
    return answer;
  }
};

class TamselStubTest : public horlo::testing::LoopFixture {
protected:
  // Completes the answer before any call is made. A result of nullopt models a response without a
  // result, and errorFlag marks the result as the error of the call.
  Rc<ScriptedClient> answering(std::optional<Json> result, bool errorFlag = false) {
    Rc<ScriptedClient> c = horlo::makeRc<ScriptedClient>();
    json_rpc::initRpcClient(*c);
    c->answer = horlo::newFuture<RpcResponse>("test.answer");
    c->answer.complete(RpcResponse{errorFlag, std::move(result)});
    return c;
  }
};

// Each stub wraps its argument in a one-element array, and the stub's own future is read only
// after the loop has finished it.
TEST_F(TamselStubTest, ArgumentsGoOutAsOneElementAndResultsDecode) {
  auto c = answering(Json(kId));
  auto id = shh_addSymKey(c, "not a key");
  ASSERT_TRUE(runUntil([&] { return id.finished(); }, 10));
  EXPECT_EQ(id.read().value, kId);
  EXPECT_EQ(c->sent.back(), R"(shh_addSymKey ["not a key"])");

  auto filter = shh_newMessageFilter(c, WhisperFilterOptions{});
  ASSERT_TRUE(runUntil([&] { return filter.finished(); }, 10));
  EXPECT_EQ(c->sent.back(),
            R"(shh_newMessageFilter [{"symKeyID":null,"privateKeyID":null,"sig":null,"minPow":null,"topics":null,"allowP2P":null}])");

  // A result of false is an ordinary value for the caller to read; it does not fail the future.
  auto posted = shh_post(answering(Json(false)), simulatorMessage());
  ASSERT_TRUE(runUntil([&] { return posted.finished(); }, 10));
  EXPECT_FALSE(posted.read());

  auto c2 = answering(Json::array());
  auto polled = shh_getFilterMessages(c2, Identifier{kId});
  ASSERT_TRUE(runUntil([&] { return polled.finished(); }, 10));
  EXPECT_TRUE(polled.read().empty());
  EXPECT_EQ(c2->sent.back(), "shh_getFilterMessages [\"" + kId + "\"]");
}

TEST_F(TamselStubTest, FailuresReachTheCaller) {
  // A null result and an absent one end in the same error. With the error flag set, the result is
  // not decoded as an identifier: its JSON text becomes the message of the failure.
  const struct {
    std::optional<Json> result;
    bool errorFlag;
    std::string error;
  } cases[] = {
      {Json(nullptr), false, "Parameter [result] expected JString but got JNull"},
      {std::nullopt, false, "Parameter [result] expected JString but got JNull"},
      {Json("abc"), false, R"(When marshalling from JSON, parameter "result" is not valid as a identifier "abc")"},
      {Json::parse(R"({"code":1})"), true, R"({"code":1})"},
  };
  for (const auto& c : cases) {
    auto f = shh_addSymKey(answering(c.result, c.errorFlag), "k");
    ASSERT_TRUE(runUntil([&] { return f.finished(); }, 10));
    EXPECT_EQ(testsupport::failureText(f), c.error);
  }
  Rc<ScriptedClient> failing = horlo::makeRc<ScriptedClient>();
  json_rpc::initRpcClient(*failing);
  failing->answer = horlo::newFuture<RpcResponse>("test.failed");
  // Here the call itself fails, before there is a response to decode; the stub has to hand on the
  // same message unchanged.
  failing->answer.fail(toolbin::ValueError(R"({"code":-32000,"message":"shh_post raised an exception"})"));
  auto f = shh_post(failing, simulatorMessage());
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 10));
  EXPECT_EQ(testsupport::failureText(f), R"({"code":-32000,"message":"shh_post raised an exception"})");
  auto posted = shh_post(answering(Json("true")), simulatorMessage());
  ASSERT_TRUE(runUntil([&] { return posted.finished(); }, 10));
  EXPECT_EQ(testsupport::failureText(posted), "Parameter [result] expected JBool but got JString");
}

// A null pointer, which is what getenv gives for an unset variable, selects the default. An empty
// string counts as set and is refused like any other malformed key.
TEST(TamselSettingTest, TheKeyComesFromTheEnvironmentOrTheDefault) {
  EXPECT_EQ(symKeySetting(nullptr), kDefaultSymKey);
  const std::string other = "0x" + std::string(64, 'F');
  EXPECT_EQ(symKeySetting(other.c_str()), other);
  // Covers the edges of the format: empty, no prefix, 63 and 65 digits, a last digit outside
  // hexadecimal, and a capital X in the prefix. Capital digits are accepted, as the value of F's
  // above shows.
  for (const std::string& bad : {std::string(""), std::string(64, 'a'), "0x" + std::string(63, 'a'),
                                "0x" + std::string(65, 'a'), "0x" + std::string(63, 'a') + "g",
                                "0X" + std::string(64, 'a')}) {
    try {
      symKeySetting(bad.c_str());
      ADD_FAILURE() << bad;
    } catch (const toolbin::ValueError& e) {
      EXPECT_STREQ(e.what(), "TAMSEL_SYMKEY must be \"0x\" followed by 64 hexadecimal digits (a 32-byte key)");
    }
  }
}

TEST(TamselProgramTest, AMalformedKeyIsRefusedBeforeAnyCall) {
  // The call log goes to standard output, so the empty output expected below shows that no call
  // was begun before the key was checked.
  const auto r = testsupport::runProgram(RUVO_BINARY_DIR "/tamsel", {}, {"TAMSEL_SYMKEY=0x1234"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tamsel: TAMSEL_SYMKEY must be \"0x\" followed by 64 hexadecimal digits (a 32-byte key)\n");
}

// ---- the flow against two scripted nodes ------------------------------------

struct Nodes {
  std::vector<std::string> calls;  // "<port> <method> <params>" in arrival order
  int polls = 0;
  // The counter is raised before the comparison: with 2, polls 1 and 2 return an empty array and
  // poll 3 returns the messages.
  int pollsEmpty = 2;  // polls answered with no message before one arrives
};
// Shared by the handlers of both servers, which is what puts the calls of the two nodes into a
// single order. SetUp replaces it, since it outlives each test.
Nodes nodes;

// The handlers must return a future; this one is already complete, so a scripted node answers
// without waiting.
Future<Json> answerNow(Json value) {
  Future<Json> f = horlo::newFuture<Json>("test.node");
  f.complete(std::move(value));
  return f;
}

class TamselFlowTest : public horlo::testing::LoopFixture {
protected:
  // The base class goes first because the servers need its loop. In this fixture bob is the node
  // that sends and alice the one that receives.
  void SetUp() override {
    LoopFixture::SetUp();
    nodes = Nodes{};
    sender = startNode("bob");
    receiver = startNode("alice");
  }

  void TearDown() override {
    // The listeners hold their server and the loop holds the listeners: drop
    // our side of the cycle so the test's loop frees both.
    runTurns(3);
    sender->servers.clear();
    receiver->servers.clear();
    LoopFixture::TearDown();
  }

  // Port 0 lets the system choose a free port, which small() reads back from the listener. The two
  // nodes return different key ids, b's and c's, so a call that used the other node's id would
  // show up in the expected list.
  static Rc<json_rpc::RpcHttpServer> startNode(const std::string& name) {
    auto server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    const std::string id = (name == "bob" ? std::string(64, 'b') : std::string(64, 'c'));
    // The handlers capture by copy because they run long after startNode has returned and its name
    // and id are gone.
    json_rpc::register_(server->router, "shh_addSymKey", [name, id](Json p) {
      nodes.calls.push_back(name + " shh_addSymKey " + toJsonText(p));
      return answerNow(Json(id));
    });
    json_rpc::register_(server->router, "shh_newMessageFilter", [name](Json p) {
      nodes.calls.push_back(name + " shh_newMessageFilter " + toJsonText(p));
      return answerNow(Json(std::string(64, 'f')));
    });
    json_rpc::register_(server->router, "shh_post", [name](Json p) {
      nodes.calls.push_back(name + " shh_post " + toJsonText(p));
      return answerNow(Json(true));
    });
    json_rpc::register_(server->router, "shh_getFilterMessages", [name](Json p) {
      nodes.calls.push_back(name + " shh_getFilterMessages " + toJsonText(p));
      if (++nodes.polls <= nodes.pollsEmpty) return answerNow(Json::array());
      // Two messages arrive in one poll: the first carries the payload that was posted, the second
      // only the byte 0x01. The report is then expected to show the first payload and a length of
      // 2.
      return answerNow(Json::parse(
          R"([{"sig":null,"recipientPublicKey":null,"ttl":30,"timestamp":1,"topic":"0x12345678",)"
          R"("payload":"0x45879632","padding":"0x","pow":0.5,"hash":"0x)" + std::string(64, '1') + R"("},)"
          R"({"sig":null,"recipientPublicKey":null,"ttl":30,"timestamp":1,"topic":"0x12345678",)"
          R"("payload":"0x01","padding":"0x","pow":0.5,"hash":"0x)" + std::string(64, '2') + R"("}])"));
    });
    json_rpc::start(server);
    return server;
  }

  // Short pauses keep the test quick. It may be called only after SetUp, because the ports come
  // from listeners that are already bound.
  TamselSettings small() const {
    TamselSettings s;
    s.posts = 3;
    s.postPauseMs = 1;
    s.pollPauseMs = 1;
    s.senderPort = sender->servers[0]->local.port;
    s.receiverPort = receiver->servers[0]->local.port;
    return s;
  }

  Rc<json_rpc::RpcHttpServer> sender, receiver;
};

TEST_F(TamselFlowTest, RegistersPostsPollsAndReports) {
  ::testing::internal::CaptureStdout();
  runSimulation(small());
  const std::string out = testsupport::withoutAnsi(::testing::internal::GetCapturedStdout());
  const std::string post = R"( shh_post [{"symKeyID":")" + std::string(64, 'b') +
                           R"(","pubKey":null,"sig":null,"ttl":30,"topic":"0x12345678","payload":"0x45879632",)"
                           R"("padding":null,"powTime":1.0,"powTarget":0.002,"targetPeer":null}])";
  const std::string poll = R"( shh_getFilterMessages [")" + std::string(64, 'f') + R"("])";
  // The filter is in place before the sender does anything, and the posts end before the polling
  // begins. Three posts come from the setting; three polls come from two empty answers and one
  // with messages.
  const std::vector<std::string> expected = {
      "alice shh_addSymKey [\"" + std::string(kDefaultSymKey) + "\"]",
      "alice shh_newMessageFilter [{\"symKeyID\":\"" + std::string(64, 'c') +
          R"(","privateKeyID":null,"sig":null,"minPow":null,"topics":["0x12345678"],"allowP2P":null}])",
      "bob shh_addSymKey [\"" + std::string(kDefaultSymKey) + "\"]",
      "bob" + post, "bob" + post, "bob" + post,
      "alice" + poll, "alice" + poll, "alice" + poll,
  };
  EXPECT_EQ(nodes.calls, expected);

  // One console line per call, keys hidden; the report lines in order.
  EXPECT_EQ(out.find(std::string(kDefaultSymKey).substr(2)), std::string::npos);
  // Each search starts just behind the previous match, so the pieces have to appear in this order
  // and not merely somewhere in the output.
  size_t at = 0;
  for (const std::string& piece :
       {std::string(R"(Sending (POST): {"jsonrpc":"2.0","method":"shh_addSymKey","params":["..."],"id":1})"),
        std::string(" i=1 message=\"(symKeyID: ..., "), std::string(" i=2 "), std::string(" i=3 "),
        std::string("Messages len"), std::string(" length=0"), std::string("Received message"),
        std::string(" payload=\"@[69, 135, 150, 50]\""), std::string("Received messages"),
        std::string(" length=2")}) {
    const size_t found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << out;
    at = found + piece.size();
  }
  // The setting asks for three posts, so a line for a fourth would mean that the loop ran too far.
  EXPECT_EQ(out.find(" i=4 "), std::string::npos);
}

TEST_F(TamselFlowTest, NoReceivingNodeEndsBeforeAnyPost) {
  TamselSettings s = small();
  s.receiverPort = 1;  // nothing listens there
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(runSimulation(s), horlo::TransportOsError);
  ::testing::internal::GetCapturedStdout();
  // The sending node is up and would have recorded a call, so an empty list also proves that the
  // receiver is contacted first.
  EXPECT_TRUE(nodes.calls.empty());
}

TEST_F(TamselFlowTest, NoSendingNodeEndsAfterTheFilter) {
  TamselSettings s = small();
  s.senderPort = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(runSimulation(s), horlo::TransportOsError);
  ::testing::internal::GetCapturedStdout();
  // Stops the test here if the count is off, since the next line reads the second element. There,
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(nodes.calls.size(), 2u);
  EXPECT_EQ(nodes.calls[1].rfind("alice shh_newMessageFilter", 0), 0u);
}

}  // namespace
}  // namespace ruvo
