// Processor features that select the fast paths (AES-NI with PCLMULQDQ for
// AES modes and GHASH, SHA-NI for SHA-256, BMI and AVX2 or AVX-512VL for
// Keccak), read once through cpuid.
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
  bool avx512vl = false;  // with AVX-512F
};

// What the processor offers.
const Features& detected() noexcept;

// What the library uses: `detected()`, unless the portable code was forced.
bool useAesNi() noexcept;  // AES-NI, PCLMULQDQ, SSSE3 and SSE4.1 together
bool useShaNi() noexcept;  // SHA-NI, SSSE3 and SSE4.1 together
bool useBmi() noexcept;    // BMI1 and BMI2 (Keccak)
bool useAvx2() noexcept;   // AVX2 (four Keccak states side by side)
bool useAvx512Vl() noexcept;  // AVX-512F and VL on 256-bit vectors (the same, fewer instructions)

// Forces the portable paths (true) or lets the detected features act again
// (false); the tests run every primitive both ways.
void forcePortable(bool on) noexcept;
// Keeps the AVX2 forms where AVX-512 would be used (true), so that the tests
// reach both on a processor that has both.
void forceNoAvx512(bool on) noexcept;

}  // namespace ciphra::cpu
