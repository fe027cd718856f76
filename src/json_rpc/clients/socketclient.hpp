// JSON-RPC over a raw stream: each request is one line of compact JSON ended
// by CR LF. The client sends on a transport that someone else has connected;
// answers reach it through processMessage.
#pragma once

#include "horlo/transports/stream.hpp"
#include "json_rpc/client.hpp"

namespace json_rpc {

class RpcSocketClient : public RpcClient {
public:
  horlo::Rc<horlo::StreamTransport> transport;  // empty until connected
  horlo::TransportAddress address;
  horlo::Future<void> loop;  // the receive loop, when one runs

  horlo::Future<RpcResponse> call(std::string name, Json params) override;
  // Closes the transport and waits until it has closed; pending calls stay.
  horlo::Future<void> close() override;
};

}  // namespace json_rpc
