// A blocking JSON-RPC client over one keep-alive HTTP connection on
// loopback, for tests that drive a node's methods from the outside.
#pragma once

#include <string>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "json_rpc/json.hpp"

namespace ostrel::testing {

using json_rpc::Json;

struct RpcAnswer {
  int status = 0;     // the HTTP status
  std::string body;   // the body text as sent
  Json json;          // the parsed body (null when empty)

  // The "result" member; fails the test when the answer is an error.
  const Json& result() const;
  // The "error" object's "data" text ("" when there is none).
  std::string errorData() const;
};

class RpcClient {
public:
  explicit RpcClient(horlo::TransportAddress address);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // One request with this body text; waits for the whole answer.
  RpcAnswer send(const std::string& body);
  // {"jsonrpc":"2.0","id":id,"method":method,"params":params}.
  RpcAnswer call(const std::string& method, const Json& params, const Json& id = 1);

private:
  horlo::Rc<horlo::StreamTransport> transport_;
};

// Runs the loop until `future` is finished, for at most `seconds`; fails the
// test (and returns false) when it is still pending then.
bool waitBounded(const horlo::FutureBase& future, int seconds = 5);

}  // namespace ostrel::testing
