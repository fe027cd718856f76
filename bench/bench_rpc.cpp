// Requests per second through the JSON-RPC HTTP server for a trivial method,
// driven by a load generator in another process (rpc_load.hpp): 64 busy
// keep-alive connections against two baselines (a bare epoll echo server that
// sends the same answer bytes, and a minimal epoll server that parses each
// request and builds the same answer with the same JSON library), one keep-alive client alone and beside 2,000
// idle connections, and one beside 64 clients that pipeline requests and never
// read (with the server's resident memory growth meanwhile). Beside stalled
// clients: one client's rate of shh_info calls, each on a fresh connection,
// beside 300 held connections that stall in their bodies and beside 300 that
// pipeline and never read, against the same client alone; and the server's
// resident memory beside 200 never-reading clients of 130 kB requests.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "rpc_load.hpp"
#include "scrivel/scrivel.hpp"

namespace {

using horlo::Future;
using horlo::Rc;
using json_rpc::Json;

Future<Json> ping(Json) { co_return Json("pong"); }
Future<Json> echo(Json params) { co_return params; }
// Stands in for the node's shh_info: the same members, no node behind it.
Future<Json> info(Json) {
  Json result = Json::object();
  result["minPow"] = 0.2;
  result["maxMessageSize"] = 1048576;
  result["memory"] = 0;
  result["messages"] = 0;
  co_return result;
}

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
const std::string kRequest = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
const std::string kInfoBody = R"({"jsonrpc":"2.0","id":1,"method":"shh_info","params":[]})";
const std::string kInfoRequest =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kInfoBody.size()) + "\r\n\r\n" + kInfoBody;

struct Setup {
  Rc<json_rpc::RpcHttpServer> server;
  uint16_t port = 0;
  std::string answer;  // the server's answer to kRequest, for the echo baseline
  Setup() {
    server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    json_rpc::register_(server->router, "ping", &ping);
    json_rpc::register_(server->router, "echo", &echo);
    json_rpc::register_(server->router, "shh_info", &info);
    json_rpc::start(server);
    port = server->servers.at(0)->local.port;
    const std::string text = horlo::waitFor(json_rpc::route(&server->router, kBody));
    answer = json_rpc::answerBytes(httputils::HttpVersion::HttpVersion11, httputils::HttpCode::Http200, text,
                                   static_cast<int64_t>(horlo::epochTime()));
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // lives until the process ends, like a node's server
  return *s;
}

void onOutput(void*, void* udata) {
  auto* cd = static_cast<horlo::CompletionData*>(udata);
  *static_cast<bool*>(cd->udata) = true;
}

size_t mostConnections = 0;  // the most the server held at once

// This process's resident memory in bytes (the server runs in it).
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? size_t(resident) * size_t(::sysconf(_SC_PAGESIZE)) : 0;
}
size_t floodStartResident = 0;  // before the first round beside flooding clients
size_t peakResident = 0;        // the most seen while rounds ran

// One generator run against the HTTP server; its requests per second. A
// flooding generator, when given, runs beside it in a process of its own
// (so that its sending costs the measured client nothing) and starts first.
double httpRound(const rpcbench::LoadPlan& plan, const rpcbench::LoadPlan* flood = nullptr, double leadSeconds = 0.1) {
  rpcbench::LoadProcess flooding;
  bool floodDone = flood == nullptr;
  if (flood != nullptr) {
    flooding = rpcbench::startLoad(*flood);
    if (flooding.pid < 0) return -1;
    horlo::register_(flooding.output);
    horlo::addReader(flooding.output, horlo::CallbackProc{onOutput}, &floodDone);
    // Serve the flood alone a moment, so the measured client meets it under
    // way. A timer ends the wait: held clients that send nothing more would
    // leave a bare poll asleep until the server's next time-out.
    horlo::waitFor(horlo::sleepAsync(horlo::milliseconds(int64_t(leadSeconds * 1000))));
  }
  rpcbench::LoadProcess load = rpcbench::startLoad(plan);
  if (load.pid < 0) return -1;
  bool done = false;
  horlo::register_(load.output);
  horlo::addReader(load.output, horlo::CallbackProc{onOutput}, &done);
  for (uint32_t turn = 0; !done || !floodDone; ++turn) {
    horlo::poll();
    mostConnections = std::max(mostConnections, setup().server->activeConnections);
    if (turn % 512 == 0) peakResident = std::max(peakResident, residentBytes());
  }
  peakResident = std::max(peakResident, residentBytes());
  horlo::removeReader(load.output);
  horlo::unregister(load.output);
  const double rate = rpcbench::finishLoad(load);
  if (flood != nullptr) {
    horlo::removeReader(flooding.output);
    horlo::unregister(flooding.output);
    if (rpcbench::finishLoad(flooding) < 0) return -1;
  }
  // Let the server see the generator's connections end before the next run.
  while (setup().server->activeConnections > 0) horlo::poll();
  return rate;
}

rpcbench::LoadPlan plan(int connections, int idle, int flooders = 0) {
  rpcbench::LoadPlan p;
  p.port = setup().port;
  p.connections = connections;
  p.idle = idle;
  p.flooders = flooders;
  p.request = kRequest;
  return p;
}

double best[7] = {0, 0, 0, 0, 0, 0, 0};
double bestFresh = 0, bestFreshBesideStalling = 0, bestFreshBesideNeverReading = 0;
size_t residentBeside130k = 0;  // the server's resident bytes at most beside the 130 kB never-readers
// The server's rate over its baseline's in each pair of neighbouring rounds:
// their median holds up better than a ratio of two best rounds when other
// work on the machine comes and goes.
std::vector<double> ratios[6];
enum : int { kVsEcho, kBesideIdle, kBesideFlood, kVsMinimal, kBesideStalling, kBesideNeverReading };

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
enum : int { kHttp64, kEcho64, kOneAlone, kOneBesideIdle, kOneBesideFlood, kOneAloneToo, kMinimal64 };

// The lowest and highest of the middle half of the ratios (all of them when fewer than four).
std::pair<double, double> middleHalf(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  const size_t cut = v.size() / 4;
  return {v[cut], v[v.size() - 1 - cut]};
}

bool record(benchmark::State& state, const char* counter, double rate, double& slot) {
  if (rate < 0) {
    state.SkipWithError("the load generator failed");
    return false;
  }
  slot = std::max(slot, rate);
  state.counters[counter] = rate;
  return true;
}


// What a baseline server does with each complete request.
enum class Baseline : uint8_t {
  Echo = 0,     // sends the HTTP server's answer bytes back: no parsing, no runtime
  Minimal = 1,  // reads the head and body, parses the JSON, builds the same answer
};

// The minimal server's answer to one request body, built with the same JSON
// library as the server: the same members in the same order, the same bytes.
void minimalAnswer(std::string_view body, std::string& out) {
  const Json request = Json::parse(body.begin(), body.end());
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = request.at("id");
  reply["result"] = "pong";
  reply["error"] = nullptr;
  const std::string text = reply.dump() + "\r\n";
  static int64_t second = -1;
  static char date[64];
  const auto now = static_cast<int64_t>(horlo::epochTime());
  if (now != second) {
    const time_t t = static_cast<time_t>(now);
    tm parts{};
    ::gmtime_r(&t, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    second = now;
  }
  char head[160];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                              date, text.size());
  out.assign(head, size_t(n));
  out += text;
}

// A baseline: an epoll server on one thread, no runtime, that answers each
// complete request as `kind` says.
class BaselineServer {
public:
  explicit BaselineServer(Baseline kind) : kind_(kind) {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls_ < 0 || ::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls_, 100) != 0 ||
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(ls_);
  }
  ~BaselineServer() {
    for (const int fd : open_) ::close(fd);
    if (ep_ >= 0) ::close(ep_);
    if (ls_ >= 0) ::close(ls_);
  }
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  // 0 when the server could not listen.
  uint16_t port() const { return port_; }
  // Events on `fd` end the wait of turn() with true instead of being served.
  void watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void stopOn(int fd) {
    stop_ = fd;
    watch(fd);
  }
  // One wait (`timeoutMs`, -1 for none) and the events it brought; true once the stop descriptor is readable.
  bool turn(int timeoutMs) {
    const int k = ::epoll_wait(ep_, ev_, 256, timeoutMs);
    bool stopped = false;
    for (int j = 0; j < k; ++j) {
      const int fd = ev_[j].data.fd;
      if (fd == stop_) {
        stopped = true;
      } else if (fd == ls_) {
        accept();
      } else {
        serve(fd);
      }
    }
    return stopped;
  }

private:
  void accept() {
    const int c = ::accept4(ls_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (size_t(c) >= pending_.size()) {
      pending_.resize(size_t(c) * 2, 0);
      received_.resize(size_t(c) * 2);
    }
    open_.push_back(c);
    watch(c);
  }
  void serve(int fd) {
    const ssize_t n = ::recv(fd, buf_.data(), buf_.size(), 0);
    if (n <= 0) return;
    if (kind_ == Baseline::Echo) {
      const std::string& answer = setup().answer;
      pending_[size_t(fd)] += size_t(n);
      for (; pending_[size_t(fd)] >= kRequest.size(); pending_[size_t(fd)] -= kRequest.size())
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      return;
    }
    std::string& in = received_[size_t(fd)];
    in.append(buf_.data(), size_t(n));
    for (size_t whole = rpcbench::httpMessageSize(in); whole != 0 && in.size() >= whole; whole = rpcbench::httpMessageSize(in)) {
      const size_t head = in.find("\r\n\r\n") + 4;
      minimalAnswer(std::string_view(in).substr(head, whole - head), reply_);
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      in.erase(0, whole);
    }
  }

  Baseline kind_;
  int ls_ = -1, ep_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::vector<size_t> pending_ = std::vector<size_t>(1024, 0);        // echo: request bytes received, by descriptor
  std::vector<std::string> received_ = std::vector<std::string>(1024);  // minimal: bytes not yet answered, by descriptor
  std::string reply_;
  std::vector<int> open_;
  std::vector<char> buf_ = std::vector<char>(65536);
  epoll_event ev_[256];
};

// A baseline against the generator; its requests per second.
double baselineRound(const rpcbench::LoadPlan& base, Baseline kind) {
  BaselineServer server(kind);
  if (server.port() == 0) return -1;
  rpcbench::LoadPlan p = base;
  p.port = server.port();
  rpcbench::LoadProcess load = rpcbench::startLoad(p);
  if (load.pid < 0) return -1;
  server.stopOn(load.output);
  while (!server.turn(-1)) {
  }
  return rpcbench::finishLoad(load);
}

// One generator run against the server or its baseline; its requests per second.
using Round = double (*)();
double http64() { return httpRound(plan(64, 0)); }
double echo64() { return baselineRound(plan(64, 0), Baseline::Echo); }
double minimal64() { return baselineRound(plan(64, 0), Baseline::Minimal); }
double oneAlone() { return httpRound(plan(1, 0)); }
double oneBesideIdle() { return httpRound(plan(1, 2000)); }
// Two rounds of five seconds: the flooding clients run ten seconds in all,
// fresh ones each round, and the measured client meets their start.
double oneBesideFlood() {
  rpcbench::LoadPlan flood = plan(0, 0, 64);
  flood.warmupSeconds = 0;
  flood.seconds = 5.0;
  rpcbench::LoadPlan p = plan(1, 0);
  p.seconds = 4.7 - p.warmupSeconds;  // ends before the flood does
  return httpRound(p, &flood);
}

// Beside stalled clients: the stalled ones are in for this long before the
// measured client starts, past the server's displaceAfter (2 s).
constexpr double kStallLead = 3.0;
rpcbench::LoadPlan freshInfo() {
  rpcbench::LoadPlan p = plan(1, 0);
  p.request = kInfoRequest;
  p.fresh = true;
  p.seconds = 1.0;
  return p;
}
// Held for the lead and the measured client's run, never reopened once
// closed. The margin covers the measured generator's start on a busy
// machine: the stalled clients must outlast its measured run.
rpcbench::LoadPlan stalled(int stallers, int flooders) {
  rpcbench::LoadPlan p = plan(0, 0, flooders);
  p.stallers = stallers;
  p.floodReceiveBuffer = 4096;
  p.warmupSeconds = 0;
  p.seconds = kStallLead + freshInfo().warmupSeconds + freshInfo().seconds + 1.5;
  return p;
}
double freshAlone() { return httpRound(freshInfo()); }
double freshBesideStalling() {
  const rpcbench::LoadPlan held = stalled(300, 0);
  return httpRound(freshInfo(), &held, kStallLead);
}
double freshBesideNeverReading() {
  rpcbench::LoadPlan held = stalled(0, 300);
  held.floodEchoBytes = 4096;  // answers that fill each one's room within some 40 requests
  return httpRound(freshInfo(), &held, kStallLead);
}

// Rounds of what is measured and of what it is compared with alternate, so
// that other load on the machine meets both alike: each iteration is one pair.
void runPairs(benchmark::State& state, const char* const names[2], const int slots[2], int ratio, Round measured,
              Round against) {
  for (auto _ : state) {
    const double rates[2] = {measured(), against()};
    if (record(state, names[0], rates[0], best[slots[0]]) && record(state, names[1], rates[1], best[slots[1]]) &&
        rates[1] > 0)
      ratios[ratio].push_back(rates[0] / rates[1]);
  }
}

// Run first, so that the figure is the server's own and not what earlier
// rounds left in the allocator: 200 clients pipeline echo requests of 130 kB
// on 4 KiB receive buffers and never read, for three seconds.
void BM_HttpResidentBeside200NeverReading130k(benchmark::State& state) {
  for (auto _ : state) {
    rpcbench::LoadPlan p = plan(0, 0, 200);
    p.floodReceiveBuffer = 4096;
    p.floodEchoBytes = 130000;
    p.warmupSeconds = 0;
    p.seconds = 3.0;
    peakResident = residentBytes();
    if (httpRound(p) < 0) {
      state.SkipWithError("the load generator failed");
      continue;
    }
    residentBeside130k = std::max(residentBeside130k, peakResident);
  }
  state.counters["resident_MiB"] = double(residentBeside130k) / (1 << 20);
}
BENCHMARK(BM_HttpResidentBeside200NeverReading130k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three rounds per iteration, ours between the two baselines' turns, so each
// ratio pairs neighbouring rounds.
void BM_Http64ConnectionsAndBaselines(benchmark::State& state) {
  for (auto _ : state) {
    const double echo = echo64(), http = http64(), minimal = minimal64();
    if (!record(state, "echo_req_per_s", echo, best[kEcho64]) || !record(state, "http_req_per_s", http, best[kHttp64]) ||
        !record(state, "minimal_req_per_s", minimal, best[kMinimal64]))
      continue;
    if (echo > 0) ratios[kVsEcho].push_back(http / echo);
    if (minimal > 0) ratios[kVsMinimal].push_back(http / minimal);
  }
}
BENCHMARK(BM_Http64ConnectionsAndBaselines)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpOneClientBeside2000IdleAndAlone(benchmark::State& state) {
  auto& settings = setup().server->settings;
  const size_t cap = settings.maxConnections;
  settings.maxConnections = 2048;  // hold every idle connection
  const char* const names[2] = {"beside_idle_req_per_s", "alone_req_per_s"};
  const int slots[2] = {kOneBesideIdle, kOneAlone};
  runPairs(state, names, slots, kBesideIdle, &oneBesideIdle, &oneAlone);
  settings.maxConnections = cap;
}
BENCHMARK(BM_HttpOneClientBeside2000IdleAndAlone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpOneClientBeside64NeverReadingAndAlone(benchmark::State& state) {
  floodStartResident = residentBytes();
  peakResident = floodStartResident;
  const char* const names[2] = {"beside_flood_req_per_s", "alone_req_per_s"};
  const int slots[2] = {kOneBesideFlood, kOneAloneToo};
  runPairs(state, names, slots, kBesideFlood, &oneBesideFlood, &oneAlone);
  state.counters["resident_growth_MiB"] = double(peakResident - floodStartResident) / (1 << 20);
}
BENCHMARK(BM_HttpOneClientBeside64NeverReadingAndAlone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pairs of fresh-connection rounds beside held stalled clients (`beside`) and
// alone; the pair ratios go to `ratio`, the best rates to the two slots.
void freshPairs(benchmark::State& state, const char* besideName, double (*beside)(), int ratio, double& bestBeside) {
  const char* const names[2] = {besideName, "alone_req_per_s"};
  double slots[2] = {0, 0};
  for (auto _ : state) {
    const double rates[2] = {beside(), freshAlone()};
    if (!record(state, names[0], rates[0], slots[0]) || !record(state, names[1], rates[1], slots[1])) continue;
    if (rates[1] > 0) ratios[ratio].push_back(rates[0] / rates[1]);
  }
  bestBeside = std::max(bestBeside, slots[0]);
  bestFresh = std::max(bestFresh, slots[1]);
}

void BM_HttpFreshInfoBeside300BodyStallingAndAlone(benchmark::State& state) {
  freshPairs(state, "beside_stalling_req_per_s", &freshBesideStalling, kBesideStalling, bestFreshBesideStalling);
}
BENCHMARK(BM_HttpFreshInfoBeside300BodyStallingAndAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpFreshInfoBeside300NeverReadingAndAlone(benchmark::State& state) {
  freshPairs(state, "beside_never_reading_req_per_s", &freshBesideNeverReading, kBesideNeverReading,
             bestFreshBesideNeverReading);
}
BENCHMARK(BM_HttpFreshInfoBeside300NeverReadingAndAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The head code alone on the benchmark's request head, in process: a figure
// steadier than the rounds above for changes to the parser.
void BM_ParseRequestHead(benchmark::State& state) {
  const std::string head = kRequest.substr(0, kRequest.find("\r\n\r\n") + 4);
  const toolbin::ByteView bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  httputils::HttpRequestHeader parsed;
  for (auto _ : state) {
    httputils::parseRequest(bytes, parsed);
    benchmark::DoNotOptimize(httputils::contentLength(parsed));
  }
}
BENCHMARK(BM_ParseRequestHead);

// In-process driving, for instruction counts (callgrind cannot follow the
// generator's process): `--in-process ours|minimal|echo REQUESTS [CONNECTIONS]`
// serves REQUESTS requests over loopback from clients in this process, one
// request in flight per connection, after a warm-up of as many. Run under
//   valgrind --tool=callgrind --toggle-collect='*measuredRequests*' bench_rpc --in-process ours 20000
// the count collected over the requests served (printed, REQUESTS rounded up
// to whole rounds) is the user-space instructions per request of server and
// clients together; the clients' own share is the inclusive count of
// sendRequest and takeAnswer, the same for every server.
struct InProcessClient {
  int fd = -1;
  std::vector<char> answer = std::vector<char>(65536);
  size_t got = 0;
};

[[gnu::noinline]] bool sendRequest(InProcessClient& c) {
  return ::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size());
}

// True once the client's whole answer is in.
[[gnu::noinline]] bool takeAnswer(InProcessClient& c) {
  const ssize_t n = ::recv(c.fd, c.answer.data() + c.got, c.answer.size() - c.got, 0);
  if (n <= 0) return false;
  c.got += size_t(n);
  const std::string_view s(c.answer.data(), c.got);
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const size_t at = s.find("Content-Length: ");
  size_t length = 0;
  if (at != std::string_view::npos && at < end)
    for (size_t i = at + 16; i < end && s[i] >= '0' && s[i] <= '9'; ++i) length = length * 10 + size_t(s[i] - '0');
  if (c.got < end + 4 + length) return false;
  c.got = 0;
  return true;
}

// Serves `requests` requests (rounded up to whole rounds over the clients);
// `turn` is one turn of the server's loop. False when a send failed or the
// server stopped answering.
template <class Turn>
[[gnu::noinline]] bool servedRequests(std::vector<InProcessClient>& clients, int64_t requests, Turn turn) {
  for (int64_t served = 0; served < requests;) {
    for (auto& c : clients)
      if (!sendRequest(c)) return false;
    size_t left = clients.size();
    std::vector<bool> done(clients.size(), false);
    for (int turns = 0; left > 0; ++turns) {
      if (turns > 1000000) return false;
      turn();
      for (size_t i = 0; i < clients.size(); ++i)
        if (!done[i] && takeAnswer(clients[i])) {
          done[i] = true;
          --left;
        }
    }
    served += int64_t(clients.size());
  }
  return true;
}

// The run callgrind collects, after the warm-up.
template <class Turn>
[[gnu::noinline]] bool measuredRequests(std::vector<InProcessClient>& clients, int64_t requests, Turn turn) {
  return servedRequests(clients, requests, turn);
}

int runInProcess(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s --in-process ours|minimal|echo REQUESTS [CONNECTIONS]\n", argv[0]);
    return 1;
  }
  const std::string_view side = argv[2];
  const int64_t requests = std::atoll(argv[3]);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 16;
  if ((side != "ours" && side != "minimal" && side != "echo") || requests <= 0 || connections <= 0 ||
      connections > 1000) {
    std::fprintf(stderr, "bad arguments\n");
    return 1;
  }
  std::unique_ptr<BaselineServer> baseline;
  uint16_t port = setup().port;
  if (side != "ours") {
    baseline = std::make_unique<BaselineServer>(side == "echo" ? Baseline::Echo : Baseline::Minimal);
    port = baseline->port();
  }
  std::vector<InProcessClient> clients(static_cast<size_t>(connections));
  for (auto& c : clients) {
    c.fd = rpcbench::connectLoopback(port);
    // The listening socket's backlog takes the connection before the server accepts it.
    if (c.fd < 0 || ::fcntl(c.fd, F_SETFL, O_NONBLOCK) != 0) {
      std::fprintf(stderr, "cannot connect\n");
      return 2;
    }
  }
  const auto baselineTurn = [&] { baseline->turn(0); };
  const auto loopTurn = [] { horlo::poll(); };
  const bool served = baseline ? servedRequests(clients, requests, baselineTurn) &&
                                     measuredRequests(clients, requests, baselineTurn)
                               : servedRequests(clients, requests, loopTurn) &&
                                     measuredRequests(clients, requests, loopTurn);
  if (!served) {
    std::fprintf(stderr, "the server stopped answering\n");
    return 3;
  }
  for (auto& c : clients) ::close(c.fd);
  const int64_t rounds = (requests + connections - 1) / connections;
  std::printf("info in_process %s: %lld requests measured over %d connections\n", argv[2],
              static_cast<long long>(rounds * connections), connections);
  return 0;
}

class PlainReporter : public benchmark::ConsoleReporter {
public:
  PlainReporter() : ConsoleReporter(OO_None) {}
};

void goal(const char* name, double value, const char* unit, const char* format, double target, bool atMost = false) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  char targetText[32];
  std::snprintf(targetText, sizeof targetText, format, target);
  const bool ok = atMost ? value <= target : value >= target;
  std::printf("goal %s: %s %s (target %s %s) %s\n", name, text, unit, atMost ? "<=" : ">=", targetText,
              ok ? "ok" : "short");
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (rpcbench::runLoadIfAsked(argc, argv, exitCode)) return exitCode;
  // The server holds a descriptor for each of up to 2,048 clients at once.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  // The server writes INFO lines per request; this measures the server, not the log writer.
  scrivel::setLogLevel(scrivel::LogLevel::WARN);
  if (argc > 1 && std::string_view(argv[1]) == "--in-process") return runInProcess(argc, argv);
  {
    std::string minimal;
    minimalAnswer(kBody, minimal);
    // (a second's turn between the two answers changes the Date header alone)
    if (minimal.substr(minimal.find("\r\n\r\n")) != setup().answer.substr(setup().answer.find("\r\n\r\n")))
      std::printf("info the minimal server's answer differs from the server's\n");
  }
  benchmark::Initialize(&argc, argv);
  PlainReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double echo = best[kEcho64], http = best[kHttp64];
  std::printf("info echo_baseline_64_connections: %.0f req/s\n", echo);
  std::printf("info rpc_one_client_alone: %.0f req/s, beside 2000 idle connections: %.0f req/s (%zu held at most)\n",
              best[kOneAlone], best[kOneBesideIdle], mostConnections);
  std::printf("info minimal_same_library_64_connections: %.0f req/s\n", best[kMinimal64]);
  const auto echoSpread = middleHalf(ratios[kVsEcho]), minimalSpread = middleHalf(ratios[kVsMinimal]);
  std::printf("info rpc_64_connections_vs_echo: middle half of %zu pairs %.2f-%.2f x\n", ratios[kVsEcho].size(),
              echoSpread.first, echoSpread.second);
  goal("rpc_64_connections_vs_echo", median(ratios[kVsEcho]), "x", "%.2f", 0.8);
  std::printf("info rpc_64_connections_vs_minimal_same_library: middle half of %zu pairs %.2f-%.2f x\n",
              ratios[kVsMinimal].size(), minimalSpread.first, minimalSpread.second);
  goal("rpc_64_connections_vs_minimal_same_library", median(ratios[kVsMinimal]), "x", "%.2f", 1.0);
  // 100k requests per second where the baseline leaves room for them at 0.8x.
  if (echo * 0.8 >= 100000) {
    goal("rpc_64_connections", http, "req/s", "%.0f", 100000);
  } else {
    std::printf("info rpc_64_connections: %.0f req/s; the 100000 req/s goal needs a baseline of 125000 req/s\n", http);
  }
  goal("rpc_one_client_beside_2000_idle", median(ratios[kBesideIdle]), "x", "%.2f", 0.5);
  std::printf("info rpc_one_client_alone: %.0f req/s, beside 64 never-reading clients: %.0f req/s\n",
              best[kOneAloneToo], best[kOneBesideFlood]);
  if (ratios[kBesideFlood].empty()) {
    std::printf("info rpc_beside_64_never_reading: not run\n");
  } else {
    goal("rpc_resident_growth_beside_64_never_reading", double(peakResident - floodStartResident) / (1 << 20), "MiB",
         "%.1f", 32, /*atMost=*/true);
    goal("rpc_one_client_beside_64_never_reading", median(ratios[kBesideFlood]), "x", "%.2f", 0.5);
  }
  std::printf("info rpc_fresh_shh_info: alone %.0f req/s, beside 300 body-stalling %.0f req/s, beside 300 never-reading "
              "%.0f req/s\n",
              bestFresh, bestFreshBesideStalling, bestFreshBesideNeverReading);
  if (ratios[kBesideStalling].empty()) {
    std::printf("info rpc_fresh_shh_info_beside_300_body_stalling: not run\n");
  } else {
    goal("rpc_fresh_shh_info_beside_300_body_stalling", median(ratios[kBesideStalling]), "x", "%.2f", 0.5);
  }
  if (ratios[kBesideNeverReading].empty()) {
    std::printf("info rpc_fresh_shh_info_beside_300_never_reading: not run\n");
  } else {
    goal("rpc_fresh_shh_info_beside_300_never_reading", median(ratios[kBesideNeverReading]), "x", "%.2f", 0.5);
  }
  if (residentBeside130k == 0) {
    std::printf("info rpc_resident_beside_200_never_reading_130k: not run\n");
  } else {
    goal("rpc_resident_beside_200_never_reading_130k", double(residentBeside130k) / (1 << 20), "MiB", "%.1f", 96,
         /*atMost=*/true);
  }
  return 0;
}
