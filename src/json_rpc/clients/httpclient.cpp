#include "json_rpc/clients/httpclient.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "httputils/httputils.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/errors.hpp"

SLOG_TOPIC("JSONRPC-HTTP-CLIENT");

namespace json_rpc {

using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;
using httputils::HttpResponseHeader;
using httputils::HttpVersion;

void init(HttpClientOptions& options) { options.httpMethod = httputils::HttpMethod::MethodPost; }

Rc<RpcHttpClient> newRpcHttpClient() {
  Rc<RpcHttpClient> client = horlo::makeRc<RpcHttpClient>();
  initRpcClient(*client);
  init(client->options);
  return client;
}

httputils::HttpMethod httpMethod(const RpcHttpClient& client) { return client.options.httpMethod; }

Future<void> connect(Rc<RpcHttpClient> client, std::string address, uint16_t port) {
  client->addresses = horlo::resolveTAddress(address, port, horlo::AddressFamily::IPv4);
  co_return;
}

namespace {

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

// The error's own message: awaiting adds the asynchronous traceback after a line break.
std::string messageOf(const std::exception& e) {
  std::string m = e.what();
  if (const auto p = m.find('\n'); p != std::string::npos) m.resize(p);
  return m;
}

int64_t nowSeconds(const RpcHttpClientSettings& s) {
  return s.wallClock != nullptr ? s.wallClock() : static_cast<int64_t>(horlo::epochTime());
}

// Closes the connection on every way out of a call, errors and cancellation
// included; the normal path awaits the closing itself first.
struct CloseOnExit {
  Rc<StreamTransport> transp;
  ~CloseOnExit() {
    if (transp && !horlo::closed(transp)) horlo::close(transp);
  }
};

// Leaves no entry of the call behind, whatever ends it.
struct DropOnExit {
  RpcClient& client;
  int64_t id;
  Future<RpcResponse> fut;
  ~DropOnExit() { dropCall(client, id, fut); }
};

void printRequest(httputils::HttpMethod method, const std::string& shown) {
  std::string line = "Sending (";
  line.append(httputils::toString(method));
  line.append("): ");
  line.append(shown);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

enum class ReadOutcome : uint8_t { Ok, Timeout, TooLarge, Eof, OsError };

Future<RpcResponse> httpCall(Rc<RpcHttpClient> c, std::string name, Json params) {
  const int64_t id = getNextId(*c);
  if (c->addresses.empty()) throw toolbin::ValueError("No address to call (missing a call to connect?)");
  const horlo::TransportAddress server = c->addresses.front();
  Future<Rc<StreamTransport>> connecting = horlo::connect(server, httpClientBufferSize);
  const Rc<StreamTransport> transp = co_await connecting;
  CloseOnExit guard{transp};
  const std::string address = horlo::toString(server);

  const std::string body = toJsonText(rpcCallNode(name, params, id));
  const std::string shown = shownRequestText(name, params, id);
  const httputils::HttpMethod method = httpMethod(*c);
  printRequest(method, shown);

  Future<bool> sending = sendRequest(transp, httpRequestText(method, address, nowSeconds(c->settings), body));
  const bool sent = co_await sending;
  if (!sent) {
    SLOG_DEBUG("Failed to send message to RPC server", ("address", address), ("msg_len", body.size()));
    Future<void> closing = horlo::closeWait(transp);
    co_await closing;
    throw toolbin::ValueError("Transport error");
  }
  SLOG_DEBUG("Message sent to RPC server", ("address", address), ("msg_len", body.size()));
  SLOG_TRACE("Message", ("msg", shown));

  Future<std::string> receiving = recvData(transp, address, c->settings);
  const std::string answer = co_await receiving;
  Future<void> closing = horlo::closeWait(transp);
  co_await closing;
  if (answer.empty()) throw toolbin::ValueError("Empty response from server");

  DropOnExit entry{*c, id, horlo::newFuture<RpcResponse>("RpcHttpClient.call.pending")};
  c->awaiting.insert_or_assign(id, entry.fut);
  processMessage(*c, answer, id);
  // A notification in place of an answer names no call: this one still ends.
  if (!entry.fut.finished()) throw toolbin::ValueError("Message is missing required field \"id\"");
  RpcResponse response = co_await entry.fut;
  co_return response;
}

}  // namespace

Future<RpcResponse> RpcHttpClient::call(std::string name, Json params) {
  return httpCall(Rc<RpcHttpClient>(this), std::move(name), std::move(params));
}

std::string httpRequestText(httputils::HttpMethod method, const std::string& host, int64_t unixSeconds,
                            const std::string& body) {
  std::string r;
  r.reserve(160 + body.size());
  r.append(httputils::toString(method));
  r.append(" / HTTP/1.0\r\nDate: ");
  r.append(httputils::httpDate(unixSeconds));
  r.append("\r\nHost: ");
  r.append(host);
  r.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  r.append(std::to_string(body.size()));
  r.append("\r\n\r\n");
  r.append(body);
  return r;
}

Future<bool> sendRequest(Rc<StreamTransport> transp, std::string request) {
  bool sent = true;
  try {
    Future<int64_t> writing = horlo::write(transp, std::move(request));
    co_await writing;
  } catch (const horlo::CancelledError&) {
    throw;
  } catch (const toolbin::CatchableError&) {
    sent = false;
  }
  co_return sent;
}

bool validateResponse(const std::string& address, const HttpResponseHeader& head) {
  if (head.code != 200) {
    SLOG_DEBUG("Server returns error", ("address", address), ("httpcode", head.code),
               ("httpreason", httputils::reason(head)));
    return false;
  }
  if (lowered(head["Content-Type"]).find("application/json") == std::string::npos) {
    SLOG_DEBUG("Content type must be application/json", ("address", address));
    return false;
  }
  if (httputils::contentLength(head) > 0) return true;
  if (head.version != HttpVersion::HttpVersion11) return true;  // read to the end of the stream
  if (lowered(head["Connection"]) == "close") return true;
  if (lowered(head["Transfer-Encoding"]) == "chunked") {
    SLOG_DEBUG("Chunked encoding is not supported", ("address", address));
  } else {
    SLOG_DEBUG("Content body size could not be calculated", ("address", address));
  }
  return false;
}

namespace {
[[noreturn]] void raiseTooLarge(const std::string& address, int64_t limit) {
  SLOG_DEBUG("Response body size limit reached", ("address", address), ("limit", limit));
  throw toolbin::ValueError("Response body exceeds the limit of " + std::to_string(limit) + " bytes");
}
}  // namespace

Future<std::string> recvData(Rc<StreamTransport> transp, std::string address, RpcHttpClientSettings settings) {
  toolbin::Bytes buffer(static_cast<size_t>(maxHttpResponseHeadSize));
  HttpResponseHeader head;
  ReadOutcome outcome = ReadOutcome::Ok;
  std::string errorText;
  try {
    Future<int64_t> reading = horlo::readUntil(transp, buffer.data(), maxHttpResponseHeadSize,
                                               toolbin::Bytes{'\r', '\n', '\r', '\n'});
    Future<bool> inTime = horlo::withTimeout(reading, settings.headTimeout);
    const bool finished = co_await inTime;
    if (!finished) {
      outcome = ReadOutcome::Timeout;
    } else {
      buffer.resize(static_cast<size_t>(reading.read()));
      head = httputils::parseResponse(std::move(buffer));
    }
  } catch (const horlo::TransportLimitError&) {
    outcome = ReadOutcome::TooLarge;
  } catch (const horlo::TransportIncompleteError&) {
    outcome = ReadOutcome::Eof;
  } catch (const horlo::TransportOsError& e) {
    outcome = ReadOutcome::OsError;
    errorText = messageOf(e);
  }
  switch (outcome) {
    case ReadOutcome::Ok:
      if (!head.success()) {
        SLOG_DEBUG("Malformed header received", ("address", address));
        co_return std::string();
      }
      break;
    case ReadOutcome::Timeout:
      SLOG_DEBUG("Timeout expired while receiving headers", ("address", address));
      co_return std::string();
    case ReadOutcome::TooLarge:
      SLOG_DEBUG("Maximum size of headers limit reached", ("address", address));
      co_return std::string();
    case ReadOutcome::Eof:
      SLOG_DEBUG("Remote peer disconnected", ("address", address));
      co_return std::string();
    case ReadOutcome::OsError:
      SLOG_DEBUG("Problems with networking", ("address", address), ("error", errorText));
      co_return std::string();
  }
  if (!validateResponse(address, head)) co_return std::string();

  const int64_t length = httputils::contentLength(head);
  if (length > settings.maxBodySize) raiseTooLarge(address, settings.maxBodySize);
  std::string body;
  Future<toolbin::Bytes> toEnd;
  try {
    horlo::FutureBase reading;
    if (length > 0) {
      body.resize(static_cast<size_t>(length));
      reading = horlo::readExactly(transp, body.data(), length);
    } else {
      // One byte past the limit tells a body at the limit from a larger one.
      toEnd = horlo::read(transp, settings.maxBodySize + 1);
      reading = toEnd;
    }
    Future<bool> inTime = horlo::withTimeoutBase(reading, settings.bodyTimeout);
    const bool finished = co_await inTime;
    if (!finished) {
      outcome = ReadOutcome::Timeout;
    } else {
      reading.internalCheckComplete();
    }
  } catch (const horlo::TransportIncompleteError&) {
    outcome = ReadOutcome::Eof;
  } catch (const horlo::TransportOsError& e) {
    outcome = ReadOutcome::OsError;
    errorText = messageOf(e);
  }
  switch (outcome) {
    case ReadOutcome::Ok: break;
    case ReadOutcome::Timeout:
      SLOG_DEBUG("Timeout expired while receiving request body", ("address", address));
      co_return std::string();
    case ReadOutcome::Eof:
    case ReadOutcome::TooLarge:
      SLOG_DEBUG("Remote peer disconnected", ("address", address));
      co_return std::string();
    case ReadOutcome::OsError:
      SLOG_DEBUG("Problems with networking", ("address", address), ("error", errorText));
      co_return std::string();
  }
  if (toEnd) {
    const toolbin::Bytes& bytes = toEnd.internalRead();
    if (static_cast<int64_t>(bytes.size()) > settings.maxBodySize) raiseTooLarge(address, settings.maxBodySize);
    body.assign(bytes.begin(), bytes.end());
  }
  co_return body;
}

}  // namespace json_rpc
