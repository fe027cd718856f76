/*
 * Runs HTTP requests from ordinary blocking test code over an event loop on the same thread. Two
 * coroutines do the network work, and waitBounded turns the loop until their futures finish or the
 * time is up. RpcClient dials once in its constructor and keeps the transport for later calls;
 * call builds the JSON-RPC object, send posts it and takes the answer apart. As the connection is
 * reused, one answer has to be read to its last byte before the next request goes out.
 */
#include "rpc_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrel::testing {

namespace {

using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;

Future<Rc<StreamTransport>> dial(horlo::TransportAddress address) {
  Future<Rc<StreamTransport>> connecting = horlo::connect(address);
  Rc<StreamTransport> t = co_await connecting;
  co_return t;
}

// Writes one request and reads its answer: the head, then Content-Length bytes.
Future<std::string> exchange(Rc<StreamTransport> t, std::string request) {
  // The transport and the request are taken by value, so the coroutine frame owns them across each
  // suspension.
  Future<int64_t> writing = horlo::write(t, std::move(request));
  co_await writing;
  std::string head(8192, '\0');
  Future<int64_t> reading = horlo::readUntil(t, head.data(), 8192, toolbin::Bytes{'\r', '\n', '\r', '\n'});
  const int64_t n = co_await reading;
  head.resize(static_cast<size_t>(n));
  size_t length = 0;
  // "Content-Length: " is 16 characters, and atol stops at the line end. Without the header the
  // length stays 0 and the head alone is returned.
  if (const auto p = head.find("Content-Length: "); p != std::string::npos)
    length = static_cast<size_t>(std::atol(head.c_str() + p + 16));
  std::string body(length, '\0');
  if (length > 0) {
    Future<void> rest = horlo::readExactly(t, body.data(), static_cast<int64_t>(length));
    co_await rest;
  }
  co_return head + body;
}

}  // namespace

const Json& RpcAnswer::result() const {
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(json.is_object() && json.contains("error") && json["error"].is_null()) << body;
  // Static, because the function returns a reference. In the other case it points into this
  // answer, which must outlive it.
  static const Json none;
  return json.is_object() && json.contains("result") ? json["result"] : none;
}

std::string RpcAnswer::errorData() const {
  if (!json.is_object() || !json.contains("error") || !json["error"].is_object()) return "";
  const Json& data = json["error"]["data"];
  return data.is_string() ? data.get<std::string>() : "";
}

namespace {

// One poll turn that blocks for at most 20 ms.
void guardedTurn() {
  static auto noop = [](void*, void*) {};
  auto d = horlo::getGlobalDispatcher();
  if (!d->callbacks.empty()) {
    horlo::poll();
    return;
  }
  // With no callback ready, poll could sleep for long; the timer wakes it. Removal passes the same
  // moment and callback as the addition.
  const horlo::Moment guard = horlo::fromNow(horlo::milliseconds(20));
  horlo::addTimer(guard, horlo::CallbackProc{+noop}, nullptr);
  horlo::poll();
  horlo::removeTimer(guard, horlo::CallbackProc{+noop}, nullptr);
}

}  // namespace

bool waitBounded(const horlo::FutureBase& future, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!future.finished() && std::chrono::steady_clock::now() < end) guardedTurn();
  EXPECT_TRUE(future.finished()) << "still pending after " << seconds << " s";
  return future.finished();
}

RpcClient::RpcClient(horlo::TransportAddress address) {
  Future<Rc<StreamTransport>> connecting = dial(address);
  // On timeout transport_ stays null, and send then returns an answer with status 0.
  if (waitBounded(connecting)) transport_ = connecting.read();
}

RpcClient::~RpcClient() {
  if (transport_) horlo::close(transport_);
}

RpcAnswer RpcClient::send(const std::string& body) {
  RpcAnswer answer;
  if (!transport_) return answer;
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  Future<std::string> exchanging = exchange(transport_, request);
  if (!waitBounded(exchanging)) return answer;
  const std::string text = exchanging.read();
  const auto space = text.find(' ');
  // "HTTP/1.1 200 OK" gives 200: atoi starts after the first space and stops at the next.
  answer.status = space == std::string::npos ? 0 : std::atoi(text.c_str() + space + 1);
  const auto end = text.find("\r\n\r\n");
  answer.body = end == std::string::npos ? "" : text.substr(end + 4);
  if (!answer.body.empty()) answer.json = json_rpc::parseJson(answer.body);
  return answer;
}

RpcAnswer RpcClient::call(const std::string& method, const Json& params, const Json& id) {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  return send(json_rpc::toJsonText(request));
}

}  // namespace ostrel::testing
