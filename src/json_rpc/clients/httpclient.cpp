/*
 * Performs each JSON-RPC call as one HTTP exchange and turns the answer's body into the call's
 * result. The address list filled by connect must not be empty when a call starts. httpCall drives
 * the exchange: sendRequest reports a failed write as false, and recvData reports most receiving
 * failures as an empty text, both of which httpCall turns into errors. Only a body that arrived is
 * registered as a pending call and passed to processMessage, which settles the future that
 * httpCall then awaits.
 */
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

// Resets the shared client part and the options; settings keep the defaults of their declaration.
Rc<RpcHttpClient> newRpcHttpClient() {
  Rc<RpcHttpClient> client = horlo::makeRc<RpcHttpClient>();
  initRpcClient(*client);
  init(client->options);
  return client;
}

httputils::HttpMethod httpMethod(const RpcHttpClient& client) { return client.options.httpMethod; }

Future<void> connect(Rc<RpcHttpClient> client, std::string address, uint16_t port) {
  // The list is assigned after the resolver returns, so a resolver error leaves the earlier
  // addresses in place.
  client->addresses = horlo::resolveTAddress(address, port, horlo::AddressFamily::IPv4);
  co_return;
}

namespace {

// Changes ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Header values
// are compared in this form.
std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

int64_t nowSeconds(const RpcHttpClientSettings& s) {
  return s.wallClock != nullptr ? s.wallClock() : static_cast<int64_t>(horlo::epochTime());
}

// Closes the connection on every way out of a call, errors and cancellation
// included; the normal path awaits the closing itself first.
struct CloseOnExit {
  Rc<StreamTransport> transp;
  // A destructor cannot await, so this starts a plain close. After the normal path the transport
  // is already closed and nothing happens here.
  ~CloseOnExit() {
    if (transp && !horlo::closed(transp)) horlo::close(transp);
  }
};

void printRequest(httputils::HttpMethod method, const std::string& shown) {
  std::string line = "Sending (";
  line.append(httputils::toString(method));
  line.append("): ");
  line.append(shown);
  line.push_back('\n');
  // The line is put together first and written in one piece, so that output from elsewhere is less
  // likely to split it. The flush makes it appear at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The parameters are taken by value because the coroutine outlives the caller's expression;
// holding the Rc keeps the client alive across the awaits.
Future<RpcResponse> httpCall(Rc<RpcHttpClient> c, std::string name, Json params) {
  // Drawn before the address check, so a call that fails for want of an address still uses up an
  // id.
  const int64_t id = getNextId(*c);
  if (c->addresses.empty()) throw toolbin::ValueError("No address to call (missing a call to connect?)");
  // A copy, because connect may replace the address list while this call is suspended.
  const horlo::TransportAddress server = c->addresses.front();
  Future<Rc<StreamTransport>> connecting = horlo::connect(server, httpClientBufferSize);
  const Rc<StreamTransport> transp = co_await connecting;
  CloseOnExit guard{transp};
  const std::string address = horlo::toString(server);

  const std::string body = toJsonText(rpcCallNode(name, params, id));
  // Two texts with the same id: body goes on the wire with the real parameters, shown goes to the
  // console and the log.
  const std::string shown = shownRequestText(name, params, id, c->settings.secretMethods);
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
  // Logs shown and not body, or the masked parameters would reach the log.
  SLOG_TRACE("Message", ("msg", shown));

  Future<std::string> receiving = recvData(transp, address, c->settings);
  const std::string answer = co_await receiving;
  Future<void> closing = horlo::closeWait(transp);
  co_await closing;
  // Covers every case in which recvData gives up, such as a timeout or a refused head, as well as
  // a body that is really empty. The log tells them apart.
  if (answer.empty()) throw toolbin::ValueError("Empty response from server");

  // Registered only now, since the answer can belong to no other call on this connection. There is
  // no await before processMessage, and if that throws, the destructor removes the entry.
  const PendingCall entry(*c, id);
  processMessage(*c, answer, id);
  // A notification in place of an answer names no call: this one still ends.
  if (!entry.future().finished()) throw toolbin::ValueError("Message is missing required field \"id\"");
  // Already finished, so this yields the response or raises the error the answer carried.
  RpcResponse response = co_await entry.future();
  co_return response;
}

}  // namespace

Future<RpcResponse> RpcHttpClient::call(std::string name, Json params) {
  // The new Rc adds a reference to this client for the length of the call, so the object must be
  // one managed by Rc.
  return httpCall(Rc<RpcHttpClient>(this), std::move(name), std::move(params));
}

std::string httpRequestText(httputils::HttpMethod method, const std::string& host, int64_t unixSeconds,
                            const std::string& body) {
  std::string r;
  // Room for the fixed lines and a usual host besides the body, which saves regrowing the string;
  // a longer text still fits.
  r.reserve(160 + body.size());
  r.append(httputils::toString(method));
  // Asking as HTTP/1.0 tells the server not to use chunked encoding, which validateResponse has no
  // support for.
  r.append(" / HTTP/1.0\r\nDate: ");
  r.append(httputils::httpDate(unixSeconds));
  r.append("\r\nHost: ");
  r.append(host);
  r.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  // Counts bytes, not characters, as the header requires; body is UTF-8 text whose characters may
  // take several bytes.
  r.append(std::to_string(body.size()));
  r.append("\r\n\r\n");
  r.append(body);
  return r;
}

Future<bool> sendRequest(Rc<StreamTransport> transp, std::string request) {
  Future<int64_t> writing = horlo::write(transp, std::move(request));
  // settle hands back the outcome instead of throwing, so that an ordinary write error can become
  // false while a cancellation or defect still reaches the caller.
  auto written = co_await horlo::settle(writing);
  switch (written.kind()) {
    case horlo::OutcomeKind::Ok: co_return true;
    case horlo::OutcomeKind::Error: co_return false;
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Defect: written.rethrow();
  }
  co_return false;
}

bool validateResponse(const std::string& address, const HttpResponseHeader& head) {
  // Other success codes such as 201 or 204 are refused too.
  if (head.code != 200) {
    SLOG_DEBUG("Server returns error", ("address", address), ("httpcode", head.code),
               ("httpreason", httputils::reason(head)));
    return false;
  }
  // A substring search, so "application/json; charset=utf-8" passes. A missing header gives an
  // empty text and is refused.
  if (lowered(head["Content-Type"]).find("application/json") == std::string::npos) {
    SLOG_DEBUG("Content type must be application/json", ("address", address));
    return false;
  }
  // A positive length tells recvData exactly how much to read, so the connection rules below do
  // not matter.
  if (httputils::contentLength(head) > 0) return true;
  if (head.version != HttpVersion::HttpVersion11) return true;  // read to the end of the stream
  // HTTP/1.1 keeps connections open by default. Without a length, the end of the stream marks the
  // end of the body only if the server announces that it will close.
  if (lowered(head["Connection"]) == "close") return true;
  // This test only chooses the log text; both branches lead to a refusal.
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
  // Raised instead of returned as an empty text, so the caller learns about the limit and does not
  // see "Empty response from server".
  throw toolbin::ValueError("Response body exceeds the limit of " + std::to_string(limit) + " bytes");
}
}  // namespace

namespace {
// Logs why a head or body read ended without its bytes; false when it did.
// Errors a peer cannot cause (a closed transport, a second reader) are raised.
bool readFailed(const horlo::ReadResult& r, const std::string& address, const char* timeoutText) {
  switch (r.outcome) {
    case horlo::ReadOutcome::Done: return false;
    case horlo::ReadOutcome::Timeout: SLOG_DEBUG(timeoutText, ("address", address)); break;
    case horlo::ReadOutcome::Limit: SLOG_DEBUG("Maximum size of headers limit reached", ("address", address)); break;
    case horlo::ReadOutcome::Eof: SLOG_DEBUG("Remote peer disconnected", ("address", address)); break;
    case horlo::ReadOutcome::OsError:
      SLOG_DEBUG("Problems with networking", ("address", address), ("error", r.message));
      break;
    // Thrown here, so it fails the call with its own message and is not reduced to an empty
    // answer.
    case horlo::ReadOutcome::Error: throw horlo::TransportError(r.message);
  }
  return true;
}

// The read result of a wait or read that did not bring the bytes; a
// cancellation and what is not recoverable are raised.
horlo::ReadResult failedRead(const horlo::OutcomeBase& ended) {
  horlo::ReadResult res;
  switch (ended.kind()) {
    case horlo::OutcomeKind::Error:
      // An operating system error is one the peer or network can cause, and readFailed only logs
      // it. Other errors are marked so that readFailed raises them.
      res.outcome = ended.as<horlo::TransportOsError>() ? horlo::ReadOutcome::OsError : horlo::ReadOutcome::Error;
      res.message = toolbin::messageOf(*ended.exception());
      break;
    case horlo::OutcomeKind::Ok:  // not a failure: nothing to classify
      break;
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Defect: ended.rethrow();
  }
  return res;
}

// The body up to the end of the stream, one byte past the limit at most.
Future<horlo::ReadResult> readToEnd(Rc<StreamTransport> transp, int64_t limit, horlo::Duration timeout,
                                    std::string* body) {
  // The extra byte reveals an oversized body. With a limit of 10, up to 11 bytes are read: 10
  // pass, while 11 make recvData raise. Reading only 10 would make a longer body look complete.
  Future<toolbin::Bytes> reading = horlo::read(transp, limit + 1);
  // One time limit for the whole body, not for each piece that arrives.
  Future<bool> inTime = horlo::withTimeout(reading, timeout);
  auto waited = co_await horlo::settle(inTime);
  if (!waited.ok()) co_return failedRead(waited);
  if (!waited.value()) {
    horlo::ReadResult late;
    late.outcome = horlo::ReadOutcome::Timeout;
    co_return late;
  }
  // Ending in time does not mean ending well, so the outcome of the read itself is checked
  // separately.
  auto read = horlo::outcomeOf(reading);
  if (!read.ok()) co_return failedRead(read);
  const toolbin::Bytes& bytes = read.value();
  body->assign(bytes.begin(), bytes.end());
  co_return horlo::ReadResult{};
}
}  // namespace

Future<std::string> recvData(Rc<StreamTransport> transp, std::string address, RpcHttpClientSettings settings) {
  toolbin::Bytes buffer(static_cast<size_t>(maxHttpResponseHeadSize));
  Future<horlo::ReadResult> headReading =
      horlo::timedReadUntil(transp, buffer.data(), maxHttpResponseHeadSize, toolbin::Bytes{'\r', '\n', '\r', '\n'},
                            settings.headTimeout);
  const horlo::ReadResult headRead = co_await headReading;
  if (readFailed(headRead, address, "Timeout expired while receiving headers")) co_return std::string();
  // Cuts off the unused rest of the buffer, so the parser sees only bytes that were received.
  buffer.resize(static_cast<size_t>(headRead.count));
  const HttpResponseHeader head = httputils::parseResponse(std::move(buffer));
  if (!head.success()) {
    SLOG_DEBUG("Malformed header received", ("address", address));
    co_return std::string();
  }
  if (!validateResponse(address, head)) co_return std::string();

  const int64_t length = httputils::contentLength(head);
  // Checked before the body is allocated: with the default limit of 256 MiB, an announced 300 MiB
  // raises here without reserving memory.
  if (length > settings.maxBodySize) raiseTooLarge(address, settings.maxBodySize);
  std::string body;
  horlo::ReadResult bodyRead;
  if (length > 0) {
    body.resize(static_cast<size_t>(length));
    Future<horlo::ReadResult> reading = horlo::timedReadExactly(transp, body.data(), length, settings.bodyTimeout);
    bodyRead = co_await reading;
  } else {
    // Without a positive length the stream's end marks the body's end. The pointer to body stays
    // valid because this coroutine waits for the read to finish.
    Future<horlo::ReadResult> reading = readToEnd(transp, settings.maxBodySize, settings.bodyTimeout, &body);
    bodyRead = co_await reading;
  }
  // After a failed read body may be partly filled or still zeros, so an empty text is returned in
  // its place.
  if (readFailed(bodyRead, address, "Timeout expired while receiving request body")) co_return std::string();
  // Matters for streamed bodies, which may hold one byte more than the limit; an announced length
  // was checked above.
  if (static_cast<int64_t>(body.size()) > settings.maxBodySize) raiseTooLarge(address, settings.maxBodySize);
  co_return body;
}

}  // namespace json_rpc
