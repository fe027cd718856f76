// The transport-independent half of the JSON-RPC 2.0 client: request ids,
// the request object, the table of calls waiting for an answer and the
// handling of one received answer text.
//
// A transport client derives from RpcClient, overrides call (and close when
// it holds a connection) and feeds every answer it receives to
// processMessage, which settles the waiting call it names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "horlo/asyncfutures2.hpp"
#include "json_rpc/json.hpp"

namespace json_rpc {

// How one call ends. Answers processed here always carry `error` false: an
// error answer fails the call's future instead.
struct RpcResponse {
  bool error = false;
  std::optional<Json> result;
};

// A notification handler; the node is absent when the message has no "params".
using RpcMethodHandler = std::function<void(const std::optional<Json>& params)>;

class RpcClient : public horlo::RcObject {
public:
  std::unordered_map<int64_t, horlo::Future<RpcResponse>> awaiting;
  int64_t nextId = 1;
  std::unordered_map<std::string, RpcMethodHandler> methodHandlers;
  std::function<void()> onDisconnect;

  // The base call sends nothing and completes at once with no result.
  virtual horlo::Future<RpcResponse> call(std::string name, Json params);
  // The base close does nothing and completes at once.
  virtual horlo::Future<void> close();

protected:
  ~RpcClient() override = default;
};

// Prepares a freshly made client of any transport type.
void initRpcClient(RpcClient& client);

// The id for the next request: 1 on a fresh client, then one more each time.
// Raises OverflowError instead of wrapping.
int64_t getNextId(RpcClient& client);

// {"jsonrpc":"2.0","method":name,"params":params,"id":id}, in that order.
Json rpcCallNode(std::string_view name, const Json& params, int64_t id);

// What the stream transports send: the next id of the client and its request
// text ended by CR LF. Raises ValueError "Transport is not initialised
// (missing a call to connect?)" when `connected` is false; the id is used up.
struct LineRequest {
  int64_t id;
  std::string text;
};
LineRequest lineRequest(RpcClient& client, std::string_view name, const Json& params, bool connected);

// The names of the methods whose parameters are secrets (keys, passwords).
// This layer knows no methods: the API above it gives the list.
using SecretMethods = std::span<const std::string_view>;
bool hasSecretParams(std::string_view method, SecretMethods secretMethods);

// The request text as consoles and logs show it: the parameters of the
// methods in `secretMethods` are replaced by "...". The request sent on the
// wire is never changed.
std::string shownRequestText(std::string_view name, const Json& params, int64_t id, SecretMethods secretMethods);

// Handles one complete received text: settles the pending call it answers or
// calls a notification handler. Raises ValueError (or JsonParsingError) for a
// message it cannot use. With `expectedId` (a transport that knows which call
// the text answers), an answer naming another id raises and touches nothing.
void processMessage(RpcClient& client, std::string_view text, std::optional<int64_t> expectedId = std::nullopt);

// One call's entry in `awaiting`, from construction (which stores a new
// pending future under the id, replacing an older one) to destruction, which
// removes it unless an answer already has: a call that fails, is cancelled
// or ends leaves nothing behind.
class PendingCall {
public:
  PendingCall(RpcClient& client, int64_t id);
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  const horlo::Future<RpcResponse>& future() const { return future_; }

private:
  RpcClient& client_;
  int64_t id_;
  horlo::Future<RpcResponse> future_;
};

}  // namespace json_rpc
