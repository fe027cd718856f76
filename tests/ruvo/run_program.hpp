// Runs a program as a subprocess in a session of its own (so it has no
// controlling terminal) with exactly the given environment, and collects
// stdout, stderr and the exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The parent forks, the child execs with its streams on two pipes, and the parent polls the read
// ends until both reach end of file or ten seconds pass, then reaps the child. A status of -1 with
// empty texts also results when the pipes cannot be made and nothing ran.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
};

// With stdoutPath the child's stdout goes there, so out stays empty; the file must exist, as it is
// opened without O_CREAT.
inline RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, const char* stdoutPath = nullptr) {
  int outPipe[2], errPipe[2];
  RunResult r;
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return r;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(stdoutPath ? ::open(stdoutPath, O_WRONLY) : outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // End of file shows only once no write end is open, hence the parent's closes above.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come with text still in the pipe, so it leads to a read too.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream is still served.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Without the kill, waitpid could block on a child that outlives the deadline.
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // A failed execve shows up as 127.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

}  // namespace testsupport
