#include "json_rpc/servers/httpserver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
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

// A method that waits until the test opens its gate, and notes whether it was
// cancelled instead.
Future<void> gate;
int gateCalls = 0;
bool gateCancelled = false;
Future<Json> awaitsTheGate(Json) {
  ++gateCalls;
  Future<void> waiting = gate;
  const horlo::Outcome<void> opened = co_await horlo::settle(waiting);
  if (opened.kind() == horlo::OutcomeKind::Cancelled) gateCancelled = true;
  if (!opened.ok()) opened.rethrow();
  co_return Json("opened");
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

// True when the stream ends (the server closed it, or reset it) within a few
// seconds, whatever bytes come before the end.
Future<bool> endsSoon(Rc<StreamTransport> t) {
  Future<toolbin::Bytes> rest = horlo::read(t);
  Future<bool> inTime = horlo::waitWithin(rest, horlo::seconds(3));
  const bool finished = co_await inTime;
  if (!finished) rest.cancel();
  co_return finished;
}

std::string post(const std::string& body, const std::string& version = "HTTP/1.1", const std::string& extra = "") {
  return "POST / " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

std::string ok(const std::string& answer, const std::string& version = "HTTP/1.1") {
  return version + " 200 OK\r\n" + kDate + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(answer.size()) + "\r\n\r\n" + answer;
}

std::string bare(const std::string& status, const std::string& version = "HTTP/1.1") {
  return version + " " + status + "\r\n" + kDate + "Content-Length: 0\r\n\r\n";
}

// The answer as the server sends it when it closes afterwards.
std::string closing(std::string answer) {
  answer.insert(answer.find("\r\n\r\n") + 2, "Connection: close\r\n");
  return answer;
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
  size_t waitingForAHead() const { return displaceableCounts(*server).waiting; }
  size_t transferring() const { return displaceableCounts(*server).transferring; }
  size_t lingering() const { return displaceableCounts(*server).lingering; }
  bool ends(const Rc<StreamTransport>& t) { return horlo::waitFor(endsSoon(t)); }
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
    const std::string answer = ok(kEchoAnswer, c.version);
    EXPECT_EQ(ask(t, post(kEcho, c.version, extra)), c.closes ? closing(answer) : answer);
    EXPECT_EQ(closed(t), c.closes);
  }
}

TEST_F(HttpServer, RejectedRequests) {
  const struct {
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      // A head that announces a body closes after its rejection; one without stays open.
      {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n", bare("405 Method Not Allowed"),
       true},
      {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n", bare("405 Method Not Allowed"), false},
      {"DELETE / HTTP/1.0\r\n\r\n", bare("405 Method Not Allowed", "HTTP/1.0"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n", bare("411 Length Required"), false},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Type: application/json\r\n\r\n", bare("411 Length Required"),
       false},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -3\r\n\r\n", bare("411 Length Required"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: \r\n\r\n", bare("411 Length Required"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 131073\r\nContent-Type: application/json\r\n\r\n",
       bare("413 Request Entity Too Large"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n", bare("415 Unsupported Media Type"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n", bare("415 Unsupported Media Type"),
       true},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n", bare("400 Bad Request"), true},
      {"POST / HTTP/1.0\r\nA : b\r\n\r\n", bare("400 Bad Request"), true},  // always answered as HTTP/1.1
      // A Host that is no IP address or localhost, none in HTTP/1.1, or two: closed.
      {"POST / HTTP/1.1\r\nHost: attacker.example:8545\r\nContent-Type: application/json\r\n\r\n",
       bare("403 Forbidden"), true},
      {"POST / HTTP/1.1\r\nHost: a.localhost\r\n\r\n", bare("403 Forbidden"), true},
      {"POST / HTTP/1.1\r\nHost:\r\n\r\n", bare("403 Forbidden"), true},
      {"POST / HTTP/1.0\r\nHost: a.example\r\n\r\n", bare("403 Forbidden", "HTTP/1.0"), true},
      {"POST / HTTP/1.1\r\nContent-Type: application/json\r\n\r\n", bare("400 Bad Request"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", bare("400 Bad Request"), true},
      // A length with a form feed or vertical tab around it is unusable.
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:\f\r\n\r\n", bare("411 Length Required"), true},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: \v\r\n\r\n", bare("411 Length Required"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto t = open();
    EXPECT_EQ(ask(t, c.request), c.closes ? closing(c.answer) : c.answer);
    EXPECT_EQ(closed(t), c.closes);
  }
}

// Framings that a proxy in front could read otherwise: a rejected request's
// body, two lengths, a transfer coding. Each is answered once, closed unless
// its end is certain, and no request carried inside it is ever served.
TEST_F(HttpServer, RejectedFramingsCloseAndNoEmbeddedRequestIsServed) {
  register_(server->router, "counted", &countedEcho);
  countedCalls = 0;
  const std::string inner = post(R"({"jsonrpc":"2.0","id":9,"method":"counted","params":[]})");
  const std::string json = "Content-Type: application/json\r\n";
  const auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const auto head = [](const std::string& lines) { return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n"; };
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", inner.size());
  const std::string chunked = std::string(chunkSize) + "\r\n" + inner + "\r\n0\r\n\r\n";
  const std::string echoLength = std::to_string(kEcho.size());
  const struct {
    const char* what;
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"415 carrying a request", head(length(inner.size()) + "Content-Type: text/plain\r\n") + inner,
       bare("415 Unsupported Media Type"), true},
      {"413 carrying a request", head("Content-Length: 131073\r\n" + json) + inner,
       bare("413 Request Entity Too Large"), true},
      {"405 carrying a request", "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length(inner.size()) + json + "\r\n" + inner,
       bare("405 Method Not Allowed"), true},
      {"411 of a length that is no number", head("Content-Length: 1e2\r\n" + json) + inner, bare("411 Length Required"),
       true},
      {"two lengths that differ", head(length(5) + length(5 + inner.size()) + json) + "[1,2]" + inner,
       bare("400 Bad Request"), true},
      {"a comma list that differs", head("Content-Length: 5, " + std::to_string(5 + inner.size()) + "\r\n" + json) +
                                        "[1,2]" + inner,
       bare("400 Bad Request"), true},
      {"a comma list with a blank element", head("Content-Length: 5,\r\n" + json) + "[1,2]" + inner,
       bare("400 Bad Request"), true},
      {"403 carrying a request",
       "POST / HTTP/1.1\r\nHost: attacker.example\r\n" + length(inner.size()) + json + "\r\n" + inner,
       bare("403 Forbidden"), true},
      {"a form feed for a length", head("Content-Length:\f\r\n" + json) + inner, bare("411 Length Required"), true},
      {"a length before a vertical tab",
       head("Content-Length: " + std::to_string(inner.size()) + "\v\r\n" + json) + inner,
       bare("411 Length Required"), true},
      {"a length after a vertical tab", head("Content-Length: \v" + std::to_string(inner.size()) + "\r\n" + json) + inner,
       bare("411 Length Required"), true},
      {"a comma list with a form feed", head("Content-Length: 5,\f5\r\n" + json) + "[1,2]" + inner,
       bare("400 Bad Request"), true},
      {"chunked", head("Transfer-Encoding: chunked\r\n" + json) + chunked, bare("501 Not Implemented"), true},
      {"chunked beside a length", head("Transfer-Encoding: chunked\r\n" + length(chunked.size()) + json) + chunked,
       bare("501 Not Implemented"), true},
      {"another coding beside a length", head("Transfer-Encoding: identity\r\n" + length(kEcho.size()) + json) + kEcho,
       bare("501 Not Implemented"), true},
      // Repeats of one value frame the body alike for everyone: served.
      {"one length twice", head(length(kEcho.size()) + length(kEcho.size()) + json) + kEcho, ok(kEchoAnswer), false},
      {"a comma list of one length", head("Content-Length: " + echoLength + ", " + echoLength + "\r\n" + json) + kEcho,
       ok(kEchoAnswer), false},
      {"a comma list without blanks", head("Content-Length: " + echoLength + "," + echoLength + "\r\n" + json) + kEcho,
       ok(kEchoAnswer), false},
      // Hosts that name the server by address or as localhost.
      {"an IPv6 host", "POST / HTTP/1.1\r\nHost: [::1]:8545\r\n" + length(kEcho.size()) + json + "\r\n" + kEcho,
       ok(kEchoAnswer), false},
      {"localhost", "POST / HTTP/1.1\r\nHost: localhost\r\n" + length(kEcho.size()) + json + "\r\n" + kEcho,
       ok(kEchoAnswer), false},
      {"LOCALHOST with a port",
       "POST / HTTP/1.1\r\nHost: LOCALHOST:1\r\n" + length(kEcho.size()) + json + "\r\n" + kEcho, ok(kEchoAnswer),
       false},
      {"an IPv4 host with a port",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:8545\r\n" + length(kEcho.size()) + json + "\r\n" + kEcho,
       ok(kEchoAnswer), false},
      // No body announced: the next bytes are the next request.
      {"405 without a body", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", bare("405 Method Not Allowed"), false},
      {"411 without a length", head(json), bare("411 Length Required"), false},
      {"411 of length 0", head("Content-Length: 0\r\n" + json), bare("411 Length Required"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open();
    EXPECT_EQ(ask(t, c.request), c.closes ? closing(c.answer) : c.answer);
    if (c.closes) {
      EXPECT_TRUE(closed(t));
    } else {
      EXPECT_EQ(ask(t, post(kEcho)), ok(kEchoAnswer));  // still open, and in step
    }
  }
  EXPECT_EQ(countedCalls, 0);
}

TEST_F(HttpServer, OtherMethodsAreServedLikePost) {
  for (const std::string method : {"GET", "OPTIONS", "PATCH"}) {
    auto t = open();
    const std::string r = method + " /any HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: Application/Json; charset=utf-8\r\nContent-Length: " +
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

// A client that sends a body of several megabytes at full speed reads the 413
// every time: the server shuts its sending side and drops what still comes
// before it closes, so no reset takes the answer from the client.
TEST_F(HttpServer, A413ForALargeBodyIsReadEveryTime) {
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 4000000\r\n\r\n" +
                              std::string(4000000, 'x');
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto t = open();
    Future<int64_t> sending = horlo::write(t, request);  // may fail once the server closes
    EXPECT_EQ(horlo::waitFor(readAnswer(t)), closing(bare("413 Request Entity Too Large")));
    EXPECT_TRUE(ends(t));
    horlo::waitFor(horlo::waitWithin(sending, horlo::seconds(3)));
  }
}

// The lingering close ends on whichever bound comes first: the client's end,
// the time, or the bytes; and a lingering connection is the first to give its
// slot to a newcomer.
TEST_F(HttpServer, TheLingeringCloseEndsOnEachBound) {
  const std::string refused = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 200000\r\n\r\n";
  const auto lingers = [&](const Rc<StreamTransport>& t) {
    horlo::waitFor(send(t, refused));
    EXPECT_EQ(horlo::waitFor(readAnswer(t)), closing(bare("413 Request Entity Too Large")));
    return holdsWithin([&] { return lingering() == 1; }, std::chrono::seconds(3));
  };
  const auto over = [&] { return holdsWithin([&] { return server->activeConnections == 0; }, std::chrono::seconds(3)); };
  server->settings.lingerBytes = 64 << 10;
  {
    SCOPED_TRACE("time");
    server->settings.lingerTime = horlo::milliseconds(300);
    auto t = open();
    ASSERT_TRUE(lingers(t));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(over());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  server->settings.lingerTime = horlo::seconds(10);
  {
    SCOPED_TRACE("bytes");
    auto t = open();
    ASSERT_TRUE(lingers(t));
    horlo::write(t, std::string(100 << 10, 'x'));  // more than the bound; the rest is refused
    EXPECT_TRUE(over());
  }
  {
    SCOPED_TRACE("the client's end");
    auto t = open();
    ASSERT_TRUE(lingers(t));
    horlo::waitFor(send(t, std::string(1000, 'x')));
    runTurns(5);
    EXPECT_EQ(server->activeConnections, 1u);  // under both bounds
    ASSERT_EQ(::shutdown(t->fd, SHUT_WR), 0);
    EXPECT_TRUE(over());
  }
  {
    SCOPED_TRACE("a newcomer at the cap");
    server->settings.maxConnections = 2;
    auto waiting = open();
    ASSERT_TRUE(holdsWithin([&] { return waitingForAHead() == 1; }, std::chrono::seconds(3)));
    auto t = open();
    ASSERT_TRUE(lingers(t));
    auto newcomer = open();
    EXPECT_TRUE(holdsWithin([&] { return lingering() == 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(ask(newcomer, post(kEcho)), ok(kEchoAnswer));
    EXPECT_EQ(ask(waiting, post(kEcho)), ok(kEchoAnswer));  // the one waiting for a head kept its slot
  }
}

TEST_F(HttpServer, HeadSizeLimit) {
  const std::string start = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kEcho.size()) + "\r\nX-Pad: ";
  const size_t padFor8192 = 8192 - start.size() - 4;
  auto fits = open();
  EXPECT_EQ(ask(fits, start + std::string(padFor8192, 'p') + "\r\n\r\n" + kEcho), ok(kEchoAnswer));
  auto over = open();
  EXPECT_EQ(ask(over, start + std::string(padFor8192 + 1, 'p') + "\r\n\r\n" + kEcho),
            closing(bare("413 Request Entity Too Large")));
  EXPECT_TRUE(closed(over));
}

TEST_F(HttpServer, TimeOuts) {
  auto idle = open();  // no head at all
  EXPECT_EQ(horlo::waitFor(readAnswer(idle)), closing(bare("408 Request Timeout")));
  EXPECT_TRUE(closed(idle));

  auto kept = open();  // idle after an answer on a kept-alive connection
  EXPECT_EQ(ask(kept, post(kEcho)), ok(kEchoAnswer));
  EXPECT_EQ(horlo::waitFor(readAnswer(kept)), closing(bare("408 Request Timeout")));

  auto slow = open();  // a body shorter than announced, then silence: the request's version
  EXPECT_EQ(ask(slow, "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\""),
            closing(bare("408 Request Timeout", "HTTP/1.0")));
  EXPECT_TRUE(closed(slow));
}

TEST_F(HttpServer, ConnectionHeaderOfARejectedRequestIsNotConsulted) {
  auto t = open();
  EXPECT_EQ(ask(t, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), bare("411 Length Required"));
  EXPECT_FALSE(closed(t));
}

TEST_F(HttpServer, ClientLeavingMidBodyEndsTheConnection) {
  auto t = open();
  horlo::waitFor(send(t, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{"));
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
  server->settings.displaceAfter = horlo::seconds(10);  // no transfer lasts that long here
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kEcho.size()) + "\r\n\r\n";
  auto a = open();
  auto b = open();
  horlo::waitFor(send(a, head));
  horlo::waitFor(send(b, head));
  ASSERT_TRUE(holdsWithin([&] { return server->activeConnections == 2 && waitingForAHead() == 0; },
                          std::chrono::seconds(3)));
  auto c = open();  // both heads are complete and their bodies young: nothing to displace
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
  horlo::waitFor(send(inBody, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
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

// At the cap, and once they have lasted past the setting, body reads and
// answer writes are cut off for newcomers, the longest first, whether their
// bytes stall or trickle; younger ones are left alone and served.
TEST_F(HttpServer, AFullServerDisplacesTransfersPastTheSetting) {
  server->settings.maxConnections = 4;
  server->settings.headTimeout = horlo::seconds(10);
  server->settings.bodyTimeout = horlo::seconds(10);
  server->settings.writeTimeout = horlo::seconds(10);
  server->settings.maxUnsentBytes = 16 << 10;
  const auto setting = std::chrono::milliseconds(1000);
  server->settings.displaceAfter = horlo::milliseconds(setting.count());
  register_(server->router, "counted", &countedEcho);
  countedCalls = 0;
  const std::string bodyHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(kEcho.size()) + "\r\n\r\n";
  const std::string longHead =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 10000\r\n\r\n";  // never all sent
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"counted","params":[""]})";
  big.insert(big.size() - 3, std::string(100000, 'x'));  // its answer is as large
  const int small = 4096;

  auto stalledBody = open();
  horlo::waitFor(send(stalledBody, longHead + "{"));
  ASSERT_TRUE(holdsWithin([&] { return transferring() == 1; }, std::chrono::seconds(3)));
  auto tricklingBody = open();
  horlo::waitFor(send(tricklingBody, longHead + "{"));
  ASSERT_TRUE(holdsWithin([&] { return transferring() == 2; }, std::chrono::seconds(3)));
  auto stalledWriter = open();  // never reads its answer
  ASSERT_EQ(::setsockopt(stalledWriter->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  horlo::waitFor(send(stalledWriter, post(big)));
  ASSERT_TRUE(holdsWithin([&] { return countedCalls == 1 && transferring() == 3; }, std::chrono::seconds(3)));
  auto tricklingWriter = open();  // reads its answer slowly
  ASSERT_EQ(::setsockopt(tricklingWriter->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  horlo::waitFor(send(tricklingWriter, post(big)));
  ASSERT_TRUE(holdsWithin([&] { return countedCalls == 2 && transferring() == 4; }, std::chrono::seconds(3)));
  ASSERT_EQ(server->activeConnections, 4u);

  // A body byte and a bite of the answer now and then, until every transfer
  // has lasted past the setting.
  char bite[256];
  size_t bitten = 0;
  const auto end = std::chrono::steady_clock::now() + setting + std::chrono::milliseconds(200);
  for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::milliseconds(20)) {
    horlo::write(tricklingBody, std::string("1"));
    const ssize_t n = ::recv(tricklingWriter->fd, bite, sizeof bite, MSG_DONTWAIT);
    if (n > 0) bitten += size_t(n);
    while (std::chrono::steady_clock::now() < next) turn();
  }
  EXPECT_GT(bitten, 0u);
  ASSERT_EQ(server->activeConnections, 4u);  // nothing is cut off while there is room

  // Each newcomer takes the slot of an old transfer and starts a body of its
  // own, younger than the setting.
  std::vector<Rc<StreamTransport>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(open());
    ASSERT_TRUE(holdsWithin([&] { return server->activeConnections == 4 && transferring() == 3u; },
                            std::chrono::seconds(3)));
    horlo::waitFor(send(newcomers.back(), bodyHead + "{"));
    ASSERT_TRUE(holdsWithin([&] { return transferring() == 4; }, std::chrono::seconds(3)));
  }
  // One more newcomer finds nothing to take.
  auto late = open();
  EXPECT_TRUE(closed(late));
  // The four slots are the newcomers' (each found one; the old writers' ends
  // sit behind answer bytes that a 4 KiB window lets through slowly), and the
  // old bodies have ended.
  EXPECT_TRUE(ends(stalledBody));
  EXPECT_TRUE(ends(tricklingBody));
  // ... and the newcomers, whose bodies come within the setting, are served.
  for (const auto& t : newcomers) {
    horlo::waitFor(send(t, kEcho.substr(1)));
    EXPECT_EQ(horlo::waitFor(readAnswer(t)), ok(kEchoAnswer));
  }
}

// A method that has to wait is cancelled when its client's side ends (the end
// of its stream or a reset) with nothing of a next request sent; a client that
// stays, or pipelines before it half-closes, gets its answers.
TEST_F(HttpServer, AMethodWhoseClientLeavesIsCancelled) {
  register_(server->router, "gated", &awaitsTheGate);
  const std::string gated = post(R"({"jsonrpc":"2.0","id":7,"method":"gated","params":[]})");
  const std::string opened = ok("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"opened\",\"error\":null}\r\n");
  const auto closes = [](const Rc<StreamTransport>& t) { horlo::close(t); };
  const auto resets = [](const Rc<StreamTransport>& t) {
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(t->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    horlo::close(t);
  };
  const auto halfCloses = [](const Rc<StreamTransport>& t) { ASSERT_EQ(::shutdown(t->fd, SHUT_WR), 0); };
  const auto pipelinesThenHalfCloses = [](const Rc<StreamTransport>& t) {
    horlo::waitFor(send(t, post(kEcho)));
    ASSERT_EQ(::shutdown(t->fd, SHUT_WR), 0);
  };
  const auto startsTheNext = [](const Rc<StreamTransport>& t) { horlo::waitFor(send(t, "POST / HT")); };
  const auto waits = [](const Rc<StreamTransport>&) {};
  const struct {
    const char* what;
    std::function<void(const Rc<StreamTransport>&)> act;
    bool cancelled;
    std::vector<std::string> answers;  // once the gate opens
  } cases[] = {
      {"closes", closes, true, {}},
      {"resets", resets, true, {}},
      {"half-closes", halfCloses, true, {}},
      {"half-closes after pipelining", pipelinesThenHalfCloses, false, {opened, ok(kEchoAnswer)}},
      {"starts its next request", startsTheNext, false, {opened}},
      {"waits", waits, false, {opened}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gate = horlo::newFuture<void>();
    gateCalls = 0;
    gateCancelled = false;
    auto t = open();
    horlo::waitFor(send(t, gated));
    ASSERT_TRUE(runUntil([&] { return gateCalls == 1; }));
    c.act(t);
    if (c.cancelled) {
      EXPECT_TRUE(holdsWithin([&] { return gateCancelled && server->activeConnections == 0; }, std::chrono::seconds(3)));
      continue;
    }
    runTurns(10);  // time for an end of stream to arrive
    EXPECT_FALSE(gateCancelled);
    gate.complete();
    for (const auto& answer : c.answers) EXPECT_EQ(horlo::waitFor(readAnswer(t)), answer);
    EXPECT_FALSE(gateCancelled);
    if (std::string(c.what) == "starts its next request") {
      horlo::waitFor(send(t, post(kEcho).substr(9)));
      EXPECT_EQ(horlo::waitFor(readAnswer(t)), ok(kEchoAnswer));
    }
    horlo::close(t);
    EXPECT_TRUE(holdsWithin([&] { return server->activeConnections == 0; }, std::chrono::seconds(3)));
  }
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
  register_(server->router, "gated", &awaitsTheGate);
  gate = horlo::newFuture<void>();
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n";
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
      {"malformed head", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nA : b\r\n\r\n", false, {"Malformed header received (address topic)"}},
      {"gone during the head", "POST / HT", true, {"Remote peer disconnected (address topic)"}},
      {"gone before the head", "", true, {"Remote peer disconnected (address topic)"}},
      {"silence during the body", head + "{", false,
       {"Received valid RPC request (address topic)", "Timeout expired while receiving request body (address topic)"}},
      {"gone during the body", head + "{", true,
       {"Received valid RPC request (address topic)", "Remote peer disconnected (address topic)"}},
      {"served over HTTP/1.0", oneZero + std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho, false,
       {"Received valid RPC request (address topic)", "RPC result has been sent (address topic)",
        "Disconnecting client (address topic)"}},
      {"rejected, then gone", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
       {"Content-Length is missing or 0 (address topic)", "Remote peer disconnected (address topic)"}},
      {"rejected with a body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", false,
       {"Content type must be application/json (address topic)", "Disconnecting client (address topic)"}},
      {"chunked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false,
       {"Transfer-Encoding is not supported (address topic)", "Disconnecting client (address topic)"}},
      {"two lengths", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false,
       {"Content-Length values differ (address topic)", "Disconnecting client (address topic)"}},
      {"a refused host", "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 2\r\n\r\n{}", false,
       {"Host is neither an IP address nor localhost (address host topic)", "Disconnecting client (address topic)"}},
      {"gone while its method runs", post(R"({"id":1,"method":"gated","params":[]})"), true,
       {"Received valid RPC request (address topic)", "Remote peer disconnected (address topic)"}},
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
    EXPECT_EQ(e.reason, "(98) Address already in use");  // the system's, for the start-up report
    EXPECT_EQ(e.reasonKind, "TransportOsError");
  }
  // With an earlier address bound, a failing later one is only logged.
  const auto two = newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0), address});
  EXPECT_EQ(two->servers.size(), 1u);
  two->servers.clear();
}

}  // namespace
