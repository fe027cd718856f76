// Lines must survive a failing stdout: the child process logs with stdout
// closed or on a full device, and its stderr must carry every line.
#include "scrivel/scrivel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

timespec fixedClock() { return timespec{0, 0}; }

struct ChildResult {
  int status = -1;
  std::string err;
};

// Runs the statements in a child whose stdout is prepared by `prepareStdout`.
ChildResult runChild(void (*prepareStdout)()) {
  int pipeFd[2];
  EXPECT_EQ(::pipe(pipeFd), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 2);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    prepareStdout();
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    scrivel::detail::setWallClockForTesting(&fixedClock);
    scrivel::detail::setLogThreadIdForTesting(7);
    SLOG_INFO("first", ("n", 1));
    SLOG_INFO("second", ("n", 2));
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  ChildResult res;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) res.err.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFd[0]);
  ::waitpid(pid, &res.status, 0);
  return res;
}

std::string expectedLine(const char* message, int n) {
  const std::string R = "\x1b[0m", g = "\x1b[32m", V = "\x1b[94m";
  std::string msg(message);
  msg.append(42 - msg.size(), ' ');
  return g + "INF" + R + " 1970-01-01 00:00:00+00:00 \x1b[1m" + msg + R + " " + g + "tid" + R + "=" + V + "7" + R +
         " " + g + "file" + R + "=" + V + "write_fallback_test.cpp:38" + R + " " + g + "n" + R + "=" + V +
         std::to_string(n) + R + "\n";
}

void checkFallback(const ChildResult& res) {
  ASSERT_TRUE(WIFEXITED(res.status));
  EXPECT_EQ(WEXITSTATUS(res.status), 0);
  const std::string notice = "[Scrivel] Failed to write to stdout. Log message not delivered: ";
  std::string first = expectedLine("first", 1), second = expectedLine("second", 2);
  second.replace(second.find(":38"), 3, ":39");
  EXPECT_EQ(res.err, notice + first + "\n" + notice + second + "\n");
}

TEST(WriteFallback, StdoutClosed) {
  checkFallback(runChild([] { ::close(1); }));
}

TEST(WriteFallback, StdoutOnFullDevice) {
  // A full device only fails at the flush of the buffered stream.
  checkFallback(runChild([] {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) ::_exit(3);
    ::dup2(fd, 1);
    ::close(fd);
  }));
}

TEST(WriteFallback, WorkingStdoutWritesNothingToStderr) {
  const ChildResult res = runChild([] {
    const int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
  });
  ASSERT_TRUE(WIFEXITED(res.status));
  EXPECT_EQ(WEXITSTATUS(res.status), 0);
  EXPECT_EQ(res.err, "");
}

}  // namespace
