// Wraps one compiled PCRE2 expression for testing and splitting byte strings. The constructor
// compiles it and nothing changes it afterwards; matches and split each create match data of their
// own, so calls on one Pattern can overlap. Subjects go in as pointer and length, so they need no
// terminating zero.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "metrics/detail/pattern.hpp"

#include "toolbin/errors.hpp"

#include <pcre2.h>

#include <memory>
#include <string>

namespace metrics::detail {

namespace {
pcre2_code* asCode(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (md == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};
}  // namespace

Pattern::Pattern(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err,
                                   &offset, nullptr);
  TB_ASSERT(code != nullptr, "a fixed metrics pattern failed to compile");
  uint32_t jit = 0;
  // JIT only adds speed: its result is ignored because pcre2_match falls back to the interpreter.
  if (pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(asCode(code_)); }

bool Pattern::matches(std::string_view subject) const {
  MatchData m(asCode(code_));
  const int rc = pcre2_match(asCode(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             m.md, nullptr);
  return rc >= 0;
}

std::vector<std::string_view> Pattern::split(std::string_view subject) const {
  std::vector<std::string_view> parts;
  MatchData m(asCode(code_));
  std::size_t start = 0, from = 0;
  while (from <= subject.size()) {
    const int rc = pcre2_match(asCode(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                               0, m.md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    if (ov[1] <= ov[0]) {  // empty match: step on
      // Only the search position moves; start stays put, so the byte stepped over remains in the
      // current part.
      from = ov[0] + 1;
      continue;
    }
    parts.push_back(subject.substr(start, ov[0] - start));
    start = from = ov[1];
  }
  // The rest after the last match, possibly empty: splitting "a,,b" at commas gives "a", "" and
  // "b". The parts are views into subject and must not outlive it.
  parts.push_back(subject.substr(start));
  return parts;
}

}  // namespace metrics::detail
