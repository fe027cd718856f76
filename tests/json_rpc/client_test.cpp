// The client core: ids, the request object, and what each answer does to the
// call waiting for it.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json_rpc/client.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "support/client_output.hpp"
#include "support/loop_fixture.hpp"

namespace json_rpc {
namespace {

using horlo::Future;
using horlo::Rc;

// Adds nothing of its own, so tests on it exercise call and close as the base class defines them.
class PlainClient : public RpcClient {};

// Each call returns a separate client on which initRpcClient has already run, so ids start at 1
// and no test inherits waiting entries from another.
Rc<RpcClient> freshClient() {
  Rc<RpcClient> c(new PlainClient());
  initRpcClient(*c);
  return c;
}

// Folds the outcome of processMessage into one string that a table row can compare. Parse errors
// become a fixed marker because their text is not under test. An exception of another type is not
// caught here and fails the test.
std::string raisedBy(RpcClient& c, const std::string& text) {
  try {
    processMessage(c, text);
  } catch (const toolbin::ValueError& e) {
    return e.what();
  } catch (const JsonParsingError&) {
    return "<parse error>";
  }
  return "<nothing raised>";
}

class ClientCoreTest : public horlo::testing::LoopFixture {};

TEST_F(ClientCoreTest, IdsCountPerClientFromOne) {
  auto a = freshClient(), b = freshClient();
  EXPECT_EQ(getNextId(*a), 1);
  EXPECT_EQ(getNextId(*a), 2);
  EXPECT_EQ(getNextId(*a), 3);
  // The count belongs to the client: three ids taken from a leave b still at 1.
  EXPECT_EQ(getNextId(*b), 1);
  // With the counter at the largest int64_t the next request for an id throws instead of wrapping
  // to a negative number. The throw comes on this very call, so the maximum itself is not handed
  // out.
  a->nextId = std::numeric_limits<int64_t>::max();
  EXPECT_THROW(getNextId(*a), toolbin::OverflowError);
}

TEST_F(ClientCoreTest, TheRequestTextKeepsItsMemberOrder) {
  EXPECT_EQ(toJsonText(rpcCallNode("shh_post", Json::array(), 3)),
            R"({"jsonrpc":"2.0","method":"shh_post","params":[],"id":3})");
  // The key b stands before a on purpose: an object type that sorts its keys would write a first
  // and fail the comparison. The id of -5 shows that the sign is written through unchanged.
  const Json params = Json::parse(R"([{"b":1,"a":[true,null]}])");
  EXPECT_EQ(toJsonText(rpcCallNode("m", params, -5)),
            R"({"jsonrpc":"2.0","method":"m","params":[{"b":1,"a":[true,null]}],"id":-5})");
}

TEST_F(ClientCoreTest, ShownRequestsHideTheParametersOfTheGivenMethods) {
  const Json key = Json::array({"0x5e2b9c7a4f1d8e3b6a0c9f2e7d4b1a8c5f3e6d9b2a7c4e1f8d5b3a6c9e2f7d4b"});
  constexpr std::string_view secret[] = {"addKey", "setPassword"};
  // For a listed method an array of parameters is shown as an array holding "...", so the reader
  // still sees its shape but not the key.
  for (const char* m : {"addKey", "setPassword"}) {
    EXPECT_EQ(shownRequestText(m, key, 1, secret),
              std::string(R"({"jsonrpc":"2.0","method":")") + m + R"(","params":["..."],"id":1})");
  }
  // Parameters that are an object are replaced as a whole by the bare string "...", which hides
  // the member names as well as the values.
  EXPECT_EQ(shownRequestText("addKey", Json::object({{"k", "v"}}), 3, secret),
            R"({"jsonrpc":"2.0","method":"addKey","params":"...","id":3})");
  // A method that is not on the list is shown with its real parameters.
  EXPECT_EQ(shownRequestText("getKey", Json::array({"abc"}), 2, secret),
            R"({"jsonrpc":"2.0","method":"getKey","params":["abc"],"id":2})");
  EXPECT_EQ(shownRequestText("addKey", key, 4, {}), toJsonText(rpcCallNode("addKey", key, 4)));  // no list, no secret
}

TEST_F(ClientCoreTest, TheBaseOperationsFinishAtOnce) {
  auto c = freshClient();
  auto called = c->call("anything", Json::array());
  ASSERT_TRUE(called.completed());
  // The base call completes with neither an error nor a result and registers nothing, so a caller
  // must test the result for presence before reading it.
  EXPECT_FALSE(called.read().error);
  EXPECT_FALSE(called.read().result.has_value());
  EXPECT_TRUE(c->awaiting.empty());
  EXPECT_TRUE(c->close().completed());
}

// Each answer against a pending call 1: what the call ends with, or what
// processMessage raises; raised errors leave the call registered.
TEST_F(ClientCoreTest, AnswerOutcomesInCheckOrder) {
  // The rows fix which check wins when several apply. A wrong version string beats an error
  // object, and an error object beats a result. A null error, jsonrpc or id counts as absent, yet
  // a null result is a valid result. An unsupported version string fails the call, while a jsonrpc
  // of the wrong type raises and leaves the call waiting.
  const struct {
    const char* answer;
    const char* raised;     // "" when nothing is raised
    const char* result;     // compact result when the call completes
    const char* failure;    // the call's error text when it fails
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":5})", "", "5", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "", "null", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"a":[1]}})", "", R"({"a":[1]})", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m"},"result":5})", "", "",
       R"({"code":-32000,"message":"m"})"},
      {R"({"jsonrpc":"1.0","id":1,"error":{"code":1},"result":5})", "", "",
       R"(Unsupported version of JSON, expected 2.0, received "1.0")"},
      {R"({"jsonrpc":"1\u001b[31m","id":1,"result":5})", "", "",
       R"(Unsupported version of JSON, expected 2.0, received "1\u001b[31m")"},
      {R"({"jsonrpc":"2.0","id":1})", "", "", R"(Message is missing required field "result")"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "", "", R"(Message is missing required field "result")"},
      {R"({"jsonrpc":2,"id":1,"result":5})", "Expected JString, got JInt", "", ""},
      {R"({"id":1,"result":5})", R"(Message is missing required field "jsonrpc")", "", ""},
      {R"({"jsonrpc":null,"id":1,"result":5})", R"(Message is missing required field "jsonrpc")", "", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":5})", R"(Cannot find message id "7")", "", ""},
      {R"({"jsonrpc":"2.0","id":"1","result":5})", "Expected JInt, got JString", "", ""},
      {R"({"jsonrpc":"2.0","id":null,"result":5})", R"(Message is missing required field "id")", "", ""},
      {R"({"jsonrpc":"2.0","result":5})", R"(Invalid jsonrpc message: {"jsonrpc":"2.0","result":5})", "", ""},
      {R"([1,{"id":1}])", R"(Invalid jsonrpc message: [1,{"id":1}])", "", ""},
      {R"({"id":1,)", "<parse error>", "", ""},
  };
  for (const auto& c : cases) {
    // A new client for each row is needed because a raised error leaves entry 1 registered, which
    // would otherwise leak into the next row.
    auto client = freshClient();
    Future<RpcResponse> pending = horlo::newFuture<RpcResponse>("test.pending");
    // The entry is put in by hand, without call, so that the row tests only what processMessage
    // does with it.
    client->awaiting[1] = pending;
    EXPECT_EQ(raisedBy(*client, c.answer), *c.raised ? c.raised : "<nothing raised>") << c.answer;
    if (*c.raised) {
      EXPECT_FALSE(pending.finished()) << c.answer;
      EXPECT_EQ(client->awaiting.count(1), 1u) << c.answer;
      continue;
    }
    // Once an answer settles the call, whether with a result or a failure, its entry must be gone.
    EXPECT_EQ(client->awaiting.count(1), 0u) << c.answer;
    // An empty result column means that the call fails. A null result is written as the text
    // "null" and therefore still takes this branch.
    if (*c.result) {
      ASSERT_TRUE(pending.completed()) << c.answer;
      EXPECT_FALSE(pending.read().error);
      ASSERT_TRUE(pending.read().result.has_value());
      EXPECT_EQ(toJsonText(*pending.read().result), c.result);
    } else {
      EXPECT_EQ(testsupport::failureText(pending), c.failure) << c.answer;
      EXPECT_EQ(raisedBy(*client, c.answer), R"(Cannot find message id "1")");  // settled only once
    }
  }
}

TEST_F(ClientCoreTest, AnExpectedIdRefusesAnswersToOtherCalls) {
  auto client = freshClient();
  Future<RpcResponse> mine = horlo::newFuture<RpcResponse>("test.mine");
  Future<RpcResponse> other = horlo::newFuture<RpcResponse>("test.other");
  client->awaiting[3] = mine;
  client->awaiting[4] = other;
  try {
    // The third argument is the id the caller is waiting for. Although id 4 is registered, its
    // answer is refused, and the check comes before either future is touched.
    processMessage(*client, R"({"jsonrpc":"2.0","id":4,"result":1})", 3);
    ADD_FAILURE() << "accepted";
  } catch (const toolbin::ValueError& e) {
    EXPECT_STREQ(e.what(), R"(Unexpected message id "4", expected "3")");
  }
  EXPECT_FALSE(other.finished());
  EXPECT_FALSE(mine.finished());
  // The refusal did no lasting harm: the answer with the expected id still completes its call.
  processMessage(*client, R"({"jsonrpc":"2.0","id":3,"result":1})", 3);
  EXPECT_TRUE(mine.completed());
}

TEST_F(ClientCoreTest, NotificationsReachTheirHandlerOnly) {
  auto client = freshClient();
  int calls = 0;
  // Starts with a value so that finding it empty later proves the handler was called with no
  // parameters, not merely that nothing was assigned.
  std::optional<Json> seen = Json("untouched");
  client->methodHandlers["shh_note"] = [&](const std::optional<Json>& p) {
    ++calls;
    seen = p;
  };
  // A notification without a registered handler is dropped silently: it neither raises nor reaches
  // the handler of another method.
  processMessage(*client, R"({"method":"shh_other","params":[1]})");
  EXPECT_EQ(calls, 0);
  processMessage(*client, R"({"method":"shh_note"})");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(seen.has_value());
  processMessage(*client, R"({"method":"shh_note","params":[1,2]})");
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(toJsonText(*seen), "[1,2]");
  processMessage(*client, R"({"method":5})");  // not a string: the empty name, no handler
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace json_rpc
