// Small helpers for the crypto tests: hex fixtures, seeded random bytes and
// a fixture that runs a test on the portable and on the native path.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "ciphra/cpu.hpp"
#include "ciphra/utils.hpp"

namespace cryptotest {

inline toolbin::Bytes hx(std::string_view hex) {
  std::string s;
  for (char c : hex)
    if (c != ' ' && c != '\n') s.push_back(c);
  auto b = ciphra::fromHex(s);
  if (!b) throw std::runtime_error("bad hex fixture");
  return *b;
}

inline std::string toHexLower(toolbin::ByteView b) { return ciphra::toHex(b, true); }

inline toolbin::Bytes randomData(std::mt19937_64& rng, std::size_t n) {
  toolbin::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Parameter: true = portable code forced, false = what the processor offers.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { ciphra::cpu::forcePortable(GetParam()); }
  void TearDown() override { ciphra::cpu::forcePortable(false); }
};

inline std::string pathName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Portable" : "Native";
}

}  // namespace cryptotest

#define CRYPTO_BOTH_PATHS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite, ::testing::Values(true, false), ::cryptotest::pathName)
