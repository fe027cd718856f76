// The one policy for asynchronous operations that nobody awaits: a
// recoverable failure is logged at TRACE and forgotten; any other failure
// logs FATAL and ends the process with exit status 1.
#pragma once

#include <exception>

#include "horlo/asyncfutures2.hpp"

namespace eth {

// Returns for a recoverable error; otherwise does not return.
void catchOrQuit(const std::exception_ptr& error);

// Reports the future's failure through catchOrQuit on a later loop turn; the
// caller drops the future.
void traceAsyncErrors(const horlo::FutureBase& fut);

}  // namespace eth
