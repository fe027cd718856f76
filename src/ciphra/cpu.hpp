// Processor features that select the fast paths (AES-NI with PCLMULQDQ for
// AES modes and GHASH, SHA-NI for SHA-256), read once through cpuid.
#pragma once

namespace ciphra::cpu {

struct Features {
  bool aesni = false;
  bool pclmul = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;
  bool bmi1 = false;
  bool bmi2 = false;
  bool avx2 = false;
  bool vaes = false;
  bool vpclmul = false;
};

// What the processor offers.
const Features& detected() noexcept;

// What the library uses: `detected()`, unless the portable code was forced.
bool useAesNi() noexcept;  // AES-NI, PCLMULQDQ, SSSE3 and SSE4.1 together
bool useShaNi() noexcept;  // SHA-NI, SSSE3 and SSE4.1 together
bool useBmi() noexcept;    // BMI1 and BMI2 (Keccak)

// Forces the portable paths (true) or lets the detected features act again
// (false); the tests run every primitive both ways.
void forcePortable(bool on) noexcept;

}  // namespace ciphra::cpu
