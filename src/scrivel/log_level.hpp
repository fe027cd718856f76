// Severity of a log statement. The filter and the colour table index it by value.
#pragma once

#include <cstdint>
#include <string_view>

namespace scrivel {

enum class LogLevel : uint8_t {
  NONE = 0,  // no level set; the reset value of a record, never a statement's level
  TRACE = 1,
  DEBUG = 2,
  INFO = 3,
  NOTICE = 4,
  WARN = 5,
  ERROR = 6,
  FATAL = 7,
};

// The enumerator's name ("TRACE"); "NONE" for values outside the named set.
std::string_view name(LogLevel level) noexcept;

// Reads a level name as the command line writes it (case-insensitive, e.g.
// "info", "TRACE"); false when the text names no level.
bool parseLogLevel(std::string_view text, LogLevel& out) noexcept;

}  // namespace scrivel
