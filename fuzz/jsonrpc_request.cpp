// Request bodies through the router, with a small table of methods.
#include <cstddef>
#include <cstdint>
#include <string>

#include "horlo/asyncfutures2.hpp"
#include "json_rpc/jsonmarshal.hpp"
#include "json_rpc/router.hpp"
#include "scrivel/scrivel.hpp"
#include "module_init.hpp"

namespace {

using json_rpc::Json;

horlo::Future<Json> echo(Json params) { co_return params; }

horlo::Future<Json> sum(Json params) {
  try {
    // Parameters that do not unpack as two uint64_t values raise a CatchableError, which the
    // handler below turns into an ordinary result object, so such a call does not fail its future.
    const auto [a, b] = json_rpc::unpackParams<uint64_t, uint64_t>(params, "a", "b");
    // The unsigned sum wraps: 18446744073709551615 and 1 give 0.
    co_return json_rpc::toJson(a + b);
  } catch (const toolbin::CatchableError& e) {
    Json error = Json::object();
    error["code"] = -32000;
    error["message"] = e.what();
    co_return error;
  }
}

// The co_return is never reached, but it makes this a coroutine, so the throw goes to the
// coroutine's promise instead of straight out of the call.
horlo::Future<Json> fail(Json) {
  throw toolbin::Error("not recoverable");
  co_return Json();
}

json_rpc::RpcRouter makeRouter() {
  json_rpc::RpcRouter r = json_rpc::newRpcRouter();
  json_rpc::register_(r, "echo", &echo);
  json_rpc::register_(r, "sum", &sum);
  json_rpc::register_(r, "fail", &fail);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, on the first input, and shared by all later ones; route takes its address, so it
  // must outlive each call.
  static const json_rpc::RpcRouter router = makeRouter();
  static const bool quiet = (scrivel::setLogLevel(scrivel::LogLevel::FATAL), true);  // the router logs at DEBUG
  (void)quiet;
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto answer = json_rpc::route(&router, line);
  try {
    const std::string text = horlo::waitFor(answer);
    // Every answer is one line of JSON ending in CR LF.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) __builtin_trap();
    // The first line feed must be the last byte: in a 4-byte "{}\r\n" it is found at 3.
    if (text.find('\n') != text.size() - 1) __builtin_trap();
    (void)json_rpc::parseJson(std::string_view(text).substr(0, text.size() - 2));
  } catch (const toolbin::Error& e) {
    // Only the error thrown by the "fail" method may come out of the wait, so this text must stay
    // the same as the one thrown there.
    if (std::string_view(e.what()).find("not recoverable") == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
