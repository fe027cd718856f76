/*
 * Sends a request as bytes on a stream transport and suspends the caller until the entry for its
 * id is answered. A short write ends the call with TransportError before that wait begins.
 */
#include "json_rpc/clients/socketclient.hpp"

#include <utility>

#include "toolbin/errors.hpp"

namespace json_rpc {

using horlo::Future;
using horlo::Rc;

namespace {

Future<RpcResponse> socketCall(Rc<RpcSocketClient> c, std::string name, Json params) {
  LineRequest request = lineRequest(*c, name, params, bool(c->transport));
  // Made before the first suspension, so an answer that comes in while the write is still pending
  // finds its entry.
  const PendingCall entry(*c, request.id);
  // Taken now because the next line moves the text away.
  const auto expected = static_cast<int64_t>(request.text.size());
  Future<int64_t> writing = horlo::write(c->transport, std::move(request.text));
  const int64_t written = co_await writing;
  // 0 means the peer reset the connection: the request never left whole.
  if (written != expected)
    throw horlo::TransportError("Request written only in part (" + std::to_string(written) + " of " +
                                std::to_string(expected) + " bytes)");
  RpcResponse response = co_await entry.future();
  co_return response;
}

Future<void> socketClose(Rc<RpcSocketClient> c) {
  if (!c->transport) co_return;
  Future<void> closing = horlo::closeWait(c->transport);
  co_await closing;
}

}  // namespace

Future<RpcResponse> RpcSocketClient::call(std::string name, Json params) {
  return socketCall(Rc<RpcSocketClient>(this), std::move(name), std::move(params));
}

Future<void> RpcSocketClient::close() { return socketClose(Rc<RpcSocketClient>(this)); }

}  // namespace json_rpc
