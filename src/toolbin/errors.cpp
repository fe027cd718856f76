/*
 * Builds the texts of errors: the one-line message for logs, and the assertion text thrown as a
 * Defect.
 */
#include "toolbin/errors.hpp"

namespace toolbin {

// Works on a copy, so the traceback stays in the exception itself.
std::string messageOf(const std::exception& e) {
  std::string m = e.what();
  if (const size_t p = m.find('\n'); p != std::string::npos) m.resize(p);
  return m;
}

void raiseAssert(const char* file, int line, const char* condition, std::string_view message) {
  std::string text = file;
  text += '(';
  text += std::to_string(line);
  text += ") `";
  text += condition;
  text += '`';
  if (!message.empty()) {
    text += ' ';
    text += message;
  }
  throw AssertionDefect(std::move(text));
}

}  // namespace toolbin
