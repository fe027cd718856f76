#include "json_rpc/servers/httpserver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "horlo/handles.hpp"
#include "scrivel/scrivel.hpp"

namespace json_rpc {

using httputils::HttpCode;
using httputils::HttpVersion;
using horlo::Future;
using horlo::Rc;
using horlo::StreamServer;
using horlo::StreamTransport;

namespace {

// Every line of this server carries it as its last property (it names no log topic).
constexpr std::string_view kTopic = "JSONRPC-HTTP-SERVER";

// A connection's place in one of its server's lists of displaceable
// connections; `owner` is the connection (a list's own head has none).
struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  HttpConnection* owner = nullptr;
  bool linked() const { return next != nullptr; }
};

}  // namespace

// Each list is in the order its connections began to wait there (its own
// head and tail).
struct ConnectionLists {
  ConnectionLists() {
    for (Link* l : {&waiting, &transferring, &lingering}) l->prev = l->next = l;
  }
  Link waiting;       // for a request head
  Link transferring;  // in a body read or an answer write
  Link lingering;     // discarding what arrives after an answer that closes
};

// The state of one connection's task, shared with the steps it awaits.
class HttpConnection : public horlo::RcObject {
public:
  HttpConnection() { link.owner = this; }
  ~HttpConnection() override;

  Rc<RpcHttpServer> server;
  Rc<StreamTransport> transport;
  std::string address;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(maxHttpHeadSize);
  httputils::HttpRequestHeader head;  // of the request being served
  int64_t bodyLength = 0;             // what its head announces, once the checks pass it
  std::string body;
  std::string answerText;  // the router's answer, before the HTTP head is put in front
  std::string connectionText;  // Connection header of the last request that passed the checks
  // In one of the server's lists while one await may be cut off there, with
  // the awaited future a newcomer cancels.
  Link link;
  horlo::FutureBase pending;
  horlo::Moment since;  // when the current body read or answer write began
  bool displaced = false;  // a new connection took this one's slot
  bool closing = false;    // an answer that closes has gone out: linger, then close
  // While a method runs: its future and the watch for the client leaving.
  Future<Json> handler;
  Future<horlo::Input> watch;
  bool clientGone = false;
};

namespace {

using Connection = HttpConnection;

// Counts a connection as served for as long as its task runs.
struct ConnectionSlot {
  RpcHttpServer* server;
  explicit ConnectionSlot(RpcHttpServer* s) : server(s) { ++server->activeConnections; }
  ~ConnectionSlot() { --server->activeConnections; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

void unlink(Link& l) {
  if (!l.linked()) return;
  l.prev->next = l.next;
  l.next->prev = l.prev;
  l.prev = l.next = nullptr;
}

void linkLast(Link& list, Link& l) {
  l.prev = list.prev;
  l.next = &list;
  list.prev->next = &l;
  list.prev = &l;
}

size_t count(const Link& list) {
  size_t n = 0;
  for (const Link* l = list.next; l != &list; l = l->next) ++n;
  return n;
}

// The awaits a newcomer at the cap may cut off.
enum class Await : uint8_t { Head = 0, Transfer = 1, Linger = 2 };

// Holds a connection's place in its server's list for one await, for the
// await's life (as TimeLimit holds a time limit): a newcomer at the cap may
// cancel the awaited future meanwhile, and then sets `displaced`, which the
// connection tests once the await is over. A head read or a lingering close
// may be cut off at once, a body read or an answer write once it has lasted
// displaceAfter. One that has finished already needs no place.
class DisplaceableAwait {
public:
  DisplaceableAwait(Connection& c, Await kind, const horlo::FutureBase& op) : c_(c) {
    if (op.finished()) return;
    ConnectionLists& lists = *c.server->lists;
    c.pending = op;
    if (kind == Await::Transfer) c.since = horlo::now();
    linkLast(kind == Await::Head ? lists.waiting : kind == Await::Transfer ? lists.transferring : lists.lingering,
             c.link);
  }
  ~DisplaceableAwait() {
    unlink(c_.link);
    c_.pending = {};
  }
  DisplaceableAwait(const DisplaceableAwait&) = delete;
  DisplaceableAwait& operator=(const DisplaceableAwait&) = delete;

private:
  Connection& c_;
};

void cutOff(Connection& c, std::string_view why) {
  SLOG_DEBUG(why, ("address", c.address), ("topic", kTopic));
  c.displaced = true;
  c.pending.cancel();
}

// Cuts off the first connection of `list` whose await has not just finished
// (one that has holds what it waited for); false when there is none.
bool cutOffFirst(Link& list, std::string_view why) {
  while (list.next != &list) {
    Connection& c = *list.next->owner;
    unlink(c.link);
    if (c.pending.finished()) continue;
    cutOff(c, why);
    return true;
  }
  return false;
}

// Ends the await of one connection so that a new one can take its slot: one
// that lingers after its last answer, else the one that has waited longest
// for its head, else the one longest in a body read or answer write past
// displaceAfter. False when there is none.
bool displaceOne(RpcHttpServer& server) {
  ConnectionLists& lists = *server.lists;
  if (cutOffFirst(lists.lingering, "Connection limit reached, closing a lingering connection")) return true;
  if (cutOffFirst(lists.waiting, "Connection limit reached, closing a waiting connection")) return true;
  const horlo::Moment now = horlo::now();
  while (lists.transferring.next != &lists.transferring) {
    Connection& c = *lists.transferring.next->owner;
    // The list is in the order the transfers began: the rest are younger.
    if (now - c.since <= server.settings.displaceAfter) break;
    unlink(c.link);
    if (c.pending.finished()) continue;  // it has just got through
    cutOff(c, "Connection limit reached, closing a slow connection");
    return true;
  }
  return false;
}

// A body or answer buffer that grew for a large request goes back once it has
// served: connections between requests then hold their small buffers alone.
constexpr size_t kKeptBufferBytes = 16384;
void releaseLarge(std::string& s) {
  if (s.capacity() > kKeptBufferBytes) std::string().swap(s);
}

// ---- the client leaving while its method runs ---------------------------------

// The watch ended: with no byte of a next request in, the client's side has
// ended (its stream or a reset) and nobody waits for the answer. Bytes of a
// pipelined request are left for the next head read, and the method goes on.
void onClientInput(Connection& c, const Future<horlo::Input>& watch) {
  if (!(watch == c.watch) || !watch.completed()) return;  // withdrawn, or an earlier request's
  c.watch = {};
  if (watch.read() != horlo::Input::Ended || !c.handler || c.handler.finished()) return;
  c.clientGone = true;
  c.handler.cancel();
}

void watchClient(const Rc<Connection>& c, const Future<Json>& handler) {
  c->handler = handler;
  c->clientGone = false;
  c->watch = horlo::waitForInput(c->transport);
  horlo::whenFinished<&onClientInput>(c->watch, c);
}

void stopWatching(Connection& c) {
  c.handler = {};
  if (!c.watch) return;
  horlo::dropWhenFinished<&onClientInput>(c.watch, &c);
  if (!c.watch.finished()) c.watch.cancel();
  c.watch = {};
}

std::string peerText(const Rc<StreamTransport>& transport) {
  // The peer may already be gone right after the accept; that costs only the text.
  try {
    return horlo::toString(horlo::remoteAddress(transport));
  } catch (const toolbin::CatchableError&) {
    return "(unknown)";
  }
}

int64_t nowSeconds(const RpcHttpServer& server) {
  if (server.settings.wallClock != nullptr) return server.settings.wallClock();
  return static_cast<int64_t>(horlo::epochTime());
}

// The single write of one answer under the write time limit: a client that
// never reads would otherwise hold its connection (and one of the capped
// slots) for ever once its socket buffer is full.
struct AnswerWrite {
  Future<int64_t> writing;
  horlo::TimeLimit limit;

  AnswerWrite(const RpcHttpServer& server, const Rc<StreamTransport>& transport, std::string text)
      : writing(horlo::write(transport, std::move(text))), limit(writing, server.settings.writeTimeout) {}
  // Whether the awaited write went out; a cancellation of the awaiting task
  // itself (not by the limit or a newcomer) goes on unwinding it.
  bool sent(const horlo::Outcome<int64_t>& written) const {
    if (written.kind() == horlo::OutcomeKind::Cancelled && !limit.expired()) written.rethrow();
    return written.ok();
  }
};

Future<void> closeQuietly(Rc<StreamTransport> transport) {
  try {
    Future<void> closing = horlo::closeWait(transport);
    co_await closing;
  } catch (const toolbin::CatchableError&) {
  }
}

// The lingering close: with the sending side shut, what the client still
// sends is read and dropped until it closes its side, lingerBytes have come
// or lingerTime has passed; a close with those bytes unread would reset the
// connection, and a reset can take the answer from a client still sending.
Future<void> linger(Rc<Connection> c) {
  const RpcHttpServerSettings& settings = c->server->settings;
  if (::shutdown(c->transport->fd, SHUT_WR) != 0) co_return;
  const horlo::Moment end = horlo::now() + settings.lingerTime;
  const auto chunk = static_cast<int64_t>(c->buffer.size());
  for (size_t dropped = 0; dropped + size_t(chunk) <= settings.lingerBytes; dropped += size_t(chunk)) {
    const horlo::Moment at = horlo::now();
    if (at >= end) co_return;
    Future<void> reading = horlo::readExactly(c->transport, c->buffer.data(), chunk);
    const horlo::TimeLimit limit(reading, end - at);
    const DisplaceableAwait place(*c, Await::Linger, reading);
    const horlo::Outcome<void> read = co_await horlo::settle(reading);
    // An end, an error, the time limit or a newcomer: the linger is over.
    if (!read.ok()) {
      if (read.kind() == horlo::OutcomeKind::Cancelled && !limit.expired() && !c->displaced) read.rethrow();
      co_return;
    }
  }
}

// How a read that did not bring its bytes ends the connection: the DEBUG
// line (with the error's message for OsError and Error) and the answer, if any.
struct ReadEnd {
  std::string_view log;
  std::optional<HttpCode> answer;
};
using ReadEnds = std::array<ReadEnd, 6>;  // indexed by ReadOutcome; Done has no row

constexpr ReadEnds headReadEnds = {{
    {},
    {"Timeout expired while receiving headers", HttpCode::Http408},
    {"Remote peer disconnected", std::nullopt},
    {"Maximum size of headers limit reached", HttpCode::Http413},
    {"Problems with networking", std::nullopt},
    {"Unknown exception", std::nullopt},
}};
constexpr ReadEnds bodyReadEnds = {{
    {},
    {"Timeout expired while receiving request body", HttpCode::Http408},
    {"Remote peer disconnected", std::nullopt},
    {"Unknown exception", std::nullopt},  // an exact read has no limit
    {"Problems with networking", std::nullopt},
    {"Unknown exception", std::nullopt},
}};

// Logs why the read ended and sends its answer; the connection closes afterwards
// whether or not the answer could be written.
Future<void> endAfterRead(Rc<Connection> c, const ReadEnds* ends, horlo::ReadResult r, HttpVersion version) {
  const ReadEnd& end = (*ends)[static_cast<size_t>(r.outcome)];
  if (r.outcome == horlo::ReadOutcome::OsError || r.outcome == horlo::ReadOutcome::Error) {
    SLOG_DEBUG(end.log, ("address", c->address), ("error", r.message), ("topic", kTopic));
  } else {
    SLOG_DEBUG(end.log, ("address", c->address), ("topic", kTopic));
  }
  if (end.answer) {
    Future<bool> sent = sendAnswer(c, version, *end.answer, {}, true);
    co_await sent;
  }
}

// Serves the connection's requests one after another until one of them ends it.
Future<void> serveRequests(Rc<Connection> c) {
  RpcHttpServer& server = *c->server;
  for (;;) {
    // The head, up to and including CR LF CR LF; its failures are answered as
    // HTTP/1.1. The read is awaited itself under its time limit: a turn sooner
    // than through the timed helper.
    horlo::ReadResult headRead;
    {
      Future<int64_t> reading = horlo::readUntil(c->transport, c->buffer.data(), static_cast<int64_t>(c->buffer.size()),
                                                 horlo::Separator(HeadersMark));
      const horlo::TimeLimit limit(reading, server.settings.headTimeout);
      const DisplaceableAwait place(*c, Await::Head, reading);
      const auto waited = co_await horlo::settle(reading);
      // A displaced connection whose head arrived meanwhile closes all the same.
      if (c->displaced) co_return;
      headRead = horlo::readResultOf(waited, limit);
    }
    if (!headRead.done()) {
      Future<void> ending = endAfterRead(c, &headReadEnds, headRead, HttpVersion::HttpVersion11);
      co_await ending;
      co_return;
    }
    httputils::HttpRequestHeader& head = c->head;
    httputils::parseRequest(toolbin::ByteView(c->buffer.data(), static_cast<size_t>(headRead.count)), head);
    if (!head.success()) {
      SLOG_DEBUG("Malformed header received", ("address", c->address), ("topic", kTopic));
      Future<bool> sent = sendAnswer(c, HttpVersion::HttpVersion11, HttpCode::Http400, {}, true);
      co_await sent;
      co_return;
    }
    const HttpVersion version = head.version;

    Future<ReqStatus> checking = validateRequest(c);
    const ReqStatus status = co_await checking;
    if (c->displaced) co_return;
    if (status == ReqStatus::ErrorFailure) {
      SLOG_DEBUG("Remote peer disconnected", ("address", c->address), ("topic", kTopic));
      co_return;
    }
    if (status == ReqStatus::Success) {
      SLOG_INFO("Received valid RPC request", ("address", c->address), ("topic", kTopic));
      c->connectionText.assign(head.value("Connection"));
      const auto length = static_cast<size_t>(c->bodyLength);  // 1..131072 after the checks

      c->body.resize(length);
      horlo::ReadResult bodyRead;
      {
        Future<horlo::ReadResult> reading = horlo::timedReadExactly(
            c->transport, c->body.data(), static_cast<int64_t>(length), server.settings.bodyTimeout);
        const DisplaceableAwait place(*c, Await::Transfer, reading);
        auto outcome = co_await horlo::settle(reading);
        if (c->displaced) co_return;
        bodyRead = std::move(outcome).value();
      }
      if (!bodyRead.done()) {
        Future<void> ending = endAfterRead(c, &bodyReadEnds, bodyRead, version);
        co_await ending;
        co_return;
      }

      // Whatever goes wrong while routing, recoverable or not, ends as an answer
      // here and never escapes this connection's task. The handler's future is
      // awaited here rather than through a routing procedure of its own: one
      // coroutine frame less per request.
      StartedRequest call = startRequest(&c->server->router, c->body);
      releaseLarge(c->body);
      c->answerText.clear();
      HttpCode code = HttpCode::Http200;
      if (call.answer.has_value()) {
        appendJsonText(c->answerText, *call.answer);
      } else {
        // A method that has to wait is cancelled if its client leaves meanwhile.
        if (!call.value.finished()) watchClient(c, call.value);
        auto handled = co_await horlo::settle(call.value);
        stopWatching(*c);
        if (c->clientGone) {
          SLOG_DEBUG("Remote peer disconnected", ("address", c->address), ("topic", kTopic));
          co_return;
        }
        if (handled.ok()) {
          const Json value = std::move(handled).value();
          appendFinishedAnswer(c->answerText, call, value);
        } else {
          SLOG_DEBUG("Internal error, while processing RPC call", ("address", c->address), ("topic", kTopic));
          code = HttpCode::Http503;
        }
      }
      if (code == HttpCode::Http200) c->answerText += "\r\n";
      Future<bool> sending = sendAnswer(c, version, code, std::move(c->answerText),
                                        !keepAliveAfter(version, c->connectionText));
      const bool sent = co_await sending;
      if (c->displaced) co_return;
      if (code == HttpCode::Http200) SLOG_INFO("RPC result has been sent", ("address", c->address), ("topic", kTopic));
      if (!sent) co_return;
    }

    // A rejection that leaves the connection open reads the next head; its
    // body, if any, is never read.
    if (c->closing) {
      SLOG_DEBUG("Disconnecting client", ("address", c->address), ("topic", kTopic));
      co_return;
    }
  }
}

}  // namespace

Future<bool> sendAnswer(Rc<HttpConnection> c, HttpVersion version, HttpCode code, std::string data, bool closes) {
  const AnswerWrite answering(*c->server, c->transport,
                              answerBytes(version, code, data, nowSeconds(*c->server), closes));
  // The body's buffer goes back to the connection for its next answer; a
  // large one is freed now, not held in this frame while the write waits.
  data.clear();
  if (c->answerText.capacity() < data.capacity() && data.capacity() <= kKeptBufferBytes) c->answerText.swap(data);
  std::string().swap(data);
  const DisplaceableAwait place(*c, Await::Transfer, answering.writing);
  const horlo::Outcome<int64_t> written = co_await horlo::settle(answering.writing);
  if (c->displaced) co_return false;
  const bool sent = answering.sent(written);
  if (sent && closes) c->closing = true;
  co_return sent;
}

Future<ReqStatus> validateRequest(Rc<HttpConnection> c) {
  const auto rejection = checkRequestHead(c->head, &c->bodyLength);
  if (!rejection) co_return ReqStatus::Success;
  if (rejection->host.empty()) {
    SLOG_DEBUG(rejection->logMessage, ("address", c->address), ("topic", kTopic));
  } else {
    SLOG_DEBUG(rejection->logMessage, ("address", c->address), ("host", rejection->host), ("topic", kTopic));
  }
  // The connection's Connection text is the last accepted request's: a
  // rejected request's own is not consulted.
  const bool closes = rejection->closes || !keepAliveAfter(c->head.version, c->connectionText);
  Future<bool> sending = sendAnswer(c, c->head.version, rejection->code, {}, closes);
  const bool sent = co_await sending;
  co_return sent ? ReqStatus::Error : ReqStatus::ErrorFailure;
}

HttpConnection::~HttpConnection() { unlink(link); }

RpcHttpServer::RpcHttpServer() : lists(std::make_unique<ConnectionLists>()) {}
RpcHttpServer::~RpcHttpServer() = default;

DisplaceableCounts displaceableCounts(const RpcHttpServer& server) {
  return {.waiting = count(server.lists->waiting),
          .transferring = count(server.lists->transferring),
          .lingering = count(server.lists->lingering)};
}

Future<void> processClient(Rc<StreamServer> listener, Rc<StreamTransport> transport) {
  const Rc<RpcHttpServer> server(horlo::getUserData<RpcHttpServer>(listener));
  if (server->activeConnections >= server->settings.maxConnections && !displaceOne(*server)) {
    SLOG_DEBUG("Connection limit reached, closing connection", ("limit", server->settings.maxConnections),
               ("topic", kTopic));
    Future<void> closing = closeQuietly(transport);
    co_await closing;
    co_return;
  }
  const ConnectionSlot slot(server.get());
  // The system doubles the size it is given to hold its bookkeeping.
  const size_t room = std::min<size_t>(server->settings.maxUnsentBytes / 2, INT_MAX);
  if (!horlo::setSockOpt(transport->fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(room))) {
    SLOG_DEBUG("Unable to limit the send buffer", ("address", peerText(transport)), ("topic", kTopic));
  }
  // Every answer goes out whole in one write, so Nagle's algorithm only holds
  // the answers to a pipelining client back until its delayed ACK arrives.
  if (!horlo::setSockOpt(transport->fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
    SLOG_DEBUG("Unable to send answers without delay", ("address", peerText(transport)), ("topic", kTopic));
  }

  auto c = horlo::makeRc<Connection>();
  c->server = server;
  c->transport = transport;
  c->address = peerText(transport);
  SLOG_INFO("Received connection", ("address", c->address), ("topic", kTopic));
  Future<void> serving = serveRequests(c);
  co_await serving;
  if (c->closing) {
    Future<void> lingering = linger(c);
    co_await lingering;
  }
  Future<void> closing = closeQuietly(transport);
  co_await closing;
  SLOG_INFO("Finished connection", ("address", c->address), ("topic", kTopic));
}

Rc<RpcHttpServer> newRpcHttpServer() { return horlo::makeRc<RpcHttpServer>(); }

Rc<RpcHttpServer> newRpcHttpServer(const std::vector<horlo::TransportAddress>& addresses) {
  Rc<RpcHttpServer> server = newRpcHttpServer();
  addStreamServers(server, addresses);
  return server;
}

void addStreamServers(const Rc<RpcHttpServer>& server, const std::vector<horlo::TransportAddress>& addresses) {
  for (const auto& a : addresses) addStreamServer(server, a);
}

void addStreamServer(const Rc<RpcHttpServer>& server, const horlo::TransportAddress& address) {
  std::string text, reason, reasonKind;
  try {
    text = horlo::toString(address);
    SLOG_INFO("Creating server on ", ("address", text), ("topic", kTopic));
    server->servers.push_back(horlo::createStreamServer(address, &processClient, server,
                                                        {.flags = {horlo::ServerFlag::ReuseAddr},
                                                         .backlog = httpServerBacklog,
                                                         .bufferSize = httpServerBufferSize}));
  } catch (const toolbin::CatchableError& e) {
    SLOG_ERROR("Failed to create server", ("address", text), ("message", std::string_view(e.what())),
               ("topic", kTopic));
    reason = toolbin::messageOf(e);
    reasonKind = e.typeName();
  }
  if (server->servers.empty()) throw RpcBindError("Unable to create server!", reason, reasonKind);
}

void start(const Rc<RpcHttpServer>& server) {
  for (const auto& s : server->servers) {
    SLOG_DEBUG("HTTP RPC server started", ("address", horlo::toString(s->local)), ("topic", kTopic));
    horlo::start(s);
  }
}

}  // namespace json_rpc
