// Pure computation off the event-loop thread. runOffLoop hands a function,
// which carries its own copy of the data it needs, to a worker thread of its
// own; the result (or the exception it raised) comes back as a future
// completed on the loop thread, so the loop keeps turning meanwhile.
//
// The worker touches nothing but the function and its result: no loop state,
// no futures, no reference-counted objects (their counts are not atomic). It
// runs at the lowest scheduling priority (SCHED_IDLE, or nice 19 where that is
// refused), so the loop and the rest of the machine stay responsive, and it is
// detached: a worker still running when the process ends simply ends with it.
// Each call starts one thread; callers bound how many they run at once.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "horlo/asyncfutures2.hpp"

namespace horlo {

namespace detail {

// One job: run() on the worker, then settle() on the loop thread. The job
// (and so the function with everything it holds) is destroyed on the loop
// thread once the worker is done with it, whether or not the future was
// cancelled meanwhile.
class OffLoopJob {
public:
  virtual ~OffLoopJob() = default;
  virtual void run() noexcept = 0;
  virtual void settle() = 0;

  std::stop_source stop;     // requested when the future is cancelled
  std::exception_ptr error;  // what run() raised, or why no worker started
  std::atomic<bool> ran{false};
  int fd = -1;  // the eventfd the worker signals when it is done
};

// Starts `job` on a new worker thread and owns it from here on; `fut` is
// cancelled into a stop request. Without a descriptor or a thread to be had
// the job is settled at once with an OSError.
void startOffLoop(OffLoopJob* job, const FutureBase& fut);

template <class T, class F>
class OffLoopJobT final : public OffLoopJob {
public:
  OffLoopJobT(F fn, Future<T> fut) : fn_(std::move(fn)), fut_(std::move(fut)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        call();
        value_ = true;
      } else {
        value_.emplace(call());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  void settle() override {
    fut_.setCancelCallback({});  // the job goes after this
    if (error) {
      fut_.fail(error);
    } else if constexpr (std::is_void_v<T>) {
      fut_.complete();
    } else {
      fut_.complete(std::move(*value_));
    }
  }

private:
  decltype(auto) call() {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      return fn_(stop.get_token());
    else
      return fn_();
  }

  F fn_;
  Future<T> fut_;  // loop thread only
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value_;
};

template <class F>
using OffLoopResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                  std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

}  // namespace detail

// Runs `fn()` (or `fn(stopToken)`, whose stop is requested when the future is
// cancelled) on a worker thread; the future completes with its value or fails
// with its exception on a later loop turn. A cancelled future drops the
// result; the worker still runs until `fn` returns.
template <class F>
Future<detail::OffLoopResult<F>> runOffLoop(F fn, const char* name = "runOffLoop") {
  using T = detail::OffLoopResult<F>;
  Future<T> fut = newFuture<T>(name);
  detail::startOffLoop(new detail::OffLoopJobT<T, F>(std::move(fn), fut), fut);
  return fut;
}

}  // namespace horlo
