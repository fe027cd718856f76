// Arbitrary command lines through the node's configuration loader, and
// arbitrary COMP_LINE / COMP_POINT through shell completion: every input must
// end in a record, a printed answer or a reported error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "optkit/optkit.hpp"
#include "ruvo/config.hpp"
#include "ruvo/ruvonode.hpp"
#include "scrivel/scrivel.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ruvo::initModules();
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const int64_t width = int64_t(data[1]) - 8;  // includes degenerate widths
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

  optkit::LoadEnv env;
  env.appInvocation = "ruvonode";
  env.terminalWidth = [width] { return width; };
  env.scrubSecret = [](size_t, size_t, size_t) {};

  std::vector<std::string> words;
  if (mode & 1) {
    // COMP_LINE, a NUL, then COMP_POINT (absent when there is no NUL).
    const size_t nul = rest.find('\0');
    env.compLine = rest.substr(0, nul);
    if (nul != std::string::npos) env.compPoint = rest.substr(nul + 1);
  } else {
    size_t start = 0;
    while (start <= rest.size() && words.size() < 64) {
      size_t end = rest.find('\0', start);
      if (end == std::string::npos) end = rest.size();
      words.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }

  optkit::LoadOptions options;
  options.quitOnFailure = !(mode & 2);
  if (mode & 4) options.version = "v1";
  ruvo::RuvoNodeConf conf;
  try {
    const optkit::LoadOutcome outcome = optkit::tryLoad(words, options, ruvo::ruvoNodeConfTables(), conf, env);
    if (outcome.exitStatus && *outcome.exitStatus != 0 && outcome.err.empty()) __builtin_trap();
  } catch (const optkit::ConfigurationError&) {
    if (options.quitOnFailure) __builtin_trap();
  }
  return 0;
}
