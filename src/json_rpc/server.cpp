/*
 * Answers a request text through the server's own router.
 */
#include "json_rpc/server.hpp"

namespace json_rpc {

horlo::Future<std::string> route(horlo::Rc<RpcServer> server, std::string line) {
  // The frame's own `server` reference keeps the router alive while this future is pending.
  horlo::Future<std::string> pending = route(&server->router, std::move(line));
  std::string answer = co_await pending;
  co_return answer;
}

}  // namespace json_rpc
