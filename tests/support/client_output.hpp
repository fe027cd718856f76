// What client tests compare: a failed future's error text and console output
// without the log format's colour sequences.
#pragma once

#include <exception>
#include <string>

#include "horlo/asyncfutures2.hpp"
#include "toolbin/errors.hpp"

namespace testsupport {

// The first line of a failed future's error (awaiting appends a traceback).
inline std::string failureText(const horlo::FutureBase& f) {
  if (!f.failed()) return "<not failed>";
  try {
    std::rethrow_exception(f.readError());
  } catch (const toolbin::Error& e) {
    const std::string m = e.msg;
    return m.substr(0, m.find('\n'));
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The text with every ANSI colour sequence ("\x1b[...m") removed.
inline std::string withoutAnsi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace testsupport
