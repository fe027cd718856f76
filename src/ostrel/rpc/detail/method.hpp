// What every shh_ method shares: the check of the positional parameter list,
// the decoding of each parameter, the body's call, the encoding of its value,
// and the turning of a recoverable error into the error result
// {"code": -32000, "message": <text>} that the router reports.
//
// A method is a plain body `R body(Ctx&, P...)`; `methodProc` makes the
// router's handler for it. Errors that are not recoverable (the key library's
// refusals, a malformed enode) pass through and fail the handler's future,
// which the HTTP server answers with 503.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"
#include "json_rpc/router.hpp"
#include "ostrel/rpc/hexstrings.hpp"
#include "ostrel/rpc/key_hexstrings.hpp"
#include "ostrel/rpc/rpc_types.hpp"
#include "toolbin/errors.hpp"

namespace ostrel {

// A text parameter that is a secret (a password): wiped when it dies, no log text.
struct SecretText {
  std::string value;

  SecretText() = default;
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = default;
  ~SecretText() { toolbin::burnMem(value.data(), value.size()); }
};
void formatLogValue(std::string&, const SecretText&) = delete;
void fromJson(const Json& n, const std::string& argName, SecretText& result);

namespace detail {

// The error's text for a log line: a rejected text is shown by its length.
std::string logText(const toolbin::CatchableError& e);

// Logs DEBUG "Error occurred within RPC " and gives the error result.
Json errorResult(std::string_view method, const toolbin::CatchableError& e);

// A future already finished with `value`, or failed with `error`.
horlo::Future<Json> finished(Json value);
horlo::Future<Json> failedWith(std::exception_ptr error);

// Overwrites every string in `params`, for requests that carried keys or passwords.
void wipeStrings(Json& params) noexcept;

// Checks the parameter list and decodes element i as Ts[i] under names[i],
// first to last; the first failure ends it.
template <class... Ts>
std::tuple<Ts...> unpackParams(const Json& params, const std::array<std::string_view, sizeof...(Ts)>& names) {
  json_rpc::checkParamCount(params, sizeof...(Ts));
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>{unpackArg<Ts>(params[I], std::string(names[I]))...};  // braces: left to right
  }(std::index_sequence_for<Ts...>{});
}

// Checks and decodes `params` for body(ctx, P...), runs it and encodes its
// value; a recoverable error becomes the error result.
template <class Ctx, class R, class... Ps>
Json runMethod(std::string_view method, const std::array<std::string_view, sizeof...(Ps)>& names,
               R (*body)(Ctx&, Ps...), Ctx& ctx, const Json& params) {
  try {
    std::tuple<std::decay_t<Ps>...> args = unpackParams<std::decay_t<Ps>...>(params, names);
    return std::apply([&](auto&... a) { return toJson(body(ctx, a...)); }, args);
  } catch (const toolbin::CatchableError& e) {
    return errorResult(method, e);
  }
}

// Runs `step` (the synchronous part of a method that awaits); a recoverable
// error it raises becomes the method's error result.
template <class Step>
std::optional<Json> recoverable(std::string_view method, Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const toolbin::CatchableError& e) {
    return errorResult(method, e);
  }
}

template <class F>
struct BodyTraits;
template <class Ctx, class R, class... Ps>
struct BodyTraits<R (*)(Ctx&, Ps...)> {
  using Context = Ctx;
  static constexpr size_t arity = sizeof...(Ps);
};

// Registers the handler of a method whose body runs to its end at once: its
// future is finished when it returns. `names` are the parameters' names,
// which decoding errors quote. The parameters of a method named in
// secretParamMethods are wiped once it has run.
template <auto body, class Traits = BodyTraits<decltype(body)>>
void addMethod(json_rpc::RpcRouter& router, std::string_view method,
               std::array<std::string_view, Traits::arity> names, horlo::Rc<typename Traits::Context> ctx) {
  const bool secret = hasSecretParams(method);
  json_rpc::register_(router, std::string(method), [method, names, ctx = std::move(ctx), secret](Json params) {
    std::exception_ptr error;
    Json value;
    try {
      value = runMethod(method, names, body, *ctx, params);
    } catch (...) {
      error = std::current_exception();  // not recoverable: the request fails (HTTP 503)
    }
    if (secret) wipeStrings(params);
    return error ? failedWith(std::move(error)) : finished(std::move(value));
  });
}

}  // namespace detail
}  // namespace ostrel
