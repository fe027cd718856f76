/*
 * Fills buffers with random bytes from the kernel. Each thread probes getrandom once and caches
 * the answer; randomBytes then uses the system call or reads the device instead. Both loops
 * continue after short transfers and interrupted calls. The replaceable function and path are
 * process-wide atomics, while the probe result is thread-local and needs no lock.
 */
#include "ciphra/sysrand.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace ciphra {

namespace {

long realGetrandom(void* buf, std::size_t len, unsigned flags) {
#ifdef SYS_getrandom
  return syscall(SYS_getrandom, buf, len, flags);
#else
  (void)buf;
  (void)len;
  (void)flags;
  // Reports the same error as a kernel without the call, so the probe needs no separate case.
  errno = ENOSYS;
  return -1;
#endif
}

std::atomic<detail::GetrandomFn> gGetrandom{nullptr};
std::atomic<const char*> gUrandomPath{nullptr};

long callGetrandom(void* buf, std::size_t len, unsigned flags) {
  const detail::GetrandomFn fn = gGetrandom.load(std::memory_order_relaxed);
  return fn ? fn(buf, len, flags) : realGetrandom(buf, len, flags);
}

constexpr unsigned GRND_NONBLOCK_FLAG = 1;

struct ThreadRng {
  bool made = false;
  SystemRng rng;
};
thread_local ThreadRng tRng;

}  // namespace

SystemRng newSystemRNG() noexcept {
  SystemRng rng;
  rng.getRandomPresent = true;
  uint8_t scratch;
  // Asks for one byte without blocking. Only ENOSYS and EPERM rule the call out; EAGAIN, from a
  // pool that is not ready yet, still proves that it exists.
  if (callGetrandom(&scratch, 1, GRND_NONBLOCK_FLAG) == -1 && (errno == ENOSYS || errno == EPERM))
    rng.getRandomPresent = false;
  return rng;
}

SystemRng& getSystemRNG() noexcept {
  if (!tRng.made) {
    tRng.rng = newSystemRNG();
    tRng.made = true;
  }
  return tRng.rng;
}

int64_t urandomRead(void* pbytes, std::size_t nbytes) noexcept {
  const char* path = gUrandomPath.load(std::memory_order_relaxed);
  const int fd = ::open(path ? path : "/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t result = -1;
  struct stat st;
  // Accepts only a character device, so a regular file at that path yields -1 rather than its
  // contents.
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    uint8_t* p = static_cast<uint8_t*>(pbytes);
    std::size_t got = 0;
    result = 0;
    while (got < nbytes) {
      const ssize_t r = ::read(fd, p + got, nbytes - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        break;
      } else if (errno != EINTR) {
        // A hard read error discards the progress: the result is -1 even if part of the buffer was
        // already written.
        got = 0;
        result = -1;
        break;
      }
    }
    if (result == 0) result = static_cast<int64_t>(got);
  }
  ::close(fd);
  return result;
}

int64_t randomBytes(void* pbytes, std::size_t nbytes) noexcept {
  const SystemRng& rng = getSystemRNG();
  if (!rng.getRandomPresent) return urandomRead(pbytes, nbytes);
  if (nbytes < 1) return 0;
  uint8_t* p = static_cast<uint8_t*>(pbytes);
  std::size_t got = 0;
  while (got < nbytes) {
    // Flags of 0 let the call wait until the kernel's pool is initialised, unlike the probe.
    const long r = callGetrandom(p + got, nbytes - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      // A zero return would loop forever, so the device supplies the remainder. If that fails too,
      // the shorter count tells the caller.
      const int64_t rest = urandomRead(p + got, nbytes - got);
      return rest == -1 ? static_cast<int64_t>(got) : static_cast<int64_t>(got) + rest;
    } else if (errno != EINTR) {
      // Starts over from the beginning of the buffer, replacing any bytes already obtained.
      return urandomRead(pbytes, nbytes);
    }
  }
  return static_cast<int64_t>(got);
}

int64_t randomBytes(std::span<uint8_t> bytes) noexcept {
  if (bytes.empty()) return 0;
  return randomBytes(bytes.data(), bytes.size());
}

namespace detail {
void setGetrandomForTests(GetrandomFn fn) noexcept { gGetrandom.store(fn, std::memory_order_relaxed); }
void setUrandomPathForTests(const char* path) noexcept { gUrandomPath.store(path, std::memory_order_relaxed); }
// Affects the calling thread only; other threads keep their cached probe.
void resetSystemRngForTests() noexcept { tRng.made = false; }
}  // namespace detail

}  // namespace ciphra
