// Round trips of the node's shh_ API over one keep-alive HTTP connection on
// loopback: shh_post (symmetric key, powTime 0) followed by
// shh_getFilterMessages of a filter that receives it, beside shh_info on the
// same connection as the baseline. One thread: the client runs as a
// coroutine on the node's own loop; sealing uses the node's worker threads.
//
// Fair sealing: eight posts with powTime 60 seal (sent to the router in
// process, and cancelled after each measurement so the run takes seconds, not
// a minute), then one post with powTime 0.2 goes over HTTP: its answer time,
// and the shh_info round trips on another connection while it seals beside
// those of the idle node in the same round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "eth/p2p.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/seal_worker.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "json_rpc/router.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "ostrel/rpc/ruvo.hpp"
#include "scrivel/scrivel.hpp"

namespace {

using horlo::Future;
using horlo::Rc;
using horlo::StreamTransport;
using json_rpc::Json;

std::string request(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t contentLengthOf(const char* head, size_t n) {
  const std::string_view h(head, n);
  const auto p = h.find("Content-Length: ");
  if (p == std::string_view::npos) return 0;
  size_t v = 0;
  for (size_t i = p + 16; i < n && h[i] >= '0' && h[i] <= '9'; ++i) v = v * 10 + static_cast<size_t>(h[i] - '0');
  return v;
}

// One request and its whole answer; the answer's body is left in `body`.
Future<void> roundTrip(Rc<StreamTransport> t, const std::string* text, std::string* body) {
  static const toolbin::Bytes mark{'\r', '\n', '\r', '\n'};
  std::vector<char> head(8192);
  Future<int64_t> writing = horlo::write(t, *text);
  co_await writing;
  Future<int64_t> reading = horlo::readUntil(t, head.data(), static_cast<int64_t>(head.size()), mark);
  const int64_t n = co_await reading;
  body->resize(contentLengthOf(head.data(), static_cast<size_t>(n)));
  Future<void> rest = horlo::readExactly(t, body->data(), static_cast<int64_t>(body->size()));
  co_await rest;
}

// `count` runs of the request sequence `texts`, one request after another.
Future<int64_t> client(Rc<StreamTransport> t, std::vector<std::string> texts, int64_t count, int64_t* messages) {
  std::string body;
  int64_t trips = 0;
  for (int64_t i = 0; i < count; ++i) {
    for (const std::string& text : texts) {
      Future<void> trip = roundTrip(t, &text, &body);
      co_await trip;
      ++trips;
      if (body.find("\"payload\":") != std::string::npos) ++*messages;
    }
  }
  co_return trips;
}

// A node object with the Ruvo capability, as the node program makes one.
eth::p2p::EthereumNodeRef ruvoNode() {
  using namespace eth::p2p;
  initRlpx();
  initRuvo();
  EthereumNodeRef node = newEthereumNode({.keys = eth::keys::newKeyPair(), .clientId = "bench"});
  addCapability(*node, RuvoProtocol);
  RuvoConfig config;
  config.powRequirement = 0;  // posts sealed for no time must be queued
  configureRuvo(*node, config);
  return node;
}

struct Setup {
  eth::p2p::EthereumNodeRef node = ruvoNode();
  Rc<json_rpc::RpcHttpServer> server;
  Rc<StreamTransport> connection;
  Rc<StreamTransport> second;  // the timed post's own connection
  std::string postText, pollText, infoText;
  std::string shortPostText;              // powTime 0.2, over HTTP
  std::vector<std::string> longPostLines;  // powTime 60, to the router

  Setup() {
    server = json_rpc::newRpcHttpServer({horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 0)});
    ostrel::WhisperKeysRef keys = ostrel::newRuvoKeys();
    ostrel::setupRuvoRPC(node, keys, *server);
    json_rpc::start(server);
    connection = horlo::waitFor(horlo::connect(server->servers.at(0)->local));
    const std::string key = call("shh_generateSymKeyFromPassword", R"(["bench"])");
    const std::string filter =
        call("shh_newMessageFilter", R"([{"symKeyID":")" + key + R"(","topics":["0x01020304"]}])");
    postText = request(R"({"jsonrpc":"2.0","id":1,"method":"shh_post","params":[{"symKeyID":")" + key +
                       R"(","ttl":60,"topic":"0x01020304","payload":"0x68656c6c6f20776f726c64","powTime":0.0,)"
                       R"("powTarget":0.0}]})");
    pollText = request(R"({"jsonrpc":"2.0","id":2,"method":"shh_getFilterMessages","params":[")" + filter + R"("]})");
    infoText = request(R"({"jsonrpc":"2.0","id":3,"method":"shh_info","params":[]})");
    second = horlo::waitFor(horlo::connect(server->servers.at(0)->local));
    shortPostText = request(postLine(key, 4, 0.2));
    for (int i = 0; i < 8; ++i) longPostLines.push_back(postLine(key, 10 + i, 60.0));
  }

  static std::string postLine(const std::string& key, int id, double powTime) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", powTime);
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"shh_post","params":[{"symKeyID":")" + key +
           R"(","ttl":120,"topic":"0x01020304","payload":"0x)" + std::to_string(1000 + id) + R"(","powTime":)" +
           time + R"(,"powTarget":0.0}]})";
  }

  // The string result of one call made while setting up.
  std::string call(const std::string& method, const std::string& params) {
    const std::string text = request(R"({"jsonrpc":"2.0","id":0,"method":")" + method + R"(","params":)" + params + "}");
    std::string body;
    horlo::waitFor(roundTrip(connection, &text, &body));
    const Json answer = json_rpc::parseJson(body);
    if (!answer["result"].is_string()) {
      std::fprintf(stderr, "set-up call failed: %s\n", body.c_str());
      std::exit(1);
    }
    return answer["result"].get<std::string>();
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // lives until the process ends, like the node's server
  return *s;
}

double bestRate[2] = {0, 0};
int64_t delivered = 0;
int64_t polls = 0;

void run(benchmark::State& state, std::vector<std::string> texts, int64_t count, double& best) {
  Setup& s = setup();
  int64_t trips = 0;
  for (auto _ : state) {
    // An empty queue takes every post, so each poll finds the message just posted.
    eth::p2p::Queue& queue = *eth::p2p::getNetworkState<eth::p2p::RuvoNetwork>(*s.node)->queue;
    queue.items.clear();
    queue.itemHashes.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t n = horlo::waitFor(client(s.connection, texts, count, &delivered));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(n) / secs);
    trips += n;
    if (texts.size() == 2) polls += count;
  }
  state.SetItemsProcessed(trips);
}

void BM_PostThenPoll(benchmark::State& state) {
  run(state, {setup().postText, setup().pollText}, 200, bestRate[0]);  // fewer than the queue holds
}
BENCHMARK(BM_PostThenPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the cheapest method that reads the node's Ruvo state.
void BM_InfoBaseline(benchmark::State& state) { run(state, {setup().infoText}, 1000, bestRate[1]); }
BENCHMARK(BM_InfoBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// shh_info round trips until `until` has finished.
Future<int64_t> infoWhile(Rc<StreamTransport> t, const std::string* text, horlo::FutureBase until) {
  std::string body;
  int64_t trips = 0;
  while (!until.finished()) {
    Future<void> trip = roundTrip(t, text, &body);
    co_await trip;
    ++trips;
  }
  co_return trips;
}

// One post's round trip; its answer and the seconds it took.
Future<double> timedPost(Rc<StreamTransport> t, const std::string* text, std::string* body) {
  const auto t0 = std::chrono::steady_clock::now();
  Future<void> trip = roundTrip(t, text, body);
  co_await trip;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Round {
  double answer = 0;     // seconds until the short post's answer
  double infoRatio = 0;  // info round trips per second while it sealed, over the idle node's
};
std::vector<Round> rounds;
int64_t shortPostsRefused = 0;

void BM_ShortPostBesideLongOnes(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      // The idle node: shh_info alone for a slice as long as the post's time.
      auto t0 = std::chrono::steady_clock::now();
      const int64_t idleTrips = horlo::waitFor(infoWhile(s.connection, &s.infoText, horlo::sleepAsync(horlo::milliseconds(200))));
      const double idleRate = static_cast<double>(idleTrips) / secondsSince(t0);

      std::vector<Future<std::string>> longPosts;
      for (const std::string& line : s.longPostLines) longPosts.push_back(json_rpc::route(&s.server->router, line));
      std::string body;
      t0 = std::chrono::steady_clock::now();
      Future<double> posting = timedPost(s.second, &s.shortPostText, &body);
      const int64_t busyTrips = horlo::waitFor(infoWhile(s.connection, &s.infoText, posting));
      const double busyRate = static_cast<double>(busyTrips) / secondsSince(t0);
      const double answer = horlo::waitFor(posting);
      if (body.find("\"result\":true") == std::string::npos) ++shortPostsRefused;
      rounds.push_back({answer, idleRate > 0 ? busyRate / idleRate : 0.0});

      // Stop the long posts; their workers end at their next nonce.
      for (const auto& f : longPosts)
        if (!f.finished()) f.cancel();
      for (int i = 0; i < 2000 && eth::p2p::sealsInFlight() > 0; ++i)
        horlo::waitFor(horlo::sleepAsync(horlo::milliseconds(1)));
    }
  }
}
BENCHMARK(BM_ShortPostBesideLongOnes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The median of `v` and the min-max of its middle half.
struct Spread {
  double median = 0, lo = 0, hi = 0;
};
Spread spread(std::vector<double> v) {
  Spread out;
  if (v.empty()) return out;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  out.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  out.lo = v[n / 4];
  out.hi = v[n - 1 - n / 4];
  return out;
}

class PlainReporter : public benchmark::ConsoleReporter {
public:
  PlainReporter() : ConsoleReporter(OO_None) {}
};

}  // namespace

int main(int argc, char** argv) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  // The server writes INFO lines per request; this measures the API, not the log writer.
  scrivel::setLogLevel(scrivel::LogLevel::WARN);
  benchmark::Initialize(&argc, argv);
  PlainReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double ratio = bestRate[1] > 0 ? bestRate[0] / bestRate[1] : 0.0;
  std::printf("info post_then_poll: %.0f round trips/s (each post and each poll one); %lld of %lld polls found their message\n",
              bestRate[0], static_cast<long long>(delivered), static_cast<long long>(polls));
  std::printf("info shh_info: %.0f round trips/s\n", bestRate[1]);
  std::printf("goal post_poll_vs_info: %.2f x (target >= 0.5) %s\n", ratio, ratio >= 0.5 ? "ok" : "short");
  if (!rounds.empty()) {
    std::vector<double> answers, ratios;
    for (const Round& r : rounds) {
      answers.push_back(r.answer);
      ratios.push_back(r.infoRatio);
    }
    const Spread a = spread(answers), q = spread(ratios);
    std::printf("info short_post: powTime 0.2 s beside 8 posts of powTime 60 s (cancelled after each of %zu rounds); "
                "answer median %.3f s, middle half %.3f-%.3f s; %lld answers not true\n",
                rounds.size(), a.median, a.lo, a.hi, static_cast<long long>(shortPostsRefused));
    std::printf("info info_during_sealing: median %.2f x the idle node's shh_info rate, middle half %.2f-%.2f\n",
                q.median, q.lo, q.hi);
    const bool answered = shortPostsRefused == 0 && a.median <= 1.2;
    std::printf("goal short_post_answer: %.3f s (powTime 0.2; target <= 1.2) %s\n", a.median, answered ? "ok" : "short");
    std::printf("goal info_during_sealing_vs_idle: %.2f x (target >= 0.5) %s\n", q.median, q.median >= 0.5 ? "ok" : "short");
  }
  return 0;
}
