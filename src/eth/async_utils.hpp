// The one policy for asynchronous operations that nobody awaits: a
// recoverable failure is logged at TRACE and forgotten; any other failure
// logs FATAL and ends the process with exit status 1.
#pragma once

#include <exception>
#include <string>

#include "horlo/asyncfutures2.hpp"

namespace eth {

// An error's own message, without the async traceback that travelling
// through futures appends to it (the text of `err` properties).
std::string errorMessage(const std::exception& e);

// Returns for a recoverable error; otherwise does not return.
void catchOrQuit(const std::exception_ptr& error);

// Reports the future's failure through catchOrQuit on a later loop turn; the
// caller drops the future.
void traceAsyncErrors(const horlo::FutureBase& fut);

}  // namespace eth
