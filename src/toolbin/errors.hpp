// The error roots of the whole system.
//
// Error is the one root. CatchableError is what "handle recoverable errors"
// catches; Defect marks programming errors and passes through such handlers.
// Assertions throw (never abort) so a failed assertion can travel through
// futures and reach the error policy of the caller.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace toolbin {

class Error : public std::exception {
public:
  explicit Error(std::string message = {}) : msg(std::move(message)) {}
  const char* what() const noexcept override { return msg.c_str(); }
  // The type's own name, for logs and exit reports.
  virtual const char* typeName() const noexcept { return "Error"; }

  // Mutable so a traceback can be appended to an error already in flight.
  mutable std::string msg;
};

// An error's own message: awaiting appends the asynchronous traceback after
// a line break, which logs and exit reports leave out.
std::string messageOf(const std::exception& e);

// Declares `Name : Base` with the base's constructors and its own typeName().
#define TB_DECLARE_ERROR(Name, Base)                                      \
  class Name : public Base {                                              \
    using BaseType = Base; /* lets Base be a qualified name */            \
                                                                          \
  public:                                                                 \
    using BaseType::BaseType;                                             \
    const char* typeName() const noexcept override { return #Name; }      \
  }

TB_DECLARE_ERROR(CatchableError, Error);
TB_DECLARE_ERROR(Defect, Error);

TB_DECLARE_ERROR(ValueError, CatchableError);
TB_DECLARE_ERROR(KeyError, CatchableError);
TB_DECLARE_ERROR(OverflowError, CatchableError);

TB_DECLARE_ERROR(AssertionDefect, Defect);
TB_DECLARE_ERROR(IndexDefect, Defect);

// Throws AssertionDefect with "file(line) `condition` message".
[[noreturn]] void raiseAssert(const char* file, int line, const char* condition,
                              std::string_view message = {});

}  // namespace toolbin

// Always on, in every build: these checks guard memory and protocol state.
#define TB_ASSERT(cond, ...)                                                        \
  do {                                                                              \
    if (!(cond)) [[unlikely]]                                                       \
      ::toolbin::raiseAssert(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
