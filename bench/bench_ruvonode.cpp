// The ruvonode program from outside: time from exec until its RPC port
// answers shh_info, beside the exec of a program that does nothing, and the
// resident memory of an idle node with RPC on and no peers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/ruvo/proc_sockets.hpp"
#include "goal_report.hpp"

namespace {

const std::string Exe = std::string(RUVO_BINARY_DIR) + "/ruvonode";

pid_t spawn(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
}

// One shh_info call; true when an answer with a result came back.
bool shhInfo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"shh_info","params":[]})";
    const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::string resp;
    char buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      resp.append(buf, size_t(n));
    }
    ok = resp.find("\"result\"") != std::string::npos && resp.find("\"minPow\"") != std::string::npos;
  }
  ::close(fd);
  return ok;
}

// Every port from the system: the RPC port is read back from the process's
// sockets (its listener on 127.0.0.1; the RLPx one is on 0.0.0.0).
std::vector<std::string> nodeArgs() {
  return {"--log-level:ERROR", "--tcp-port:0", "--udp-port:0", "--rpc", "--rpc-port:0"};
}

// Polls until the process listens for RPC and answers shh_info there, or the
// deadline passes.
bool answersShhInfo(pid_t pid, std::chrono::steady_clock::time_point deadline, useconds_t pause) {
  uint16_t rpcPort = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rpcPort == 0) rpcPort = testsupport::listeningPort(pid, "127.0.0.1");
    if (rpcPort != 0 && shhInfo(rpcPort)) return true;
    ::usleep(pause);
  }
  return false;
}

void BM_ExecDoNothing(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = spawn("/bin/true", {});
    int ws = 0;
    ::waitpid(pid, &ws, 0);
  }
}
BENCHMARK(BM_ExecDoNothing)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExecToShhInfo(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = spawn(Exe, nodeArgs());
    const bool answered = answersShhInfo(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), 200);
    state.PauseTiming();
    stop(pid);
    if (!answered) {
      state.SkipWithError("no answer to shh_info");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecToShhInfo)->Unit(benchmark::kMillisecond)->Iterations(20);

// VmRSS of an idle node with RPC on and no peers, once its first answer came.
double idleResidentMiB() {
  const pid_t pid = spawn(Exe, nodeArgs());
  const bool answered = answersShhInfo(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), 10000);
  ::usleep(1'500'000);  // a few node-loop periods of idling
  double kib = -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) kib = std::stod(line.substr(6));
  stop(pid);
  return answered && kib > 0 ? kib / 1024.0 : -1;
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double rss = idleResidentMiB();
  std::fflush(stdout);
  const double base = reporter.ns("BM_ExecDoNothing"), start = reporter.ns("BM_ExecToShhInfo");
  if (base > 0 && start > 0) {
    const double extraMs = (start - base) / 1e6;
    std::printf("goal startup_to_shh_info_over_exec: %.1f ms (target <= 100) %s\n", extraMs,
                extraMs <= 100 ? "ok" : "short");
  } else {
    std::printf("goal startup_to_shh_info_over_exec: not measured (target <= 100) short\n");
  }
  if (rss > 0) {
    std::printf("goal idle_node_rss: %.1f MiB (target <= 16) %s\n", rss, rss <= 16 ? "ok" : "short");
  } else {
    std::printf("goal idle_node_rss: not measured (target <= 16) short\n");
  }
  return 0;
}
