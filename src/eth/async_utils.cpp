/*
 * Attaches a callback to a future nobody awaits and, if it ends with an error, sorts that error by
 * its exception type. CatchableError is the dividing line between carrying on and exiting.
 */
#include "eth/async_utils.hpp"

#include <cstdlib>
#include <string>

#include "scrivel/scrivel.hpp"
#include "toolbin/errors.hpp"

namespace eth {

namespace {

// The callback's user data: a reference to the traced future.
struct TracedFuture : horlo::RcObject {
  horlo::FutureBase fut;
};

void reportAsyncError(void* env, void*) {
  auto* rec = static_cast<TracedFuture*>(env);
  // Cancelled futures carry their CancelledError as well.
  if (rec->fut.get()->error) catchOrQuit(rec->fut.get()->error);
}

}  // namespace

std::string errorMessage(const std::exception& e) {
  std::string m = e.what();
  // Cuts at the first traceback marker; a message without one is returned whole.
  const size_t at = m.find("\nAsync traceback:\n");
  if (at != std::string::npos) m.resize(at);
  return m;
}

void catchOrQuit(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the stored type is recovered. The pointer must not be null, which
    // reportAsyncError checks beforehand.
    std::rethrow_exception(error);
  } catch (const toolbin::CatchableError& e) {
    SLOG_TRACE("Async operation ended with a recoverable error", ("err", errorMessage(e)));
    return;
  } catch (const std::exception& e) {
    SLOG_FATAL("Fatal exception reached", ("err", errorMessage(e)));
  } catch (...) {
    SLOG_FATAL("Fatal exception reached", ("err", "unknown error"));
  }
  // Reached from the two fatal handlers only, as the recoverable one returns.
  std::exit(1);
}

void traceAsyncErrors(const horlo::FutureBase& fut) {
  auto* rec = new TracedFuture();
  // The callback receives rec as a raw pointer and runs after this function returns, so the
  // counted reference is handed over with it.
  horlo::Rc<horlo::RcObject> keep(rec);
  rec->fut = fut;
  fut.addCallback(horlo::CallbackProc{&reportAsyncError, rec}, fut.get(), keep);
}

}  // namespace eth
