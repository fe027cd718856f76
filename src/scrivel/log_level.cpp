/*
 * Converts log levels to their names and back through one table indexed by the level's numeric
 * value.
 */
#include "scrivel/log_level.hpp"

#include <array>
#include <cctype>

namespace scrivel {

namespace {
// The order must follow LogLevel's values, since both functions use the position as the level:
// "WARN" at index 5 is WARN = 5.
constexpr std::array<std::string_view, 8> kNames = {"NONE", "TRACE",  "DEBUG", "INFO",
                                                    "NOTICE", "WARN", "ERROR", "FATAL"};
}

std::string_view name(LogLevel level) noexcept {
  const auto i = static_cast<uint8_t>(level);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

// On failure `out` keeps its old value.
bool parseLogLevel(std::string_view text, LogLevel& out) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto n = kNames[i];
    if (n.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < n.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(text[k])) == n[k];
    if (same) {
      out = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

}  // namespace scrivel
