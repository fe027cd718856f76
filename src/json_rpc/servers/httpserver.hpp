// JSON-RPC 2.0 over HTTP/1.x: one listening stream server per address, one
// task per connection serving requests strictly one after another.
//
// HTTP/1.1 (and 2.0) connections stay open unless the last accepted request
// said "Connection: close"; HTTP/1.0 and 0.9 close after each answer. A head
// is at most 8192 bytes and must arrive within the head time-out, a body at
// most 131072 bytes within the body time-out. A rejected request whose head
// announces a body (or frames it with Transfer-Encoding, or with Content-Length
// values that differ) is answered and closed: its body is never read, and
// never taken for the next request.
//
// At most `maxConnections` connections are served at once. When all are
// taken, a new connection displaces one that lingers after its last answer,
// else the one that has waited longest for a request head (idle between
// requests or still sending its head); when none waits for a head, it
// displaces the one that has spent longest in its current body read or
// answer write, once that is longer than `displaceAfter`. Without either, the
// new one is closed as it arrives. A request whose method is
// running is never displaced.
//
// Every answer after which the server closes says "Connection: close"; the
// server then shuts down its sending side and discards what the client still
// sends, within `lingerTime` and `lingerBytes`, before it closes.
//
// A connection is read no further while its answer is still being written: a
// client that pipelines requests and never reads fills the answers' room
// (`maxUnsentBytes`, held by the system's send buffer), is then read no more,
// and is closed when the room does not drain within the write time limit.
//
// A client whose side of the connection ends (the end of its stream or a
// reset) while its method runs has gone: the method is cancelled and the
// connection closed without an answer. A client that sent bytes of a next
// request before it half-closed is pipelining and is served as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "httputils/httputils.hpp"
#include "json_rpc/server.hpp"
#include "json_rpc/servers/httpanswers.hpp"
#include "toolbin/errors.hpp"

namespace json_rpc {

// No listening server could be created; not a recoverable error. `reason`
// is the system's message of the last address that failed (such as
// "(98) Address already in use") and `reasonKind` that error's type name.
class RpcBindError : public toolbin::Error {
public:
  RpcBindError(std::string message, std::string reason, std::string reasonKind)
      : Error(std::move(message)), reason(std::move(reason)), reasonKind(std::move(reasonKind)) {}
  const char* typeName() const noexcept override { return "RpcBindError"; }

  std::string reason;
  std::string reasonKind;
};

enum class ReqStatus : uint8_t { Success = 0, Error = 1, ErrorFailure = 2 };

inline constexpr int httpServerBacklog = 100;
inline constexpr int httpServerBufferSize = 4096;
// Idle clients each hold a descriptor and a task for up to the head time-out;
// the cap keeps them from exhausting descriptors or memory.
inline constexpr size_t maxHttpConnections = 256;

struct RpcHttpServerSettings {
  horlo::Duration headTimeout = horlo::seconds(120);
  horlo::Duration bodyTimeout = horlo::seconds(12);
  // An answer that cannot be written in this time counts as a failed write (closed).
  horlo::Duration writeTimeout = horlo::seconds(120);
  size_t maxConnections = maxHttpConnections;
  // Bytes of answers a connection may hold unsent: the room of its send
  // buffer, bookkeeping of the system included (the client's own receive
  // buffer takes some more). Without it the system lets a client that never
  // reads take some 4 MB of answers, each costing the server a request's work
  // while the other clients wait; 64 such clients held about 270 MB there.
  size_t maxUnsentBytes = size_t{128} << 10;
  // At the connection cap, a newcomer that finds no connection waiting for a
  // head takes the slot of the one longest in its current body read or answer
  // write once that has lasted this long, whether or not its bytes trickle:
  // stalled clients then cannot hold every slot, while a request whose body
  // and answer each take less is never cut off.
  horlo::Duration displaceAfter = horlo::seconds(2);
  // After an answer that closes, the server shuts down its sending side and
  // reads and discards what still arrives for at most this long and this
  // many bytes before it closes: closing with unread bytes makes the system
  // send a reset, which can take the answer from a client still sending. At
  // the connection cap a lingering connection is the first to go.
  horlo::Duration lingerTime = horlo::milliseconds(500);
  size_t lingerBytes = size_t{256} << 10;
  // Seconds since the epoch for the Date header; the real clock when empty.
  int64_t (*wallClock)() = nullptr;
};

// The server's lists of displaceable connections; its own state.
struct ConnectionLists;

class RpcHttpServer : public RpcServer {
public:
  RpcHttpServer();
  ~RpcHttpServer() override;
  RpcHttpServer(const RpcHttpServer&) = delete;
  RpcHttpServer& operator=(const RpcHttpServer&) = delete;

  std::vector<horlo::Rc<horlo::StreamServer>> servers;
  RpcHttpServerSettings settings;
  size_t activeConnections = 0;  // connections being served now
  std::unique_ptr<ConnectionLists> lists;
};

// How many connections each list holds now: those waiting for a request head,
// those in a body read or an answer write, those lingering after their last
// answer.
struct DisplaceableCounts {
  size_t waiting = 0;
  size_t transferring = 0;
  size_t lingering = 0;
};
DisplaceableCounts displaceableCounts(const RpcHttpServer& server);

horlo::Rc<RpcHttpServer> newRpcHttpServer();
// Raises RpcBindError when no address could be bound.
horlo::Rc<RpcHttpServer> newRpcHttpServer(const std::vector<horlo::TransportAddress>& addresses);
void addStreamServers(const horlo::Rc<RpcHttpServer>& server, const std::vector<horlo::TransportAddress>& addresses);
void addStreamServer(const horlo::Rc<RpcHttpServer>& server, const horlo::TransportAddress& address);
void start(const horlo::Rc<RpcHttpServer>& server);

// The per-connection task given to the listening servers.
horlo::Future<void> processClient(horlo::Rc<horlo::StreamServer> server, horlo::Rc<horlo::StreamTransport> transport);

// One connection being served; its state is the server's own.
class HttpConnection;
// Checks the head of the request being served on `connection` and sends the
// rejection itself, closing after it (see sendAnswer) when a body may follow
// or the connection would not be kept alive: Error when the rejection was
// written, ErrorFailure when it was not or a newcomer took the slot meanwhile.
horlo::Future<ReqStatus> validateRequest(horlo::Rc<HttpConnection> connection);
// Writes one answer with a single write under the write time limit; false
// when the write failed or a newcomer took the slot meanwhile. With `closes`
// the answer says "Connection: close", and once it is out the server ends the
// connection with a lingering close.
horlo::Future<bool> sendAnswer(horlo::Rc<HttpConnection> connection, httputils::HttpVersion version,
                               httputils::HttpCode code, std::string data = {}, bool closes = false);

}  // namespace json_rpc
