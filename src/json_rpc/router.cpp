#include "json_rpc/router.hpp"

#include "scrivel/scrivel.hpp"

namespace json_rpc {

const JsonErrorMessage jsonErrorMessages[6] = {
    {-32700, "Invalid JSON"},        {-32600, "JSON 2.0 required"},       {-32600, "No method requested"},
    {-32600, "No id specified"},     {-32602, "No parameters specified"}, {-32602, "Invalid request object"},
};

std::optional<RpcJsonCheckError> checkJsonState(std::string_view line, Json& node) {
  try {
    node = parseJson(line);
  } catch (const JsonParsingError& e) {
    // Requests carry keys and passwords: log the length, never the text.
    SLOG_DEBUG("Cannot process json", ("length", line.size()), ("msg", std::string_view(e.what())));
    return RpcJsonCheckError{RpcJsonError::rjeInvalidJson, e.what()};
  }
  if (!node.is_object()) return RpcJsonCheckError{RpcJsonError::rjeNoJObject, {}};
  if (!node.contains("id")) return RpcJsonCheckError{RpcJsonError::rjeNoId, {}};
  // (compared as a string: a value built for the comparison cost an allocation per request)
  if (const auto it = node.find("jsonrpc");
      it != node.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>() == "2.0"))
    return RpcJsonCheckError{RpcJsonError::rjeVersionError, {}};
  if (const auto it = node.find("method"); it == node.end() || !it->is_string())
    return RpcJsonCheckError{RpcJsonError::rjeNoMethod, {}};
  if (!node.contains("params")) return RpcJsonCheckError{RpcJsonError::rjeNoParams, {}};
  return std::nullopt;
}

namespace {

// Handlers' error texts may quote what a caller sent (a key, a payload): the
// log shows the length of a text "data" instead of the text.
Json withDataLength(const Json& error) {
  Json logged = error;
  if (const auto it = logged.find("data"); it != logged.end() && it->is_string())
    *it = "(" + std::to_string(it->get_ref<const std::string&>().size()) + " characters)";
  return logged;
}

}  // namespace

Json wrapError(int64_t code, std::string message, Json id, Json data) {
  Json e = Json::object();
  e["code"] = code;
  e["id"] = std::move(id);
  e["message"] = std::move(message);
  e["data"] = std::move(data);
  SLOG_DEBUG("Error generated", ("error", withDataLength(e)), ("id", e["id"]));
  return e;
}

Json wrapReply(Json id, Json value, Json error) {
  Json r = Json::object();
  r.get_ref<Json::object_t&>().reserve(4);
  r["jsonrpc"] = "2.0";
  r["id"] = std::move(id);
  r["result"] = std::move(value);
  r["error"] = std::move(error);
  return r;
}

Json malformedRequestAnswer(const RpcJsonCheckError& error, const Json& node) {
  const auto& row = jsonErrorMessages[static_cast<size_t>(error.kind)];
  const bool echoId = error.kind == RpcJsonError::rjeVersionError || error.kind == RpcJsonError::rjeNoMethod ||
                      error.kind == RpcJsonError::rjeNoParams;
  const auto it = node.is_object() ? node.find("id") : node.end();
  Json id = echoId && it != node.end() ? *it : Json(nullptr);
  return wrapError(row.code, std::string(row.message) + " " + error.detail, std::move(id), Json(nullptr));
}

Json methodNotFoundAnswer(const std::string& method, const Json& id) {
  return wrapReply(id, Json(nullptr),
                   wrapError(-32601, "Method not found", id, Json(method + " is not a registered RPC method.")));
}

namespace {

// An object with an integer "code" and a string "message": a handler's failure report.
bool isFailureReport(const Json& value) {
  if (!value.is_object()) return false;
  const auto code = value.find("code");
  const auto message = value.find("message");
  return code != value.end() && code->is_number_integer() && message != value.end() && message->is_string();
}

}  // namespace

Json handlerValueAnswer(const std::string& method, const Json& id, Json value) {
  if (isFailureReport(value)) {
    const auto code = value.find("code");
    const int64_t c = code->is_number_unsigned() ? static_cast<int64_t>(code->get<uint64_t>()) : code->get<int64_t>();
    return wrapReply(id, Json(nullptr), wrapError(c, method + " raised an exception", id, *value.find("message")));
  }
  return wrapReply(id, std::move(value), Json(nullptr));  // a large result is moved, never copied
}

void appendFinishedAnswer(std::string& out, const StartedRequest& request, const Json& value) {
  if (isFailureReport(value)) {
    appendJsonText(out, finishRequest(request, value));
    return;
  }
  // The text wrapReply's four members give, written without building the reply.
  out += R"({"jsonrpc":"2.0","id":)";
  appendJsonText(out, request.id);
  out += R"(,"result":)";
  appendJsonText(out, value);
  out += R"(,"error":null})";
}

std::string answerText(const Json& answer) {
  std::string out;
  appendJsonText(out, answer);
  out += "\r\n";
  return out;
}

RpcRouter newRpcRouter() { return RpcRouter{}; }

void register_(RpcRouter& router, std::string name, RpcMethodProc handler) {
  router.procs.insert_or_assign(std::move(name), std::move(handler));
}

horlo::Future<Json> route(const RpcRouter* router, Json node) {
  const std::string method = node["method"].get<std::string>();
  const Json id = node["id"];
  const auto it = router->procs.find(method);
  if (it == router->procs.end()) co_return methodNotFoundAnswer(method, id);
  // Called in place: a copy of a handler with state (the API's methods) cost
  // an allocation per request. The table is only read once the server runs,
  // and a handler's future never refers to the handler object itself.
  horlo::Future<Json> pending = it->second(std::move(node["params"]));
  Json value = co_await pending;
  co_return handlerValueAnswer(method, id, std::move(value));
}

StartedRequest startRequest(const RpcRouter* router, std::string_view line) {
  StartedRequest r;
  try {
    Json node;
    if (const auto error = checkJsonState(line, node)) {
      r.answer = malformedRequestAnswer(*error, node);
      return r;
    }
    const std::string& method = node.find("method")->get_ref<const std::string&>();  // a string after the checks
    const auto it = router->procs.find(method);
    if (it == router->procs.end()) {
      r.answer = methodNotFoundAnswer(method, node["id"]);
      return r;
    }
    r.method = &it->first;
    r.id = std::move(node["id"]);
    // Called in place, as route() does.
    r.value = it->second(std::move(node["params"]));
    // Dropped one by one, the members left (plain texts in a usual request)
    // spare the library's destructor the stack it allocates for a non-empty object.
    node.get_ref<Json::object_t&>().clear();
  } catch (...) {
    // Whatever a handler raises fails the request the way a failed future does.
    r.answer.reset();
    r.value = horlo::newFuture<Json>("json_rpc.startRequest");
    r.value.fail(std::current_exception());
  }
  return r;
}

Json finishRequest(const StartedRequest& request, Json value) {
  return handlerValueAnswer(*request.method, request.id, std::move(value));
}

horlo::Future<Json> routeRequest(const RpcRouter* router, std::string_view line) {
  Json node;
  if (const auto error = checkJsonState(line, node)) {
    horlo::Future<Json> answered = horlo::newFuture<Json>("json_rpc.routeRequest");
    answered.complete(malformedRequestAnswer(*error, node));
    return answered;
  }
  return route(router, std::move(node));
}

horlo::Future<std::string> route(const RpcRouter* router, std::string line) {
  horlo::Future<Json> pending = routeRequest(router, line);
  Json answer = co_await pending;
  co_return answerText(answer);
}

}  // namespace json_rpc
