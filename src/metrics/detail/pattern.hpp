// A compiled PCRE2 pattern: compiled once, then matched from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace metrics::detail {

class Pattern {
public:
  // Compiles with default options and tables, JIT-compiled when available.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when a search from offset 0 finds a match (zero bytes are part of
  // the subject).
  bool matches(std::string_view subject) const;

  // Splits at every match (empty matches are not split points).
  std::vector<std::string_view> split(std::string_view subject) const;

private:
  void* code_;  // pcre2_code_8
};

}  // namespace metrics::detail
