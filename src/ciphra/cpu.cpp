/*
 * Asks the processor through cpuid which instruction sets it offers and decides which fast paths
 * the library may take. detected() runs the probe once and keeps the answer, and each use function
 * combines the bits that one path needs after consulting the process-wide force switches.
 */
#include "ciphra/cpu.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ciphra::cpu {

namespace {

Features probe() noexcept {
  Features f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.pclmul = (c >> 1) & 1;
    f.ssse3 = (c >> 9) & 1;
    f.sse41 = (c >> 19) & 1;
    f.aesni = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    bool ymmOs = false, zmmOs = false;
    // xgetbv faults unless the system has enabled it, so osxsave must be checked first.
    if (osxsave && avx) {
      unsigned lo, hi;
      __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      // Bits 1 and 2 say that the system saves the XMM and YMM registers; without both, wide
      // values would not survive a task switch.
      ymmOs = (lo & 6) == 6;
      zmmOs = (lo & 0xE6) == 0xE6;  // and the mask and upper vector registers
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
      f.sha = (b >> 29) & 1;
      f.bmi1 = (b >> 3) & 1;
      f.bmi2 = (b >> 8) & 1;
      f.avx2 = ymmOs && ((b >> 5) & 1);
      f.vaes = f.avx2 && ((c >> 9) & 1);
      f.vpclmul = f.avx2 && ((c >> 10) & 1);
      f.avx512vl = f.avx2 && zmmOs && ((b >> 16) & 1) && ((b >> 31) & 1);
    }
  }
#endif
  return f;
}

// Relaxed order is enough because the flags publish no other data.
std::atomic<bool> gForcePortable{false};
std::atomic<bool> gForceNoAvx512{false};

}  // namespace

const Features& detected() noexcept {
  // Initialisation of a local static is thread-safe, so concurrent first calls still probe once.
  static const Features f = probe();
  return f;
}

bool useAesNi() noexcept {
  if (gForcePortable.load(std::memory_order_relaxed)) return false;
  const Features& f = detected();
  return f.aesni && f.pclmul && f.ssse3 && f.sse41;
}

bool useShaNi() noexcept {
  if (gForcePortable.load(std::memory_order_relaxed)) return false;
  const Features& f = detected();
  return f.sha && f.ssse3 && f.sse41;
}

bool useBmi() noexcept {
  if (gForcePortable.load(std::memory_order_relaxed)) return false;
  const Features& f = detected();
  return f.bmi1 && f.bmi2;
}

bool useAvx2() noexcept {
  if (gForcePortable.load(std::memory_order_relaxed)) return false;
  return detected().avx2;
}

bool useAvx512Vl() noexcept {
  if (gForcePortable.load(std::memory_order_relaxed) || gForceNoAvx512.load(std::memory_order_relaxed)) return false;
  return detected().avx512vl;
}

void forcePortable(bool on) noexcept { gForcePortable.store(on, std::memory_order_relaxed); }
void forceNoAvx512(bool on) noexcept { gForceNoAvx512.store(on, std::memory_order_relaxed); }

}  // namespace ciphra::cpu
