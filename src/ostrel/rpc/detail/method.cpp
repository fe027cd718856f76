/*
 * Turns a recoverable error into the JSON error result and a debug log line, wraps values and
 * exceptions in futures that are already settled, and overwrites the strings held in a parameter
 * tree.
 */
#include "ostrel/rpc/detail/method.hpp"

#include "scrivel/scrivel.hpp"

namespace ostrel {

void fromJson(const Json& n, const std::string& argName, SecretText& result) {
  json_rpc::expect(json_rpc::kindOf(n), json_rpc::JsonKind::JString, argName);
  result.value = n.get_ref<const std::string&>();
}

namespace detail {

std::string logText(const toolbin::CatchableError& e) {
  if (const auto* hex = dynamic_cast<const HexTextError*>(&e)) return hex->logText;
  return e.what();
}

Json errorResult(std::string_view method, const toolbin::CatchableError& e) {
  SLOG_DEBUG("Error occurred within RPC ", ("errorMessage", logText(e)), (method, method));
  Json result = Json::object();
  result["code"] = -32000;
  // The caller gets the full message, quoted text included; only the log line above goes through
  // logText.
  result["message"] = e.what();
  return result;
}

horlo::Future<Json> finished(Json value) {
  horlo::Future<Json> f = horlo::newFuture<Json>("rpc method");
  f.complete(std::move(value));
  return f;
}

horlo::Future<Json> failedWith(std::exception_ptr error) {
  horlo::Future<Json> f = horlo::newFuture<Json>("rpc method");
  f.fail(std::move(error));
  return f;
}

void wipeStrings(Json& params) noexcept {
  if (params.is_string()) {
    auto& s = params.get_ref<std::string&>();
    toolbin::burnMem(s.data(), s.size());
  } else if (params.is_structured()) {
    // Taken by reference so that the strings in the tree itself are overwritten; for an object
    // this visits the values, not the keys.
    for (auto& element : params) wipeStrings(element);
  }
}

}  // namespace detail
}  // namespace ostrel
