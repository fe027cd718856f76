// The HTTP client against a scripted server on loopback: the request it
// writes, every kind of answer it accepts or refuses, and that each call
// closes its connection and leaves no waiting entry behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "httputils/httputils.hpp"
#include "json_rpc/clients/httpclient.hpp"
#include "support/client_output.hpp"
#include "support/fake_syscalls.hpp"
#include "support/loop_fixture.hpp"

namespace json_rpc {
namespace {

using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;

// What the server does with the next connections.
struct Script {
  std::string answer;       // written whole after the request has been read
  bool endAfter = true;     // half-close after the answer (the body ends there)
  bool silent = false;      // write nothing at all
};

// Lets the tests check the exact bytes the client sent and whether it closed each connection.
struct ServerLog {
  std::vector<std::string> requests;
  int finished = 0;  // connections whose client side has closed
};

// serve receives only the server and the transport, so the tests hand it instructions and read
// back its findings through these two globals. SetUp resets both, otherwise one test's script
// would steer the next.
Script script;
ServerLog serverLog;

// Reads one request, answers as scripted, then waits until the client closes.
Future<void> serve(Rc<horlo::StreamServer>, Rc<StreamTransport> t) {
  try {
    std::vector<uint8_t> buf(65536);
    // Reads up to and including the blank line that ends the head. The count n covers those four
    // bytes, which is why head and body can be joined below into the full request.
    Future<int64_t> head = horlo::readUntil(t, buf.data(), int64_t(buf.size()), toolbin::Bytes{'\r', '\n', '\r', '\n'});
    const int64_t n = co_await head;
    const auto req = httputils::parseRequest(toolbin::ByteView(buf.data(), size_t(n)));
    // Clamped at zero because a negative length converted to size_t would ask for an enormous
    // string.
    std::string body(size_t(std::max<int64_t>(httputils::contentLength(req), 0)), '\0');
    Future<void> reading = horlo::readExactly(t, body.data(), int64_t(body.size()));
    co_await reading;
    // Recorded before any answer is written, so even a silent server shows that the request
    // arrived. The cancellation test waits for exactly this.
    serverLog.requests.push_back(std::string(buf.begin(), buf.begin() + n) + body);
    if (!script.silent) {
      Future<int64_t> w = horlo::write(t, script.answer);
      co_await w;
      // Only the sending side is shut. The client sees the end of the body, while this side can
      // still read and so notice when the client closes.
      if (script.endAfter) ::shutdown(t->fd, SHUT_WR);
    }
    // With the request consumed, this read ends only when the client closes its side or the
    // connection breaks. That makes it the probe for connections left open.
    Future<toolbin::Bytes> rest = horlo::read(t);
    co_await rest;
  } catch (const toolbin::CatchableError&) {
  }
  // Reached after an exception too, so a connection that broke before its request was complete is
  // counted although no request was recorded.
  ++serverLog.finished;
  horlo::close(t);
}

// A clock fixed at zero makes the Date header constant, so the whole request can be compared byte
// for byte.
int64_t epochClock() { return 0; }

class HttpClientTest : public horlo::testing::LoopFixture {
protected:
  // The order matters: the globals are cleared before a connection can arrive, and the server must
  // exist before newClient, which connects to its port. Port 0 lets the system choose a free one,
  // so parallel runs don't collide.
  void SetUp() override {
    LoopFixture::SetUp();
    script = Script{};
    serverLog = ServerLog{};
    server = horlo::createStreamServer(horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0), serve,
                                       {.flags = {horlo::ServerFlag::ReuseAddr}});
    horlo::start(server);
    newClient();
  }

  // Replaces the client, so ids start at 1 again and all settings return to their defaults apart
  // from the three set here. The 300 ms timeouts let a stalled exchange end well before callOnce
  // gives up. A numeric address resolves without running the loop, hence the immediate check.
  void newClient() {
    client = newRpcHttpClient();
    client->settings.wallClock = epochClock;
    client->settings.headTimeout = horlo::milliseconds(300);
    client->settings.bodyTimeout = horlo::milliseconds(300);
    auto c = connect(client, "127.0.0.1", server->local.port);
    ASSERT_TRUE(c.completed());
  }

  struct Outcome {
    std::string result;  // compact result, or "" when the call failed
    std::string error;   // first line of the error
    std::string out;     // stdout: console line and log lines
  };

  // Runs one call to its end with stdout captured, then gathers its result or error. The capture
  // starts before the call so that nothing printed on the way is lost, and colour codes are
  // stripped so that the tests can search plain text.
  Outcome callOnce(const std::string& method = "shh_info", Json params = Json::array()) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    auto f = client->call(method, std::move(params));
    const bool done = runUntil([&] { return f.finished(); }, 2000);
    // Gives the server time to notice the client's close, which may come after the call has
    // finished. The outcome is not checked here; tests that care compare serverLog.finished
    // themselves.
    runUntil([&] { return serverLog.finished == int(serverLog.requests.size()); }, 200);
    o.out = testsupport::withoutAnsi(::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(done);
    if (f.completed()) {
      o.result = f.read().result ? toJsonText(*f.read().result) : "<none>";
    } else if (f.failed()) {
      o.error = testsupport::failureText(f);
    }
    // Holds for success and failure alike: no path through a call may leave its entry behind.
    EXPECT_TRUE(client->awaiting.empty());
    return o;
  }

  // Supplies the line end of the last header and the blank line, so headLines must not end in a
  // line break itself.
  static std::string answer(const std::string& headLines, const std::string& body) {
    return headLines + "\r\n\r\n" + body;
  }

  Rc<horlo::StreamServer> server;
  Rc<RpcHttpClient> client;
};

// Carries id 1 and therefore fits only the first call of a client.
const std::string kOk = R"({"jsonrpc":"2.0","id":1,"result":"ok"})";
std::string len(const std::string& body) { return "Content-Length: " + std::to_string(body.size()); }

TEST_F(HttpClientTest, TheRequestIsByteExact) {
  script.answer = answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(kOk), kOk);
  const Outcome o = callOnce("shh_post", Json::array());
  EXPECT_EQ(o.result, R"("ok")");
  ASSERT_EQ(serverLog.requests.size(), 1u);
  const std::string body = R"({"jsonrpc":"2.0","method":"shh_post","params":[],"id":1})";
  // Spelled out in full, so a change in header order, an added header or a different line end
  // fails the test.
  EXPECT_EQ(serverLog.requests[0], "POST / HTTP/1.0\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nHost: 127.0.0.1:" +
                                       std::to_string(server->local.port) +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  // The console line comes first in the output, ahead of the log lines, and shows the same text as
  // the body that was sent.
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "Sending (POST): " + body);
  EXPECT_NE(o.out.find("Message sent to RPC server"), std::string::npos);
  EXPECT_NE(o.out.find("msg_len=" + std::to_string(body.size())), std::string::npos);
  EXPECT_EQ(serverLog.finished, 1);
}

TEST_F(HttpClientTest, AnswerTable) {
  // Ends inside an open header value, so padding can bring the head to a chosen size. bigHead has
  // 72 bytes here; with 8116 letters and the 4 bytes of the separator that makes 8192, the largest
  // head accepted.
  const std::string bigHead = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(kOk) + "\r\nX: ";
  // A head of exactly 8192 bytes, separator included, and one a byte longer.
  const std::string exact = bigHead + std::string(8192 - bigHead.size() - 4, 'a') + "\r\n\r\n" + kOk;
  const std::string over = bigHead + std::string(8193 - bigHead.size() - 4, 'a') + "\r\n\r\n" + kOk;
  // Faults in the connection, status line or headers all end in the same general error, so the
  // logged column tells them apart. Errors found in the JSON-RPC answer keep their own text. Under
  // HTTP/1.1 a body needs a length or "Connection: Close"; the two rows that lack both keep the
  // connection open, so the refusal must come from the headers. Under HTTP/1.0 a length of 0 or
  // "abc" still means reading to the end.
  const struct {
    std::string answer;
    bool endAfter;
    std::string result;  // "" when the call fails
    std::string error;
    std::string logged;  // a DEBUG message the call must have written
  } cases[] = {
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n" + len(kOk), kOk), true,
       R"("ok")", "", "Message sent to RPC server"},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: Application/JSON\r\n" + len(kOk), kOk), true, R"("ok")", "", ""},
      {answer("HTTP/1.1 200 OK\r\nContent-Type: application/json", kOk), false, "", "Empty response from server",
       "Content body size could not be calculated"},
      {answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: Close", kOk), true, R"("ok")",
       "", ""},
      {answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked", kOk), false, "",
       "Empty response from server", "Chunked encoding is not supported"},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", kOk), true, R"("ok")", "", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0", kOk), true, R"("ok")",
       "", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: abc", kOk), true, R"("ok")",
       "", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", ""), true, "", "Empty response from server",
       ""},
      {answer("HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\n" + len(kOk), kOk), true, "",
       "Empty response from server", "Server returns error"},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n" + len(kOk), kOk), true, "",
       "Empty response from server", "Content type must be application/json"},
      {answer("HTTP/1.0 200 OK\r\nBad Header: x", kOk), true, "", "Empty response from server",
       "Malformed header received"},
      {exact, true, R"("ok")", "", ""},
      {over, true, "", "Empty response from server", "Maximum size of headers limit reached"},
      {"HTTP/1.0 200 OK\r\nContent-Type: application/json", true, "", "Empty response from server",
       "Remote peer disconnected"},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100", kOk), true, "",
       "Empty response from server", "Remote peer disconnected"},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(kOk), kOk + "trailing garbage"),
       true, R"("ok")", "", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json",
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"shh_info raised an exception"}})"),
       true, "", R"({"code":-32000,"message":"shh_info raised an exception"})", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", R"({"jsonrpc":"2.0","id":1})"), true, "",
       R"(Message is missing required field "result")", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", R"({"jsonrpc":"2.0","id":9,"result":1})"),
       true, "", R"(Unexpected message id "9", expected "1")", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", R"({"jsonrpc":"2.0","method":"x"})"), true,
       "", R"(Message is missing required field "id")", ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", "{nope"), true, "", "", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the check for exactly one finished connection refers to this row
    // alone.
    serverLog = ServerLog{};
    // The scripted answers carry id 1, so each row needs a client whose first id is still unused.
    newClient();
    script.answer = c.answer;
    script.endAfter = c.endAfter;
    const Outcome o = callOnce();
    // Only the start of the answer labels a failure, since two of the rows have heads of more than
    // 8000 bytes.
    const std::string what = c.answer.substr(0, 60);
    EXPECT_EQ(o.result, c.result) << what;
    if (c.result.empty() && !c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << what;
    }
    // Checks for some error text in every failing row, including the malformed JSON one, whose
    // error column is empty because the parser's wording is not fixed here.
    if (c.result.empty()) {
      EXPECT_FALSE(o.error.empty()) << what;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(o.out.find(c.logged), std::string::npos) << what << "\n" << o.out;
    }
    EXPECT_EQ(serverLog.finished, 1) << "connection left open: " << what;
  }
}

TEST_F(HttpClientTest, AnErrorStatusLogsItsCodeAndReason) {
  script.answer = answer("HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\n" + len(kOk), kOk);
  const Outcome o = callOnce();
  EXPECT_EQ(o.error, "Empty response from server");
  // The reason contains a space, so it is written in quotes; the code stands bare.
  EXPECT_NE(o.out.find("httpcode=404 httpreason=\"Not Found\""), std::string::npos) << o.out;
}

TEST_F(HttpClientTest, BodiesOverTheLimitFailTheCall) {
  client->settings.maxBodySize = 64;
  // 136 bytes long, a little over twice the limit of 64.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(100, 'x') + "\"}";
  const std::string small = R"({"jsonrpc":"2.0","id":1,"result":1})";
  // The limit applies to a declared length as well as to a body read until the connection ends.
  // The third row declares a huge length and sends no body, yet reports the limit and not a
  // disconnect, so the length is judged before the body is awaited. The last row pads 35 bytes
  // with 29 spaces to exactly 64, which is still accepted.
  const struct {
    std::string answer;
    std::string result;
  } cases[] = {
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(big), big), ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", big), ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 99999999999999", ""), ""},
      {answer("HTTP/1.0 200 OK\r\nContent-Type: application/json", small + std::string(64 - small.size(), ' ')),
       "1"},
  };
  for (const auto& c : cases) {
    serverLog = ServerLog{};
    newClient();
    // Must follow newClient, which has just replaced the client along with its settings.
    client->settings.maxBodySize = 64;
    script.answer = c.answer;
    const Outcome o = callOnce();
    EXPECT_EQ(o.result, c.result);
    if (c.result.empty()) {
      EXPECT_EQ(o.error, "Response body exceeds the limit of 64 bytes");
    }
    EXPECT_EQ(serverLog.finished, 1);
  }
  // The default limit is 256 * 1024 * 1024 bytes.
  EXPECT_EQ(maxHttpResponseBodySize, 268435456);
}

TEST_F(HttpClientTest, ASilentServerTimesOutAndIsClosed) {
  // The server neither answers nor shuts its side, so the client's own 300 ms limit for the
  // headers is what ends the call.
  script.silent = true;
  const Outcome o = callOnce();
  EXPECT_EQ(o.error, "Empty response from server");
  EXPECT_NE(o.out.find("Timeout expired while receiving headers"), std::string::npos);
  EXPECT_EQ(serverLog.finished, 1);
}

TEST_F(HttpClientTest, ACancelledCallClosesItsConnection) {
  script.silent = true;
  auto f = client->call("shh_info", Json::array());
  // Waits until the request has arrived, so the cancellation hits a call that is already waiting
  // for its answer, not one still connecting.
  ASSERT_TRUE(runUntil([] { return serverLog.requests.size() == 1; }, 200));
  f.cancel();
  // The loop has to run on after cancel: the server learns of the close only through its own read.
  ASSERT_TRUE(runUntil([&] { return f.finished() && serverLog.finished == 1; }, 200));
  EXPECT_TRUE(f.cancelled());
  EXPECT_TRUE(client->awaiting.empty());
}

TEST_F(HttpClientTest, ConsecutiveCallsUseTheirOwnIdsAndConnections) {
  // The second answer must carry id 2, because both calls go through the same client and its count
  // moves on.
  const std::string second = R"({"jsonrpc":"2.0","id":2,"result":2})";
  script.answer = answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(kOk), kOk);
  EXPECT_EQ(callOnce().result, R"("ok")");
  script.answer = answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(second), second);
  EXPECT_EQ(callOnce().result, "2");
  ASSERT_EQ(serverLog.requests.size(), 2u);
  EXPECT_NE(serverLog.requests[1].find(R"("id":2})"), std::string::npos);
  // Two finished connections for two requests show that a connection is not kept for the next
  // call.
  EXPECT_EQ(serverLog.finished, 2);
}

TEST_F(HttpClientTest, SecretParametersAreNotEchoed) {
  const std::string key = "0x5e2b9c7a4f1d8e3b6a0c9f2e7d4b1a8c5f3e6d9b2a7c4e1f8d5b3a6c9e2f7d4b";
  script.answer = answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + len(kOk), kOk);
  // Static storage keeps the names alive longer than the client, which the fixture holds beyond
  // the end of this body.
  static constexpr std::string_view secret[] = {"shh_addSymKey"};
  client->settings.secretMethods = secret;
  const Outcome o = callOnce("shh_addSymKey", Json::array({key}));
  EXPECT_EQ(o.result, R"("ok")");
  // Searches without the leading "0x", so an echo of the bare digits would be found too.
  EXPECT_EQ(o.out.find(key.substr(2)), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"(Sending (POST): {"jsonrpc":"2.0","method":"shh_addSymKey","params":["..."],"id":1})"),
            std::string::npos);
  ASSERT_EQ(serverLog.requests.size(), 1u);
  EXPECT_NE(serverLog.requests[0].find(key), std::string::npos);  // the wire keeps the key
}

TEST_F(HttpClientTest, AFailedWriteClosesAndFailsTheCall) {
  horlo::testing::FakeSys fake;
  // Makes the client's send fail after the connection has been established, so the failure falls
  // between the console line and the wait for an answer.
  horlo::testing::FakeSys::send.plan(ENOBUFS, 1);
  const Outcome o = callOnce();
  EXPECT_EQ(o.error, "Transport error");
  EXPECT_EQ(o.out.rfind("Sending (POST): ", 0), 0u);  // printed before the write
  EXPECT_NE(o.out.find("Failed to send message to RPC server"), std::string::npos);
  // Needs its own wait: no request was recorded, so the condition in callOnce, 0 finished equal to
  // 0 requests, can hold before the server has seen the close.
  EXPECT_TRUE(runUntil([] { return serverLog.finished == 1; }, 200));
}

TEST_F(HttpClientTest, NoAddressOrNoServerFailsBeforeAnyOutput) {
  client->addresses.clear();
  Outcome o = callOnce();
  EXPECT_EQ(o.error, "No address to call (missing a call to connect?)");
  EXPECT_EQ(o.out, "");
  // The id is taken before the address is checked, so a call that fails this early still uses one
  // up.
  EXPECT_EQ(client->nextId, 2);

  // A bound socket that does not listen: the port refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  // Replaces the empty address list with the port that refuses, so the next call gets as far as
  // connecting. The descriptor stays open until that call is over, which keeps the port from being
  // given to someone else.
  auto resolved = connect(client, "localhost", ntohs(sa.sin_port));
  ASSERT_TRUE(resolved.completed());
  o = callOnce();
  ::close(fd);
  // The error starts with the errno value in brackets; only this prefix is compared because the
  // system's wording may differ.
  EXPECT_EQ(o.error.rfind("(" + std::to_string(ECONNREFUSED) + ") ", 0), 0u) << o.error;
  // Nothing is printed until a connection stands, so a refused one leaves no "Sending" line.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(serverLog.requests.empty());
}

TEST_F(HttpClientTest, ConnectReplacesTheAddressesAndReportsResolverErrors) {
  auto again = connect(client, "localhost", 8547);
  ASSERT_TRUE(again.completed());
  // SetUp had already connected this client once; a size of 1 and not 2 shows that the list is
  // replaced.
  ASSERT_EQ(client->addresses.size(), 1u);
  EXPECT_EQ(horlo::toString(client->addresses[0]), "127.0.0.1:8547");
  auto bad = connect(client, "", 8547);
  // A resolver error comes back as a failed future, so the caller finds it by looking at the
  // future, not by catching an exception from connect.
  EXPECT_TRUE(bad.failed());
  EXPECT_EQ(httpMethod(*client), httputils::HttpMethod::MethodPost);
}

}  // namespace
}  // namespace json_rpc
