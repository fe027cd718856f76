// Answer texts through the client core, with one call waiting for id 1: a
// text either raises a recoverable error or settles that call, never both,
// and a settled call leaves the table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_rpc/client.hpp"
#include "module_init.hpp"

namespace {
class FuzzClient : public json_rpc::RpcClient {};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  horlo::Rc<FuzzClient> client(new FuzzClient());
  json_rpc::initRpcClient(*client);
  client->methodHandlers["note"] = [](const std::optional<json_rpc::Json>&) {};
  const horlo::Future<json_rpc::RpcResponse> pending = horlo::newFuture<json_rpc::RpcResponse>("fuzz.pending");
  client->awaiting[1] = pending;
  bool raised = false;
  try {
    json_rpc::processMessage(*client, std::string_view(reinterpret_cast<const char*>(data), size),
                             size % 2 ? std::optional<int64_t>(1) : std::nullopt);
  } catch (const toolbin::CatchableError&) {
    raised = true;
  }
  if (raised && pending.finished()) __builtin_trap();
  if (pending.finished() != (client->awaiting.count(1) == 0)) __builtin_trap();
  return 0;
}
