// Log records and the text-line format: one coloured line per statement on
// standard output, with standard error as the fallback when stdout fails.
#pragma once

#include "scrivel/log_level.hpp"
#include "scrivel/value_text.hpp"

#include <cstdint>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace scrivel {

// The single destination of finished lines; carries no state.
struct StdOutOutput {};

struct BufferedOutput {
  StdOutOutput finalOutputs;
  std::string buffer;  // the line built so far
};

// One log line being built. Local to its statement: never shared or stored.
struct TextLineRecord {
  BufferedOutput output;
  LogLevel level = LogLevel::NONE;
};

// Resets a record to its empty value (empty buffer, level NONE).
void defaultValue(TextLineRecord& r);

// Stores the level and appends the line head: level tag, timestamp, the padded
// bold message (when non-empty) and the topics (when non-empty).
void initLogRecord(TextLineRecord& r, LogLevel lvl, std::string_view topics, std::string_view name);

// Appends ` key=value`, the value quoted or escaped as needed. `valueText` is
// the value's text before quoting.
void setPropertyText(TextLineRecord& r, std::string_view key, std::string_view valueText);

// Appends one property of any formattable type. A formatter that throws gives
// the placeholder text "<unprintable: WHAT>" so the statement still completes.
template <class T>
void setProperty(TextLineRecord& r, std::string_view key, const T& val);

// Appends the scoped properties of the calling thread (inner scopes first).
void logAllDynamicProperties(TextLineRecord& r);

// Appends the line feed and writes the line to stdout in one write and one
// flush; when either fails the line goes to stderr after a notice.
void flushRecord(TextLineRecord& r);

// The calling thread's kernel thread id (gettid), fetched once per thread.
int64_t getLogThreadId() noexcept;

// The wall clock as "yyyy-MM-dd HH:mm:ss+hh:mm" in the local zone.
std::string rfcTimestamp();
// Formats a given wall-clock second in the local zone (TZ rules apply).
std::string rfcTimestampAt(std::time_t seconds);

// Appends `text` to `out` with the line format's quoting rules: escaped in
// double quotes when it holds a line feed, carriage return, double quote,
// backslash or another control byte; in plain double quotes when it holds a
// space or "="; unchanged otherwise.
void appendQuoted(std::string& out, std::string_view text);
// Appends `text` in double quotes with the line format's escapes, whatever it holds.
void appendEscaped(std::string& out, std::string_view text);

namespace detail {

// Appends " ", the coloured key, "=" and the value colour; the value's raw
// text follows, then finishValue quotes it in place and appends the reset.
void beginValue(TextLineRecord& r, std::string_view key);
void finishValue(TextLineRecord& r, std::size_t valueStart);
void replaceFailedValue(TextLineRecord& r, std::size_t valueStart, const char* what);

// Appends the "file" property, "base.cpp:LINE".
void setFileProperty(TextLineRecord& r, std::string_view baseName, unsigned line);

// Test hooks: a fake wall clock (nullptr restores the real one) and a fixed
// thread id for the calling thread (0 restores the real one).
using WallClockFn = timespec (*)();
void setWallClockForTesting(WallClockFn fn) noexcept;
void setLogThreadIdForTesting(int64_t tid) noexcept;
timespec wallClockNow() noexcept;

}  // namespace detail

template <class T>
void setProperty(TextLineRecord& r, std::string_view key, const T& val) {
  detail::beginValue(r, key);
  const std::size_t start = r.output.buffer.size();
  try {
    appendValueText(r.output.buffer, val);
  } catch (const std::exception& e) {
    detail::replaceFailedValue(r, start, e.what());
  } catch (...) {
    detail::replaceFailedValue(r, start, "unknown error");
  }
  detail::finishValue(r, start);
}

}  // namespace scrivel
