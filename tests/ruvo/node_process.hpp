// A running ruvonode for end-to-end tests: started in its own session with
// its stdout and stderr collected as it runs, stopped with SIGTERM (SIGKILL
// after a grace time); the ports it got, when told to bind port 0, read from
// its listener line and its sockets. Also a blocking JSON-RPC call over HTTP.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ruvo/proc_sockets.hpp"

namespace testsupport {

class NodeProcess {
public:
  NodeProcess(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }
  ~NodeProcess() {
    stop();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until `needle` shows on stdout, the process ends or the
  // time is up.
  bool waitForOutput(const std::string& needle, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(int(left.count()))) return out_.find(needle) != std::string::npos;
    }
    return true;
  }

  // The port of the RLPx listener, from its "RLPx listener up" line (the
  // node's enode URL); 0 when no such line comes within the time.
  uint16_t listenerPort(int timeoutMs = 5000) {
    if (!waitForOutput("RLPx listener up", timeoutMs)) return 0;
    const size_t at = out_.find('@', out_.find("enode://", out_.find("RLPx listener up")));
    if (at == std::string::npos) return 0;
    const size_t colon = out_.find(':', at);
    if (colon == std::string::npos) return 0;
    return uint16_t(std::strtoul(out_.c_str() + colon + 1, nullptr, 10));
  }

  // Waits until the process listens for TCP on `ip` (the RPC server's
  // 127.0.0.1 by default, apart from the RLPx listener's 0.0.0.0); the port,
  // or 0 when it does not within the time.
  uint16_t tcpListenerOn(const std::string& ip = "127.0.0.1", int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (pid_ <= 0 || reaped_) return 0;
      if (const uint16_t port = listeningPort(pid_, ip)) return port;
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      pump(10);
    }
  }

  // Waits for the process to end by itself; its exit status, or -1.
  int wait(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (reap(false)) return status_;
      pump(50);
    }
    stop();
    return status_;
  }

  // Takes in what the process writes for about `ms` milliseconds (0: what it
  // has written so far): a node logs lines for every RPC request, and one
  // whose pipe fills up stops.
  void readFor(int ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!pump(std::max<int>(0, int(left.count()))) && left.count() <= 0) return;
    }
  }

  bool running() { return !reap(false); }

  void stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !reap(false); ++i) pump(20);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
    while (pump(0)) {
    }
  }

private:
  // One poll over both pipes; false once both are closed or nothing came.
  bool pump(int timeoutMs) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
      if (timeoutMs > 0) ::usleep(useconds_t(timeoutMs) * 1000);
      return false;
    }
    if (::poll(p, 2, timeoutMs) <= 0) return false;
    std::string* sinks[2] = {&out_, &err_};
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        got = true;
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return got || fds_[0] >= 0 || fds_[1] >= 0;
  }
  bool reap(bool block) {
    if (reaped_) return true;
    if (pid_ <= 0) return true;
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool reaped_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// One HTTP/1.1 POST of `body` as JSON to 127.0.0.1:port: the answer's status
// code (0 when no answer head came within the time) and its body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
inline HttpAnswer httpPost(uint16_t port, const std::string& body, int timeoutMs = 3000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  // A server that refuses the head may close before the body is all sent:
  // no SIGPIPE, and its answer is still read.
  for (size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string resp;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, size_t(n));
  }
  ::close(fd);
  HttpAnswer answer;
  const size_t at = resp.find("\r\n\r\n");
  if (at == std::string::npos) return answer;
  const size_t space = resp.find(' ');  // "HTTP/1.1 200 OK"
  answer.status = space < at ? int(std::strtol(resp.c_str() + space + 1, nullptr, 10)) : 0;
  answer.body = resp.substr(at + 4);
  return answer;
}

// One JSON-RPC call over HTTP/1.1 to 127.0.0.1:port; the response body, or
// the empty text when the server does not answer within the time.
inline std::string rpcCall(uint16_t port, const std::string& method, const std::string& params = "[]",
                           int timeoutMs = 3000) {
  const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
  return httpPost(port, body, timeoutMs).body;
}

}  // namespace testsupport
