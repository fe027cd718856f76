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
// taken, a new connection displaces the one that has waited longest for a
// request head (idle between requests or still sending its head); when none
// waits for a head, it displaces the one that has spent longest in its current
// body read or answer write, once that is longer than `displaceAfter`. Without
// either, the new one is closed as it arrives. A request whose method is
// running is never displaced.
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
#include <string>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "httputils/httputils.hpp"
#include "json_rpc/server.hpp"
#include "json_rpc/servers/httpanswers.hpp"
#include "toolbin/errors.hpp"

namespace json_rpc {

// No listening server could be created; not a recoverable error.
using toolbin::Error;
TB_DECLARE_ERROR(RpcBindError, Error);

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
  // Seconds since the epoch for the Date header; the real clock when empty.
  int64_t (*wallClock)() = nullptr;
};

// A connection's place in one of its server's lists of displaceable
// connections; `owner` is the connection (the list's own head has none).
struct ConnectionLink {
  ConnectionLink* prev = nullptr;
  ConnectionLink* next = nullptr;
  void* owner = nullptr;
  bool linked() const { return next != nullptr; }
};

class RpcHttpServer : public RpcServer {
public:
  RpcHttpServer() {
    waiting.prev = waiting.next = &waiting;
    transferring.prev = transferring.next = &transferring;
  }
  RpcHttpServer(const RpcHttpServer&) = delete;
  RpcHttpServer& operator=(const RpcHttpServer&) = delete;

  std::vector<horlo::Rc<horlo::StreamServer>> servers;
  RpcHttpServerSettings settings;
  size_t activeConnections = 0;  // connections being served now
  // Connections waiting for a request head, the longest waiting first (the
  // list's own head and tail).
  ConnectionLink waiting;
  // Connections reading a body or writing an answer, the longest at it first.
  ConnectionLink transferring;
};

horlo::Rc<RpcHttpServer> newRpcHttpServer();
// Raises RpcBindError when no address could be bound.
horlo::Rc<RpcHttpServer> newRpcHttpServer(const std::vector<horlo::TransportAddress>& addresses);
void addStreamServers(const horlo::Rc<RpcHttpServer>& server, const std::vector<horlo::TransportAddress>& addresses);
void addStreamServer(const horlo::Rc<RpcHttpServer>& server, const horlo::TransportAddress& address);
void start(const horlo::Rc<RpcHttpServer>& server);

// The per-connection task given to the listening servers.
horlo::Future<void> processClient(horlo::Rc<horlo::StreamServer> server, horlo::Rc<horlo::StreamTransport> transport);
// Checks a parsed head and sends the rejection itself.
horlo::Future<ReqStatus> validateRequest(horlo::Rc<RpcHttpServer> server, horlo::Rc<horlo::StreamTransport> transport,
                                         httputils::HttpRequestHeader head, std::string address);
// Writes one answer with a single write; false when the write failed.
horlo::Future<bool> sendAnswer(horlo::Rc<RpcHttpServer> server, horlo::Rc<horlo::StreamTransport> transport,
                               httputils::HttpVersion version, httputils::HttpCode code, std::string data = {});

}  // namespace json_rpc
