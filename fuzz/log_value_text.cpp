// Any value text, once quoted for a log line, holds no control byte, so text
// chosen by a peer can neither break a line nor drive the terminal; and the
// escaped form reads back to the original bytes.
#include "scrivel/log_output.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include "module_init.hpp"

namespace {

std::string unescape(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'c': out.push_back('\r'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'x': out.push_back(static_cast<char>(std::strtol(std::string(q.substr(i + 1, 2)).c_str(), nullptr, 16))); i += 2; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  scrivel::appendQuoted(out, in);
  for (const char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (out == in) return 0;
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  const std::string_view inner(out.data() + 1, out.size() - 2);
  if (inner != in && unescape(inner) != in) std::abort();
  return 0;
}
