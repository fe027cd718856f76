// Requests per second through the JSON-RPC HTTP server for a trivial method,
// on one keep-alive connection and on 64 concurrent ones. One thread: the
// clients run as coroutines on the server's own loop, over loopback.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "scrivel/scrivel.hpp"

namespace {

using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;
using json_rpc::Json;

Future<Json> ping(Json) { co_return Json("pong"); }

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
const std::string kRequest = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

size_t contentLengthOf(const char* head, size_t n) {
  const std::string_view h(head, n);
  const auto p = h.find("Content-Length: ");
  if (p == std::string_view::npos) return 0;
  size_t v = 0;
  for (size_t i = p + 16; i < n && h[i] >= '0' && h[i] <= '9'; ++i) v = v * 10 + static_cast<size_t>(h[i] - '0');
  return v;
}

// `count` requests one after another on one connection.
Future<void> client(Rc<StreamTransport> t, int64_t count) {
  std::vector<char> buf(8192);
  const toolbin::Bytes mark{'\r', '\n', '\r', '\n'};
  for (int64_t i = 0; i < count; ++i) {
    Future<int64_t> writing = horlo::write(t, kRequest);
    co_await writing;
    Future<int64_t> head = horlo::readUntil(t, buf.data(), static_cast<int64_t>(buf.size()), mark);
    const int64_t n = co_await head;
    const size_t length = contentLengthOf(buf.data(), static_cast<size_t>(n));
    Future<void> body = horlo::readExactly(t, buf.data(), static_cast<int64_t>(length));
    co_await body;
  }
}

struct Setup {
  Rc<json_rpc::RpcHttpServer> server;
  horlo::TransportAddress address;
  Setup() {
    server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    json_rpc::register_(server->router, "ping", &ping);
    json_rpc::start(server);
    address = server->servers.at(0)->local;
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // lives until the process ends, like a node's server
  return *s;
}

std::vector<Rc<StreamTransport>> connectAll(size_t n) {
  std::vector<Rc<StreamTransport>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(horlo::waitFor(horlo::connect(setup().address)));
  return out;
}

double bestRate[2] = {0, 0};

void runConnections(benchmark::State& state, size_t connections, int64_t perConnection, double& best) {
  auto transports = connectAll(connections);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Future<void>> clients;
    for (auto& t : transports) clients.push_back(client(t, perConnection));
    horlo::waitFor(horlo::all(clients));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(connections) * static_cast<double>(perConnection) / secs;
    if (rate > best) best = rate;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(connections) * perConnection);
  for (auto& t : transports) horlo::waitFor(horlo::closeWait(t));
}

void BM_OneKeepAliveConnection(benchmark::State& state) { runConnections(state, 1, 2000, bestRate[0]); }
BENCHMARK(BM_OneKeepAliveConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixtyFourConnections(benchmark::State& state) { runConnections(state, 64, 100, bestRate[1]); }
BENCHMARK(BM_SixtyFourConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same traffic as bare loopback ping-pong over epoll (no HTTP,
// no JSON, no runtime), one thread, 64 connections: the ceiling of this machine.
double rawBest = 0;
void BM_RawLoopbackBaseline64(benchmark::State& state) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 100) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  constexpr int n = 64;
  std::vector<int> client(n), server(n);
  const int ep = ::epoll_create1(0);
  for (int i = 0; i < n; ++i) {
    client[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(client[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    server[i] = ::accept(ls, nullptr, nullptr);
    for (const int fd : {client[i], server[i]}) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = static_cast<uint32_t>(fd == client[i] ? 1000 + i : i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
  }
  const std::string answer(150, 'b');
  std::vector<char> buf(4096);
  for (auto _ : state) {
    const int64_t total = 6400;
    int64_t done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) (void)::send(client[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    epoll_event ev[128];
    int64_t sent = n;
    while (done < total) {
      const int k = ::epoll_wait(ep, ev, 128, 1000);
      if (k <= 0) break;
      for (int j = 0; j < k; ++j) {
        const uint32_t id = ev[j].data.u32;
        if (id < 1000) {
          (void)::recv(server[id], buf.data(), buf.size(), 0);
          (void)::send(server[id], answer.data(), answer.size(), MSG_NOSIGNAL);
        } else {
          (void)::recv(client[id - 1000], buf.data(), buf.size(), 0);
          ++done;
          if (sent < total) {
            (void)::send(client[id - 1000], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
            ++sent;
          }
        }
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rawBest = std::max(rawBest, static_cast<double>(done) / secs);
  }
  for (int i = 0; i < n; ++i) {
    ::close(client[i]);
    ::close(server[i]);
  }
  ::close(ep);
  ::close(ls);
}
BENCHMARK(BM_RawLoopbackBaseline64)->Unit(benchmark::kMillisecond)->UseRealTime();

class PlainReporter : public benchmark::ConsoleReporter {
public:
  PlainReporter() : ConsoleReporter(OO_None) {}
};

void goal(const char* name, double value, double target) {
  std::printf("goal %s: %.0f req/s (target >= %.0f) %s\n", name, value, target, value >= target ? "ok" : "short");
}

}  // namespace

int main(int argc, char** argv) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  // The server writes INFO lines per request; this measures the server, not the log writer.
  scrivel::setLogLevel(scrivel::LogLevel::WARN);
  benchmark::Initialize(&argc, argv);
  PlainReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("info rpc_one_connection: %.0f req/s\n", bestRate[0]);
  std::printf("info raw_loopback_baseline_64: %.0f req/s (ratio of the server to it: %.2f)\n", rawBest,
              rawBest > 0 ? bestRate[1] / rawBest : 0.0);
  goal("rpc_64_connections", bestRate[1], 100000);
  return 0;
}
