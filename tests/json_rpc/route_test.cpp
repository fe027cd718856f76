/*
 * Sends complete request texts through route and routeRequest and compares the complete replies.
 * The fixture gives each test a new server with four small coroutine handlers, which return a
 * value, wait before answering, throw, or count their calls. Together the tests cover the reply
 * text, which requests reach a handler, what a throwing handler does to the route, and how
 * requests behave while others are still waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_rpc/jsonmarshal.hpp"
#include "json_rpc/router.hpp"
#include "json_rpc/server.hpp"
#include "support/loop_fixture.hpp"

namespace {

using namespace json_rpc;
using horlo::Future;

// The tests' own methods.
Future<Json> echoParams(Json params) { co_return params; }

// Decoding errors are caught here and returned as an object with an integer code and a string
// message, which the router turns into an error reply. For params [2] the reply's data is
// "Expected 2 Json parameter(s) but got 1".
Future<Json> delayedSum(Json params) {
  try {
    const auto [a, b] = unpackParams<uint64_t, uint64_t>(params, "a", "b");
    Future<void> pause = horlo::sleepAsync(horlo::milliseconds(1));  // a handler that really waits
    // Suspends the handler, so that several requests can be open at once and routeRequest can
    // return before the sum is made.
    co_await pause;
    co_return toJson(a + b);
  } catch (const toolbin::CatchableError& e) {
    Json error = Json::object();
    error["code"] = -32000;
    error["message"] = e.what();
    co_return error;
  }
}

Future<Json> failsHard(Json) {
  throw toolbin::Error("library refused the key");
  // Not reached, but its co_return makes the function a coroutine. Without it this would be a
  // plain function that throws at the call instead of inside the coroutine body.
  co_return Json();
}

// Counts the runs of the "count" handler. Handlers are plain functions without access to the
// fixture, so the counter is a global.
int calls = 0;
Future<Json> counted(Json) {
  ++calls;
  co_return Json("done");
}

class Route : public horlo::testing::LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    // The counter outlives the fixture object, so it is cleared here to keep tests independent of
    // their order.
    calls = 0;
    register_(server->router, "echo", &echoParams);
    register_(server->router, "sum", &delayedSum);
    register_(server->router, "fail", &failsHard);
    register_(server->router, "count", &counted);
  }
  // Waits for the whole reply and returns its text, final CR LF included.
  std::string answer(const std::string& text) { return horlo::waitFor(route(server, text)); }
  horlo::Rc<RpcServer> server = horlo::makeRc<RpcServer>();
};

TEST_F(Route, AnswersThroughTheRouter) {
  // The id comes back with its own kind, be it number, string, null or object, and params may be
  // an array, an object or null. Method names are case sensitive, so "Echo" is not found. The last
  // row has no id and gets a bare error object without the jsonrpc envelope.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":[1,2.0,"x"]})",
       R"({"jsonrpc":"2.0","id":7,"result":[1,2.0,"x"],"error":null})"},
      {R"({"id":"7","method":"echo","params":{"a":null}})", R"({"jsonrpc":"2.0","id":"7","result":{"a":null},"error":null})"},
      {R"({"jsonrpc":null,"id":null,"method":"echo","params":null})",
       R"({"jsonrpc":"2.0","id":null,"result":null,"error":null})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"sum","params":[2,3]})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":5,"error":null})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"sum","params":[2]})",
       R"({"jsonrpc":"2.0","id":1,"result":null,"error":{"code":-32000,"id":1,"message":"sum raised an exception","data":"Expected 2 Json parameter(s) but got 1"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"sum","params":[2,1.5]})",
       R"({"jsonrpc":"2.0","id":1,"result":null,"error":{"code":-32000,"id":1,"message":"sum raised an exception","data":"Parameter [b] expected JInt but got JFloat"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Echo","params":[]})",
       R"({"jsonrpc":"2.0","id":3,"result":null,"error":{"code":-32601,"id":3,"message":"Method not found","data":"Echo is not a registered RPC method."}})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":[]})",
       R"({"code":-32600,"id":null,"message":"No id specified ","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answer(c.request), c.answer + "\r\n");
  }
}

TEST_F(Route, NotificationsAndMalformedRequestsAreNotExecuted) {
  // The requests lack an id, name the wrong version, lack params, or sit inside an array. Each
  // names "count", so running any of them would raise the counter.
  for (const std::string r : {R"({"jsonrpc":"2.0","method":"count","params":[]})",
                              R"({"jsonrpc":"1.0","id":1,"method":"count","params":[]})",
                              R"({"jsonrpc":"2.0","id":1,"method":"count"})",
                              R"([{"jsonrpc":"2.0","id":1,"method":"count","params":[]}])"})
    answer(r);
  EXPECT_EQ(calls, 0);
  // The counterpart: a well-formed request does reach the handler, so the zero above is not due to
  // a missing registration.
  answer(R"({"jsonrpc":"2.0","id":1,"method":"count","params":[]})");
  EXPECT_EQ(calls, 1);
}

TEST_F(Route, AFailedHandlerFailsTheRoute) {
  // An exception that leaves the handler is not turned into an error reply, unlike the error
  // object of delayedSum. It fails the future of route itself.
  auto f = route(server, R"({"jsonrpc":"2.0","id":1,"method":"fail","params":[]})");
  // The state is examined first, because read() throws the stored error.
  ASSERT_TRUE(runUntil([&] { return f.finished(); }));
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(f.read(), toolbin::Error);
}

TEST_F(Route, ConcurrentRequestsEachGetTheirAnswer) {
  std::vector<Future<std::string>> pending;
  // All twenty requests are started before the first is waited for. Request 7 adds 7 and 1, so its
  // reply must carry id 7 and result 8; a mix-up between waiting requests would break one of the
  // pairs.
  for (int i = 0; i < 20; ++i)
    pending.push_back(route(server, R"({"id":)" + std::to_string(i) + R"(,"method":"sum","params":[)" +
                                        std::to_string(i) + ",1]}"));
  const auto answers = horlo::waitFor(horlo::all(pending));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(answers[i], R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":)" + std::to_string(i + 1) +
                              R"(,"error":null})" + "\r\n");
}

TEST_F(Route, TheRequestTextIsDoneWithOnceRouteRequestReturns) {
  // A server reuses its body buffer: overwriting it while the handler still
  // waits must not change the answer.
  std::string text = R"({"jsonrpc":"2.0","id":9,"method":"sum","params":[4,5]})";
  Future<Json> pending = routeRequest(&server->router, text);
  // The length stays the same, so the characters are overwritten in place, in the very buffer the
  // request was read from.
  text.assign(text.size(), 'x');
  // routeRequest yields the reply as Json, so this text has no CR LF, which route adds.
  EXPECT_EQ(toJsonText(horlo::waitFor(pending)), R"({"jsonrpc":"2.0","id":9,"result":9,"error":null})");
  EXPECT_EQ(toJsonText(horlo::waitFor(routeRequest(&server->router, "[1]"))),
            R"({"code":-32602,"id":null,"message":"Invalid request object ","data":null})");
}

}  // namespace
