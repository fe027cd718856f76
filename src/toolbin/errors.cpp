#include "toolbin/errors.hpp"

namespace toolbin {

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
