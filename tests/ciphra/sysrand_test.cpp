/*
 * Drives the random-byte functions through a scripted getrandom and a redirected device path to
 * check probing, retries and fallback. Loading a script also resets the generator, so its next use
 * probes again and takes the first step. The script lives in globals because the hook is a plain
 * function, and teardown removes both overrides.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ciphra/sysrand.hpp"

using namespace ciphra;

namespace {

// Scripted getrandom: each call takes the next step.
struct Step {
  long result;  // > 0: bytes written (0xA5 each), 0, or -1 with `err`
  int err;
};
Step gSteps[16];
int gStepCount = 0;
int gCalls = 0;

long scripted(void* buf, std::size_t len, unsigned flags) {
  (void)flags;
  // Once the script runs out, a call succeeds in full, so tests list only the unusual steps.
  const Step s = gCalls < gStepCount ? gSteps[gCalls] : Step{static_cast<long>(len), 0};
  ++gCalls;
  if (s.result < 0) {
    errno = s.err;
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(s.result), len);
  std::memset(buf, 0xA5, n);
  return static_cast<long>(n);
}

class SysRand : public ::testing::Test {
protected:
  void script(std::initializer_list<Step> steps) {
    gStepCount = 0;
    // A script must fit the 16 entries of gSteps.
    for (const Step& s : steps) gSteps[gStepCount++] = s;
    gCalls = 0;
    detail::setGetrandomForTests(scripted);
    detail::resetSystemRngForTests();
  }
  void TearDown() override {
    detail::setGetrandomForTests(nullptr);
    detail::setUrandomPathForTests(nullptr);
    detail::resetSystemRngForTests();
  }
  std::string regularFile() {
    char path[] = "/tmp/ciphra_rng_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abcd", 4), 4);
    close(fd);
    files_.push_back(path);
    return path;
  }
  ~SysRand() override {
    for (const auto& f : files_) unlink(f.c_str());
  }
  std::vector<std::string> files_;
};

}  // namespace

TEST_F(SysRand, RealSourceFillsBuffers) {
  uint8_t a[64] = {}, b[64] = {};
  EXPECT_EQ(randomBytes(a, sizeof a), 64);
  EXPECT_EQ(randomBytes(std::span<uint8_t>(b)), 64);
  EXPECT_NE(std::memcmp(a, b, 64), 0);
  EXPECT_EQ(urandomRead(a, sizeof a), 64);
}

TEST_F(SysRand, ProbeTurnsGetrandomOffOnlyForEnosysAndEperm) {
  const struct {
    int err;
    bool present;
  } cases[] = {{ENOSYS, false}, {EPERM, false}, {EAGAIN, true}, {EINTR, true}};
  for (const auto& c : cases) {
    // EAGAIN and EINTR still prove that the call exists, so they leave it in use.
    script({{-1, c.err}});
    EXPECT_EQ(getSystemRNG().getRandomPresent, c.present) << c.err;
  }
}

TEST_F(SysRand, WithoutGetrandomTheDeviceServesEveryRequest) {
  script({{-1, ENOSYS}});
  uint8_t buf[32];
  EXPECT_EQ(randomBytes(buf, sizeof buf), 32);
  EXPECT_EQ(gCalls, 1);  // only the probe
  // A missing device or a regular file in its place: -1.
  detail::setUrandomPathForTests("/nonexistent/urandom");
  EXPECT_EQ(randomBytes(buf, sizeof buf), -1);
  detail::setUrandomPathForTests(regularFile().c_str());
  EXPECT_EQ(randomBytes(buf, sizeof buf), -1);
}

TEST_F(SysRand, InterruptedAndShortCallsFillTheWholeBuffer) {
  // After the probe the steps deliver 1 + 3 + 5 = 9 bytes with two interruptions between them; the
  // unscripted seventh call supplies the other 11.
  script({{1, 0}, {1, 0}, {-1, EINTR}, {3, 0}, {-1, EINTR}, {5, 0}});  // the probe takes the first step
  uint8_t buf[20] = {};
  EXPECT_EQ(randomBytes(buf, sizeof buf), 20);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xA5);
  EXPECT_EQ(gCalls, 1 + 5 + 1);  // probe, five scripted calls, one for the rest
}

TEST_F(SysRand, OtherErrorsAndZeroFallBackToTheDevice) {
  uint8_t buf[16];
  // The device has to supply the 12 bytes still needed after the first 4.
  script({{1, 0}, {4, 0}, {-1, EIO}});
  EXPECT_EQ(randomBytes(buf, sizeof buf), 16);
  script({{1, 0}, {4, 0}, {0, 0}});
  EXPECT_EQ(randomBytes(buf, sizeof buf), 16);
  // getrandom returned 0 after 4 bytes and the device is missing: 4.
  script({{1, 0}, {4, 0}, {0, 0}});
  detail::setUrandomPathForTests("/nonexistent/urandom");
  EXPECT_EQ(randomBytes(buf, sizeof buf), 4);
}

TEST_F(SysRand, EmptyRequestMakesNoCall) {
  script({});
  (void)getSystemRNG();
  // Taken after getSystemRNG has run, so the probe is not counted against the empty request.
  const int before = gCalls;
  EXPECT_EQ(randomBytes(std::span<uint8_t>{}), 0);
  EXPECT_EQ(gCalls, before);
}
