// The base of the RPC servers: a shared object holding the router.
#pragma once

#include <string>

#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"
#include "json_rpc/router.hpp"

namespace json_rpc {

class RpcServer : public horlo::RcObject {
public:
  RpcRouter router = newRpcRouter();
};

// The answer text of a request text; fails with the handler's error when its future failed.
horlo::Future<std::string> route(horlo::Rc<RpcServer> server, std::string line);

}  // namespace json_rpc
