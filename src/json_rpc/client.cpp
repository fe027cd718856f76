/*
 * Numbers requests, builds their JSON text and matches received answers to the calls that wait for
 * them. The awaiting table links the two sides: a PendingCall stores a future under a request id,
 * and processMessage looks that id up and settles the future. The entry has to be in the table
 * before the answer is processed, or the answer is refused as unknown. Messages without an id go
 * to the handlers in methodHandlers instead.
 */
#include "json_rpc/client.hpp"

#include <limits>
#include <utility>

#include "json_rpc/jsonmarshal.hpp"
#include "toolbin/errors.hpp"

namespace json_rpc {

using horlo::Future;
using toolbin::ValueError;

Future<RpcResponse> RpcClient::call(std::string, Json) {
  Future<RpcResponse> done = horlo::newFuture<RpcResponse>("RpcClient.call");
  done.complete(RpcResponse{});
  return done;
}

Future<void> RpcClient::close() {
  Future<void> done = horlo::newFuture<void>("RpcClient.close");
  done.complete();
  return done;
}

// Clearing the table drops its futures without settling them, so this belongs before the first
// call. onDisconnect is left as it is.
void initRpcClient(RpcClient& client) {
  client.awaiting.clear();
  client.awaiting.reserve(64);
  client.methodHandlers.clear();
  client.methodHandlers.reserve(64);
  client.nextId = 1;
}

int64_t getNextId(RpcClient& client) {
  // The largest int64_t is kept back as the stop mark. Once nextId reaches it every further
  // request raises, and the increment below cannot overflow.
  if (client.nextId == std::numeric_limits<int64_t>::max())
    throw toolbin::OverflowError("No request id left on this client");
  return client.nextId++;
}

Json rpcCallNode(std::string_view name, const Json& params, int64_t id) {
  Json node = Json::object();
  node["jsonrpc"] = "2.0";
  node["method"] = std::string(name);
  node["params"] = params;
  node["id"] = id;
  return node;
}

LineRequest lineRequest(RpcClient& client, std::string_view name, const Json& params, bool connected) {
  LineRequest r{getNextId(client), {}};
  r.text = toJsonText(rpcCallNode(name, params, r.id));
  r.text.append("\r\n");
  if (!connected) throw ValueError("Transport is not initialised (missing a call to connect?)");
  return r;
}

bool hasSecretParams(std::string_view method, SecretMethods secretMethods) {
  for (const std::string_view m : secretMethods)
    if (m == method) return true;
  return false;
}

std::string shownRequestText(std::string_view name, const Json& params, int64_t id, SecretMethods secretMethods) {
  if (!hasSecretParams(name, secretMethods)) return toJsonText(rpcCallNode(name, params, id));
  // Masks a copy, because the caller still needs the real parameters for the request it sends.
  Json shown = params;
  if (shown.is_array()) {
    // The number of elements stays visible: ["k1", 7] is shown as ["...", "..."].
    for (auto& p : shown) p = "...";
  } else if (!shown.is_null()) {
    // An object becomes a single "...", which hides its key names as well as its values.
    shown = "...";
  }
  return toJsonText(rpcCallNode(name, shown, id));
}

namespace {

std::string inQuotes(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

[[noreturn]] void raiseMissing(std::string_view field) {
  throw ValueError("Message is missing required field " + inQuotes(field));
}

[[noreturn]] void raiseKind(JsonKind expected, const Json& node) {
  throw ValueError("Expected " + std::string(name(expected)) + ", got " + std::string(name(kindOf(node))));
}

// Takes the call out of the table, then settles it.
void settle(RpcClient& client, int64_t id, const std::exception_ptr& error, const Json* result) {
  // The id must be in the table, since the iterator is used unchecked; processMessage looks it up
  // first. Without an error, result must point to a node.
  auto it = client.awaiting.find(id);
  Future<RpcResponse> fut = std::move(it->second);
  // The future was moved out above, because erasing destroys the entry. The table has already
  // forgotten the call when the future is settled.
  client.awaiting.erase(it);
  if (fut.finished()) return;  // given up by its caller (cancelled)
  if (error) {
    fut.fail(error);
  } else {
    // Stores a copy of the node, because the parsed message it belongs to ends with
    // processMessage.
    fut.complete(RpcResponse{false, *result});
  }
}

std::exception_ptr valueError(std::string text) { return std::make_exception_ptr(ValueError(std::move(text))); }

}  // namespace

void processMessage(RpcClient& client, std::string_view text, std::optional<int64_t> expectedId) {
  const Json node = parseJson(text);
  if (!node.is_object()) throw ValueError("Invalid jsonrpc message: " + toJsonText(node));

  // An "id" member decides that this is an answer, even if "method" is present too. This branch
  // returns or throws and does not reach the handlers.
  if (const auto idIt = node.find("id"); idIt != node.end()) {
    const Json& idNode = *idIt;
    if (idNode.is_null()) raiseMissing("id");
    if (kindOf(idNode) != JsonKind::JInt) raiseKind(JsonKind::JInt, idNode);
    const int64_t id = idNode.get<int64_t>();
    if (expectedId && id != *expectedId)
      throw ValueError("Unexpected message id " + inQuotes(std::to_string(id)) + ", expected " +
                       inQuotes(std::to_string(*expectedId)));
    // There is no future to fail here, so the error goes to whoever passed in the text. A second
    // answer to a settled call also ends here, as the first one removed the entry.
    if (client.awaiting.find(id) == client.awaiting.end())
      throw ValueError("Cannot find message id " + inQuotes(std::to_string(id)));

    const auto verIt = node.find("jsonrpc");
    // A missing or non-string version raises and leaves the call waiting in the table, while a
    // wrong version string below fails the call's future.
    if (verIt == node.end() || verIt->is_null()) raiseMissing("jsonrpc");
    if (!verIt->is_string()) raiseKind(JsonKind::JString, *verIt);
    const std::string& version = verIt->get_ref<const std::string&>();
    if (version != "2.0") {
      // As a JSON string: the node's text reaches consoles with its control bytes escaped.
      settle(client, id,
             valueError("Unsupported version of JSON, expected 2.0, received " + toJsonText(Json(version))), nullptr);
      return;
    }
    // An "error" that is null counts as no error, and the answer is then judged by its "result".
    if (const auto errIt = node.find("error"); errIt != node.end() && !errIt->is_null()) {
      settle(client, id, valueError(toJsonText(*errIt)), nullptr);
      return;
    }
    // Presence is what counts: "result": null completes the call with a JSON null.
    if (const auto resIt = node.find("result"); resIt != node.end()) {
      settle(client, id, nullptr, &*resIt);
    } else {
      // Neither a result nor an error: the call ends instead of waiting for ever.
      settle(client, id, valueError("Message is missing required field " + inQuotes("result")), nullptr);
    }
    return;
  }

  if (const auto methodIt = node.find("method"); methodIt != node.end()) {
    const std::string method = methodIt->is_string() ? methodIt->get<std::string>() : std::string();
    const auto handler = client.methodHandlers.find(method);
    // Notifications nobody handles are dropped without an error. The second test matters because
    // calling an empty std::function throws.
    if (handler == client.methodHandlers.end() || !handler->second) return;
    std::optional<Json> params;
    // A "params" member that is null arrives as a present null node, distinct from an absent one.
    if (const auto p = node.find("params"); p != node.end()) params = *p;
    handler->second(params);
    return;
  }

  throw ValueError("Invalid jsonrpc message: " + toJsonText(node));
}

// The table's copy and future_ stand for the same pending call, so settling one finishes the
// other. The client is held by reference and must outlive this object.
PendingCall::PendingCall(RpcClient& client, int64_t id)
    : client_(client), id_(id), future_(horlo::newFuture<RpcResponse>("RpcClient.call.pending")) {
  client_.awaiting.insert_or_assign(id_, future_);
}

PendingCall::~PendingCall() {
  const auto it = client_.awaiting.find(id_);
  // The comparison protects a newer PendingCall that has taken over the same id: the older one
  // then leaves the entry alone.
  if (it != client_.awaiting.end() && it->second == future_) client_.awaiting.erase(it);
}

}  // namespace json_rpc
