// The system's only random source: the kernel's getrandom, falling back to
// /dev/urandom when the kernel lacks it or a sandbox refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ciphra {

struct SystemRng {
  bool getRandomPresent = true;
};

// The calling thread's source, probed on first use.
SystemRng& getSystemRNG() noexcept;
SystemRng newSystemRNG() noexcept;

// Fills the buffer; returns the number of bytes written: normally its size,
// -1 when no source could deliver, fewer when the device reported end of file.
// Callers treat anything but the full count as a failure.
int64_t randomBytes(std::span<uint8_t> bytes) noexcept;
int64_t randomBytes(void* pbytes, std::size_t nbytes) noexcept;
int64_t urandomRead(void* pbytes, std::size_t nbytes) noexcept;

namespace detail {
// Test seams: a replacement for the getrandom system call (same contract:
// bytes written, or -1 with errno set), the device path, and a reset of the
// calling thread's probe. Null / empty restores the real ones.
using GetrandomFn = long (*)(void* buf, std::size_t len, unsigned flags);
void setGetrandomForTests(GetrandomFn fn) noexcept;
void setUrandomPathForTests(const char* path) noexcept;
void resetSystemRngForTests() noexcept;
}  // namespace detail

}  // namespace ciphra
