// The raw-stream client over a loopback pair: the line it writes, answers fed
// back, and calls that fail on the way out.
#include <gtest/gtest.h>

#include "json_rpc/clients/socketclient.hpp"
#include "support/fake_syscalls.hpp"
#include "support/stream_pair.hpp"

namespace json_rpc {
namespace {

using horlo::Rc;

class SocketClientTest : public horlo::testing::StreamPairFixture {
protected:
  // Leaves the transport unset; a test that wants to send must assign one end of a pair first.
  Rc<RpcSocketClient> newClient() {
    Rc<RpcSocketClient> c = horlo::makeRc<RpcSocketClient>();
    initRpcClient(*c);
    return c;
  }
};

TEST_F(SocketClientTest, WithoutATransportNothingIsRegistered) {
  auto c = newClient();
  auto f = c->call("shh_post", Json::array());
  EXPECT_EQ(errorOf(f), "Transport is not initialised (missing a call to connect?)");
  EXPECT_TRUE(c->awaiting.empty());
  // The failed call has used id 1 even though it never registered an entry.
  EXPECT_EQ(c->nextId, 2);
  EXPECT_TRUE(c->close().completed());
}

TEST_F(SocketClientTest, OneLinePerCallAndTheAnswerEndsIt) {
  auto [mine, peer] = makePair();
  auto c = newClient();
  c->transport = mine;
  auto f = c->call("shh_post", Json::array());
  EXPECT_EQ(c->awaiting.count(1), 1u);  // registered before anything is sent
  const std::string line = R"({"jsonrpc":"2.0","method":"shh_post","params":[],"id":1})"
                           "\r\n";
  std::string got(line.size(), '\0');
  auto r = horlo::readExactly(peer, got.data(), int64_t(got.size()));
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 50));
  EXPECT_EQ(got, line);
  // Writing the request does not end the call; it stays pending until an answer with its id is
  // processed.
  EXPECT_FALSE(f.finished());
  // Nothing reads the client's side of the pair here, so the answer is handed in directly.
  processMessage(*c, R"({"jsonrpc":"2.0","id":1,"result":true})");
  // The answer settles the waiting entry, but the call itself resumes only when the loop runs.
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 10));
  ASSERT_TRUE(f.completed());
  EXPECT_EQ(toJsonText(*f.read().result), "true");
  EXPECT_TRUE(c->awaiting.empty());
}

TEST_F(SocketClientTest, AShortOrFailedWriteFailsTheCallAndDropsItsEntry) {
  auto [mine, peer] = makePair();
  auto c = newClient();
  c->transport = mine;
  {
    // The block limits the fake to this one call.
    horlo::testing::FakeSys fake;
    horlo::testing::FakeSys::send.plan(EPIPE, 1);  // a broken pipe reports 0 bytes written
    auto f = c->call("shh_post", Json::array());
    ASSERT_TRUE(runUntil([&] { return f.finished(); }, 50));
    // The JSON text has 56 bytes and the line end adds 2. A write that stops short must fail the
    // call, since no complete request went out to be answered.
    EXPECT_EQ(errorOf(f), "Request written only in part (0 of 58 bytes)");
    EXPECT_TRUE(c->awaiting.empty());
  }
  auto closing = c->close();
  ASSERT_TRUE(runUntil([&] { return closing.finished(); }, 20));
  EXPECT_TRUE(horlo::closed(mine));
  auto after = c->call("shh_post", Json::array());
  ASSERT_TRUE(runUntil([&] { return after.finished(); }, 20));
  EXPECT_EQ(errorOf(after), "Transport is already closed!");
  EXPECT_TRUE(c->awaiting.empty());
  // Both failed calls took an id, 1 and 2, so ids are not reused after a failure.
  EXPECT_EQ(c->nextId, 3);
}

}  // namespace
}  // namespace json_rpc
