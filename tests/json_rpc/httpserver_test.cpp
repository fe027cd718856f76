#include "json_rpc/servers/httpserver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "horlo/transports/stream.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "support/loop_fixture.hpp"

namespace {

using namespace json_rpc;
using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;

constexpr const char* kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
int64_t fixedClock() { return 784111777; }

Future<Json> echoParams(Json params) { co_return params; }
Future<Json> failsHard(Json) {
  throw toolbin::Error("library refused the key");
  co_return Json();
}

// A handler that raises before it has a future to give.
Future<Json> throwsAtOnce(Json) { throw toolbin::ValueError("refused before any future"); }

// A method that answers once the test releases it.
Future<void> releaseHeld;
int heldCalls = 0;
Future<Json> heldUntilReleased(Json) {
  ++heldCalls;
  Future<void> released = releaseHeld;
  co_await released;
  co_return Json("released");
}

// Counts its calls, so a test sees how far the server has read a connection.
int countedCalls = 0;
Future<Json> countedEcho(Json params) {
  ++countedCalls;
  co_return params;
}

// ---- a small client on the same loop ----------------------------------------

Future<Rc<StreamTransport>> dial(horlo::TransportAddress address) {
  Future<Rc<StreamTransport>> connecting = horlo::connect(address);
  Rc<StreamTransport> t = co_await connecting;
  co_return t;
}

Future<void> send(Rc<StreamTransport> t, std::string bytes) {
  Future<int64_t> writing = horlo::write(t, std::move(bytes));
  co_await writing;
}

// One answer: the head, then as many body bytes as its Content-Length says.
Future<std::string> readAnswer(Rc<StreamTransport> t) {
  std::string head(8192, '\0');
  Future<int64_t> reading = horlo::readUntil(t, head.data(), 8192, toolbin::Bytes{'\r', '\n', '\r', '\n'});
  const int64_t n = co_await reading;
  head.resize(static_cast<size_t>(n));
  const auto p = head.find("Content-Length: ");
  size_t length = 0;
  if (p != std::string::npos) length = std::stoul(head.substr(p + 16));
  std::string body(length, '\0');
  if (length > 0) {
    Future<void> rest = horlo::readExactly(t, body.data(), static_cast<int64_t>(length));
    co_await rest;
  }
  co_return head + body;
}

// True when the server has closed the connection (the next read finds the end).
Future<bool> closedByServer(Rc<StreamTransport> t) {
  uint8_t byte = 0;
  Future<void> reading = horlo::readExactly(t, &byte, 1);
  try {
    Future<bool> inTime = horlo::withTimeout(reading, horlo::seconds(3));
    const bool finished = co_await inTime;
    if (!finished) co_return false;
    reading.read();
  } catch (const horlo::TransportIncompleteError&) {
    co_return true;
  } catch (const horlo::TransportOsError&) {
    co_return true;  // a reset counts as closed too
  }
  co_return false;
}

std::string post(const std::string& body, const std::string& version = "HTTP/1.1", const std::string& extra = "") {
  return "POST / " + version + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

std::string ok(const std::string& answer, const std::string& version = "HTTP/1.1") {
  return version + " 200 OK\r\n" + kDate + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(answer.size()) + "\r\n\r\n" + answer;
}

std::string bare(const std::string& status, const std::string& version = "HTTP/1.1") {
  return version + " " + status + "\r\n" + kDate + "Content-Length: 0\r\n\r\n";
}

const std::string kEcho = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
const std::string kEchoAnswer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1],\"error\":null}\r\n";

class HttpServer : public horlo::testing::LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    server = newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    server->settings.wallClock = &fixedClock;
    server->settings.headTimeout = horlo::milliseconds(100);
    server->settings.bodyTimeout = horlo::milliseconds(100);
    register_(server->router, "echo", &echoParams);
    register_(server->router, "fail", &failsHard);
    start(server);
    address = server->servers.at(0)->local;
  }
  void TearDown() override {
    for (auto& t : clients) horlo::close(t);
    runUntil([&] { return server->activeConnections == 0; }, 200);
    // The listeners hold the server as their user data and the loop holds the
    // listeners; dropping our list breaks the cycle when the test's loop goes.
    server->servers.clear();
    LoopFixture::TearDown();
  }

  Rc<StreamTransport> open() {
    clients.push_back(horlo::waitFor(dial(address)));
    return clients.back();
  }
  std::string ask(const Rc<StreamTransport>& t, const std::string& request) {
    horlo::waitFor(send(t, request));
    return horlo::waitFor(readAnswer(t));
  }
  bool closed(const Rc<StreamTransport>& t) { return horlo::waitFor(closedByServer(t)); }
  size_t waitingForAHead() const {
    size_t n = 0;
    for (const HeadWaitLink* l = server->waiting.next; l != &server->waiting; l = l->next) ++n;
    return n;
  }
  // Loop turns until `pred` holds or `bound` of real time has passed.
  static bool holdsWithin(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end) turn();
    return pred();
  }

  Rc<RpcHttpServer> server;
  horlo::TransportAddress address;
  std::vector<Rc<StreamTransport>> clients;
};

TEST_F(HttpServer, ExactAnswerAndKeepAlive) {
  auto t = open();
  EXPECT_EQ(ask(t, post(kEcho)), ok(kEchoAnswer));
  EXPECT_EQ(ask(t, post(kEcho)), ok(kEchoAnswer));  // the same connection serves a second request
  EXPECT_EQ(server->activeConnections, 1u);
}

TEST_F(HttpServer, KeepAliveByVersionAndConnectionValue) {
  const struct {
    const char* version;
    const char* connection;
    bool closes;
  } cases[] = {
      {"HTTP/1.0", "", true},          {"HTTP/0.9", "", true},          {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.1", "close", true},     {"HTTP/1.1", "Close", false},    {"HTTP/1.1", "close ", false},
      {"HTTP/1.1", "keep-alive", false}, {"HTTP/2.0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " / " + c.connection);
    auto t = open();
    const std::string extra = *c.connection ? std::string("Connection: ") + c.connection + "\r\n" : "";
    EXPECT_EQ(ask(t, post(kEcho, c.version, extra)), ok(kEchoAnswer, c.version));
    EXPECT_EQ(closed(t), c.closes);
  }
}

TEST_F(HttpServer, RejectedRequests) {
  const struct {
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n", bare("405 Method Not Allowed"),
       false},
      {"DELETE / HTTP/1.0\r\n\r\n", bare("405 Method Not Allowed", "HTTP/1.0"), true},
      {"POST / HTTP/1.1\r\nContent-Type: application/json\r\n\r\n", bare("411 Length Required"), false},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Type: application/json\r\n\r\n", bare("411 Length Required"),
       false},
      {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", bare("411 Length Required"), false},
      {"POST / HTTP/1.1\r\nContent-Length: 131073\r\nContent-Type: application/json\r\n\r\n",
       bare("413 Request Entity Too Large"), false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", bare("415 Unsupported Media Type"), false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n", bare("415 Unsupported Media Type"),
       false},
      {"HEAD / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n", bare("400 Bad Request"), true},
      {"POST / HTTP/1.0\r\nA : b\r\n\r\n", bare("400 Bad Request"), true},  // always answered as HTTP/1.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto t = open();
    EXPECT_EQ(ask(t, c.request), c.answer);
    EXPECT_EQ(closed(t), c.closes);
  }
}

TEST_F(HttpServer, OtherMethodsAreServedLikePost) {
  for (const std::string method : {"GET", "OPTIONS", "PATCH"}) {
    auto t = open();
    const std::string r = method + " /any HTTP/1.1\r\nContent-Type: Application/Json; charset=utf-8\r\nContent-Length: " +
                          std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho;
    EXPECT_EQ(ask(t, r), ok(kEchoAnswer)) << method;
  }
}

TEST_F(HttpServer, RpcErrorsAreAnswered200AndHandlerFailures503) {
  auto t = open();
  EXPECT_EQ(ask(t, post("[]")),
            ok("{\"code\":-32602,\"id\":null,\"message\":\"Invalid request object \",\"data\":null}\r\n"));
  EXPECT_EQ(ask(t, post(R"({"id":1,"method":"fail","params":[]})")), bare("503 Service Unavailable"));
  EXPECT_EQ(ask(t, post(kEcho)), ok(kEchoAnswer));  // the connection survived both
}

TEST_F(HttpServer, AHandlerThatRaisesOrFailsLaterIsAnswered503) {
  register_(server->router, "throws", &throwsAtOnce);
  register_(server->router, "held", &heldUntilReleased);
  auto t = open();
  EXPECT_EQ(ask(t, post(R"({"id":1,"method":"throws","params":[]})")), bare("503 Service Unavailable"));
  // A failure that comes after the handler has waited.
  releaseHeld = horlo::newFuture<void>();
  heldCalls = 0;
  const std::string request = post(R"({"id":2,"method":"held","params":[]})");
  horlo::waitFor(send(t, request));
  Future<std::string> answer = readAnswer(t);
  ASSERT_TRUE(runUntil([&] { return heldCalls > 0 && !answer.finished(); }));
  releaseHeld.fail(toolbin::ValueError("the key store went away"));
  EXPECT_EQ(horlo::waitFor(answer), bare("503 Service Unavailable"));
  EXPECT_EQ(ask(t, post(kEcho)), ok(kEchoAnswer));
}

TEST_F(HttpServer, BodySizeLimit) {
  // A request of exactly 131072 bytes is served.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[""]})";
  const std::string pad(131072 - body.size(), 'x');
  body.insert(body.size() - 3, pad);
  ASSERT_EQ(body.size(), 131072u);
  auto t = open();
  const std::string answer = ask(t, post(body));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(answer.find(pad), std::string::npos);
}

TEST_F(HttpServer, HeadSizeLimit) {
  const std::string start = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kEcho.size()) + "\r\nX-Pad: ";
  const size_t padFor8192 = 8192 - start.size() - 4;
  auto fits = open();
  EXPECT_EQ(ask(fits, start + std::string(padFor8192, 'p') + "\r\n\r\n" + kEcho), ok(kEchoAnswer));
  auto over = open();
  EXPECT_EQ(ask(over, start + std::string(padFor8192 + 1, 'p') + "\r\n\r\n" + kEcho),
            bare("413 Request Entity Too Large"));
  EXPECT_TRUE(closed(over));
}

TEST_F(HttpServer, TimeOuts) {
  auto idle = open();  // no head at all
  EXPECT_EQ(horlo::waitFor(readAnswer(idle)), bare("408 Request Timeout"));
  EXPECT_TRUE(closed(idle));

  auto kept = open();  // idle after an answer on a kept-alive connection
  EXPECT_EQ(ask(kept, post(kEcho)), ok(kEchoAnswer));
  EXPECT_EQ(horlo::waitFor(readAnswer(kept)), bare("408 Request Timeout"));

  auto slow = open();  // a body shorter than announced, then silence: the request's version
  EXPECT_EQ(ask(slow, "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\""),
            bare("408 Request Timeout", "HTTP/1.0"));
  EXPECT_TRUE(closed(slow));
}

TEST_F(HttpServer, BodyOfARejectedRequestStartsTheNextHead) {
  auto t = open();
  EXPECT_EQ(ask(t, "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n{\"a\":1}\r\n\r\n"), bare("415 Unsupported Media Type"));
  EXPECT_EQ(horlo::waitFor(readAnswer(t)), bare("400 Bad Request"));
  EXPECT_TRUE(closed(t));
}

TEST_F(HttpServer, ConnectionHeaderOfARejectedRequestIsNotConsulted) {
  auto t = open();
  EXPECT_EQ(ask(t, "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"),
            bare("415 Unsupported Media Type"));
  EXPECT_FALSE(closed(t));
}

TEST_F(HttpServer, ClientLeavingMidBodyEndsTheConnection) {
  auto t = open();
  horlo::waitFor(send(t, "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{"));
  ASSERT_TRUE(runUntil([&] { return server->activeConnections == 1; }));
  horlo::waitFor(horlo::closeWait(t));
  EXPECT_TRUE(runUntil([&] { return server->activeConnections == 0; }));
}

TEST_F(HttpServer, AClientThatNeverReadsIsDropped) {
  server->settings.headTimeout = horlo::seconds(10);
  server->settings.bodyTimeout = horlo::seconds(10);
  server->settings.writeTimeout = horlo::milliseconds(100);
  auto t = open();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(t->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[""]})";
  body.insert(body.size() - 3, std::string(131072 - body.size(), 'x'));
  ASSERT_TRUE(runUntil([&] { return server->activeConnections == 1; }));
  // Requests keep coming, answers are never read: once the socket buffers are
  // full an answer cannot be written. One request in flight at a time keeps
  // the client's own queue small whatever the kernel's buffer sizes are.
  const std::string request = post(body);
  Future<int64_t> last;
  int sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);  // a bound for slow (sanitized, loaded) runs
  while (server->activeConnections != 0 && std::chrono::steady_clock::now() < end) {
    if (sent < 1024 && (!last || last.finished())) {
      last = horlo::write(t, request);
      ++sent;
    }
    turn();
  }
  EXPECT_EQ(server->activeConnections, 0u);
}

TEST_F(HttpServer, APipeliningClientThatNeverReadsIsReadNoFurtherPastTheUnsentBound) {
  server->settings.headTimeout = horlo::seconds(10);
  server->settings.bodyTimeout = horlo::seconds(10);
  server->settings.writeTimeout = horlo::seconds(30);
  server->settings.maxUnsentBytes = 32 << 10;
  register_(server->router, "counted", &countedEcho);
  countedCalls = 0;
  auto flooder = open();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(flooder->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"counted","params":[""]})";
  body.insert(body.size() - 3, std::string(1000, 'x'));  // answers of about 1 KiB
  const std::string request = post(body);
  constexpr int kRequests = 2048;  // 2 MiB of answers, half the system's default room
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) pipelined += request;
  horlo::write(flooder, pipelined);  // the client transport keeps what the system does not take

  // Turns until the server has routed nothing for a while: it stopped reading.
  int quiet = 0;
  int seen = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (quiet < 25 && std::chrono::steady_clock::now() < end) {
    turn();
    quiet = countedCalls == seen ? quiet + 1 : 0;
    seen = countedCalls;
  }
  EXPECT_GT(countedCalls, 0);
  // The bound, the client's small receive buffer and one read buffer of
  // requests: far from every request of the pipeline.
  EXPECT_LT(countedCalls, kRequests / 8);

  // The other clients are served meanwhile, and the flooder is still held.
  auto other = open();
  EXPECT_EQ(ask(other, post(kEcho)), ok(kEchoAnswer));
  EXPECT_EQ(server->activeConnections, 2u);

  // Once the client reads, the server reads on. The reader widens its receive
  // buffer first: with 4 KiB the system announces each bit of freed room only
  // with the client's delayed ACK, some 40 ms per answer.
  const int held = countedCalls;
  const int wide = 256 << 10;
  ASSERT_EQ(::setsockopt(flooder->fd, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide), 0);
  for (int i = 0; i < held + 32; ++i) {
    const std::string answer = horlo::waitFor(readAnswer(flooder));
    ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << i;
  }
  EXPECT_GE(countedCalls, held + 32);
}

TEST_F(HttpServer, ConnectionsBeyondTheCapAreClosedWhenNoneWaitsForAHead) {
  server->settings.maxConnections = 2;
  server->settings.bodyTimeout = horlo::seconds(10);
  const std::string head = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kEcho.size()) + "\r\n\r\n";
  auto a = open();
  auto b = open();
  horlo::waitFor(send(a, head));
  horlo::waitFor(send(b, head));
  ASSERT_TRUE(holdsWithin([&] { return server->activeConnections == 2 && waitingForAHead() == 0; },
                          std::chrono::seconds(3)));
  auto c = open();  // both heads are complete: nothing to displace
  EXPECT_TRUE(closed(c));
  horlo::waitFor(send(a, kEcho));
  EXPECT_EQ(horlo::waitFor(readAnswer(a)), ok(kEchoAnswer));
  horlo::waitFor(send(b, kEcho));
  EXPECT_EQ(horlo::waitFor(readAnswer(b)), ok(kEchoAnswer));
  horlo::waitFor(horlo::closeWait(a));
  ASSERT_TRUE(runUntil([&] { return server->activeConnections == 1; }));
  auto d = open();  // a freed slot is served again
  EXPECT_EQ(ask(d, post(kEcho)), ok(kEchoAnswer));
}

TEST_F(HttpServer, AFullServerDisplacesTheLongestWaitingConnection) {
  server->settings.maxConnections = 4;
  server->settings.headTimeout = horlo::seconds(10);
  server->settings.bodyTimeout = horlo::seconds(10);
  register_(server->router, "held", &heldUntilReleased);
  releaseHeld = horlo::newFuture<void>();
  heldCalls = 0;

  auto idle = open();
  ASSERT_TRUE(runUntil([&] { return waitingForAHead() == 1; }));
  auto trickling = open();  // sends its head a byte at a time
  for (const char ch : std::string("POST / HT")) {
    horlo::waitFor(send(trickling, std::string(1, ch)));
    runTurns(2);
  }
  auto inBody = open();  // complete head, body still coming
  horlo::waitFor(send(inBody, "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(kEcho.size()) + "\r\n\r\n{"));
  auto beingServed = open();  // complete request, its method still running
  horlo::waitFor(send(beingServed, post(R"({"jsonrpc":"2.0","id":2,"method":"held","params":[]})")));
  ASSERT_TRUE(holdsWithin([&] { return heldCalls == 1 && waitingForAHead() == 2; }, std::chrono::seconds(3)));
  ASSERT_EQ(server->activeConnections, 4u);

  // Each newcomer takes the slot of the connection that has waited longest for a head.
  auto first = open();
  EXPECT_TRUE(closed(idle));
  EXPECT_EQ(ask(first, post(kEcho)), ok(kEchoAnswer));
  auto second = open();
  EXPECT_TRUE(closed(trickling));
  EXPECT_EQ(ask(second, post(kEcho)), ok(kEchoAnswer));
  // Both newcomers now wait for their next heads, the first one longer.
  ASSERT_TRUE(holdsWithin([&] { return waitingForAHead() == 2; }, std::chrono::seconds(3)));
  auto third = open();
  EXPECT_TRUE(closed(first));
  EXPECT_EQ(ask(third, post(kEcho)), ok(kEchoAnswer));
  EXPECT_EQ(ask(second, post(kEcho)), ok(kEchoAnswer));

  // The connections whose heads had arrived were never cut off.
  horlo::waitFor(send(inBody, kEcho.substr(1)));
  EXPECT_EQ(horlo::waitFor(readAnswer(inBody)), ok(kEchoAnswer));
  releaseHeld.complete();
  EXPECT_EQ(horlo::waitFor(readAnswer(beingServed)),
            ok("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"released\",\"error\":null}\r\n"));
}

// The server's log lines, each as its message and its property names:
// "Received connection (address topic)".
std::vector<std::string> serverLines(const std::string& captured) {
  std::string plain;
  for (size_t i = 0; i < captured.size(); ++i) {
    if (captured[i] == '\x1b') {
      while (i < captured.size() && captured[i] != 'm') ++i;
    } else {
      plain += captured[i];
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    const std::string line = plain.substr(start, end - start);
    start = end + 1;
    if (line.find(" file=httpserver.cpp:") == std::string::npos) continue;
    const size_t message = line.find("+00:00 ") + 7;
    const size_t tid = line.find(" tid=");
    std::string text = line.substr(message, tid - message);
    text.erase(text.find_last_not_of(' ') + 1);
    text += " (";
    for (size_t p = line.find('=', tid + 5); p != std::string::npos; p = line.find('=', p + 1)) {
      const size_t key = line.rfind(' ', p) + 1;
      const std::string name = line.substr(key, p - key);
      if (name != "file") text += name + " ";
    }
    text.back() = ')';
    out.push_back(text);
  }
  return out;
}

TEST_F(HttpServer, EachWayAConnectionEndsIsLogged) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  const std::string kFail = R"({"id":1,"method":"fail","params":[]})";
  const std::string oneZero = "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: ";
  const struct {
    const char* what;
    std::string sent;
    bool clientCloses;
    std::vector<std::string> lines;  // between "Received connection" and "Finished connection"
  } cases[] = {
      {"silence", "", false, {"Timeout expired while receiving headers (address topic)"}},
      {"head over the limit", std::string(8193, 'a'), false,
       {"Maximum size of headers limit reached (address topic)"}},
      {"malformed head", "POST / HTTP/1.1\r\nA : b\r\n\r\n", false, {"Malformed header received (address topic)"}},
      {"gone during the head", "POST / HT", true, {"Remote peer disconnected (address topic)"}},
      {"gone before the head", "", true, {"Remote peer disconnected (address topic)"}},
      {"silence during the body", head + "{", false,
       {"Received valid RPC request (address topic)", "Timeout expired while receiving request body (address topic)"}},
      {"gone during the body", head + "{", true,
       {"Received valid RPC request (address topic)", "Remote peer disconnected (address topic)"}},
      {"served over HTTP/1.0", oneZero + std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho, false,
       {"Received valid RPC request (address topic)", "RPC result has been sent (address topic)",
        "Disconnecting client (address topic)"}},
      {"rejected, then gone", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", true,
       {"Content type must be application/json (address topic)", "Remote peer disconnected (address topic)"}},
      {"method failed over HTTP/1.0", oneZero + std::to_string(kFail.size()) + "\r\n\r\n" + kFail, false,
       {"Received valid RPC request (address topic)", "Internal error, while processing RPC call (address topic)",
        "Disconnecting client (address topic)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    auto t = open();
    if (!c.sent.empty()) horlo::waitFor(send(t, c.sent));
    if (c.clientCloses) {
      EXPECT_TRUE(runUntil([&] { return server->activeConnections == 1; }));
      horlo::waitFor(horlo::closeWait(t));
    }
    const bool ended = holdsWithin([&] { return server->activeConnections == 0; }, std::chrono::seconds(3));
    std::vector<std::string> expected{"Received connection (address topic)"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("Finished connection (address topic)");
    EXPECT_EQ(serverLines(testing::internal::GetCapturedStdout()), expected);
    EXPECT_TRUE(ended);
  }
}

TEST_F(HttpServer, AddressInUse) {
  try {
    newRpcHttpServer({address});
    ADD_FAILURE() << "bound twice";
  } catch (const RpcBindError& e) {
    EXPECT_STREQ(e.what(), "Unable to create server!");
  }
  // With an earlier address bound, a failing later one is only logged.
  const auto two = newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0), address});
  EXPECT_EQ(two->servers.size(), 1u);
  two->servers.clear();
}

}  // namespace
