// Runs a function in a forked child and reports how the child ended, so that
// tests of process-wide state (the export thread, the default registry) and of
// the process exit stay isolated from the test binary.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace metrics_test {

struct ChildEnd {
  bool exited = false;
  int code = -1;
  bool hung = false;
};

// `body` returns the exit code, or calls exit itself. The child is killed when
// it has not ended within `limit`.
template <class F>
ChildEnd runInChild(F body, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      end.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  return end;
}

}  // namespace metrics_test
