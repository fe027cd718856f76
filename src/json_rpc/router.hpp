// The JSON-RPC 2.0 router: the table of method handlers, the request checks,
// and the exact shapes of every answer.
//
// One answer per request: batches are answered as an invalid request object,
// and requests without "id" (notifications) get an error and are not executed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "horlo/asyncfutures2.hpp"
#include "json_rpc/json.hpp"

namespace json_rpc {

enum class RpcJsonError : uint8_t {
  rjeInvalidJson = 0,
  rjeVersionError = 1,
  rjeNoMethod = 2,
  rjeNoId = 3,
  rjeNoParams = 4,
  rjeNoJObject = 5,
};

struct JsonErrorMessage {
  int64_t code;
  std::string_view message;
};
// Indexed by RpcJsonError.
extern const JsonErrorMessage jsonErrorMessages[6];

// A malformed request: the kind and, for rjeInvalidJson, the parser's message.
struct RpcJsonCheckError {
  RpcJsonError kind;
  std::string detail;
};

// Parses `line` into `node` and checks the request's shape; nothing when it is well formed.
std::optional<RpcJsonCheckError> checkJsonState(std::string_view line, Json& node);

// {"code", "id", "message", "data"}, in this order.
Json wrapError(int64_t code, std::string message, Json id, Json data);
// {"jsonrpc": "2.0", "id", "result", "error"}, all four always present.
Json wrapReply(Json id, Json value, Json error);

// The bare error object that answers a malformed request (`node` is what the check parsed).
Json malformedRequestAnswer(const RpcJsonCheckError& error, const Json& node);
// The -32601 reply for a name without a handler.
Json methodNotFoundAnswer(const std::string& method, const Json& id);
// The reply for a handler's value: an object with an integer "code" and a
// string "message" is a failure report, every other value a result.
Json handlerValueAnswer(const std::string& method, const Json& id, Json value);

// The compact text of an answer followed by CR LF.
std::string answerText(const Json& answer);

// A method handler: takes the request's "params" value, whatever its kind,
// and yields a value; an object with an integer "code" and a string "message"
// reports a failure. A failed future fails the whole request (HTTP 503).
using RpcMethodProc = std::function<horlo::Future<Json>(Json params)>;

// Method name -> handler; names are exact, case-sensitive byte strings.
// Filled before the server accepts connections, only read afterwards: a
// handler is called in place, so no handler may change the table.
struct RpcRouter {
  std::unordered_map<std::string, RpcMethodProc> procs;
};

RpcRouter newRpcRouter();
// Registering a name again replaces the earlier handler. (`register` is a C++
// keyword: the trailing underscore keeps the system's own name.)
void register_(RpcRouter& router, std::string name, RpcMethodProc handler);

// Dispatches a request that passed checkJsonState to its handler. The router
// must outlive the returned future.
horlo::Future<Json> route(const RpcRouter* router, Json node);
// A request text taken as far as it goes without waiting. Either `answer`
// holds the whole answer (a malformed request, a name without a handler), or
// `value` is the handler's future; a handler that raised instead of returning
// one leaves a failed future. Never throws.
struct StartedRequest {
  std::optional<Json> answer;
  horlo::Future<Json> value;
  const std::string* method = nullptr;  // the router's own name, while `value` is pending
  Json id;
};
// Parses `line` before it returns, so `line` need not outlive the call. The
// router must outlive the request.
StartedRequest startRequest(const RpcRouter* router, std::string_view line);
// The reply for the value the started request's handler gave.
Json finishRequest(const StartedRequest& request, Json value);
// Appends the compact text of finishRequest(request, value); a result is
// written as it stands, without a reply value built around it.
void appendFinishedAnswer(std::string& out, const StartedRequest& request, const Json& value);

// The answer value of a request text, which is parsed before this returns
// (so `line` need not outlive the call); fails only when the handler's future failed.
horlo::Future<Json> routeRequest(const RpcRouter* router, std::string_view line);
// The answer text (ending in CR LF) of a request text; fails only when the
// handler's future failed.
horlo::Future<std::string> route(const RpcRouter* router, std::string line);

}  // namespace json_rpc
