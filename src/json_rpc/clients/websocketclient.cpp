/*
 * Sends each request as a text frame on a WebSocket and suspends the caller until the entry made
 * for its id is answered.
 */
#include "json_rpc/clients/websocketclient.hpp"

#include <utility>

#include "toolbin/errors.hpp"

namespace json_rpc {

using horlo::Future;
using horlo::Rc;

namespace {

Future<RpcResponse> webSocketCall(Rc<RpcWebSocketClient> c, std::string name, Json params) {
  LineRequest request = lineRequest(*c, name, params, bool(c->transport));
  const PendingCall entry(*c, request.id);
  Future<void> sending = send(c->transport, std::move(request.text), Opcode::Text);
  co_await sending;
  RpcResponse response = co_await entry.future();
  co_return response;
}

}  // namespace

Future<RpcResponse> RpcWebSocketClient::call(std::string name, Json params) {
  // The counted reference keeps the client alive while the coroutine is suspended.
  return webSocketCall(Rc<RpcWebSocketClient>(this), std::move(name), std::move(params));
}

Future<void> RpcWebSocketClient::close() {
  if (transport && loop && !loop.finished()) loop.cancel();
  // Already complete when returned, so awaiting it does not wait for the cancelled loop to end.
  Future<void> done = horlo::newFuture<void>("RpcWebSocketClient.close");
  done.complete();
  return done;
}

}  // namespace json_rpc
