// JSON-RPC over a WebSocket connection: each request is one text frame. The
// client sends on a connection that someone else has opened; answers reach it
// through processMessage.
#pragma once

#include <string>

#include "json_rpc/client.hpp"
#include "json_rpc/clients/wsframing.hpp"

namespace json_rpc {

class RpcWebSocketClient : public RpcClient {
public:
  horlo::Rc<WebSocket> transport;  // empty until connected
  std::string uri;
  horlo::Future<void> loop;  // the receive loop, when one runs

  horlo::Future<RpcResponse> call(std::string name, Json params) override;
  // Cancels the receive loop while it runs; the connection stays as it is.
  horlo::Future<void> close() override;
};

}  // namespace json_rpc
