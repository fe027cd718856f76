// The ruvonode program, run as a subprocess on loopback with free ports, and
// its built-in fleet tables.
#include "ruvo/ruvonode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "eth/keys.hpp"
#include "ruvo/node_process.hpp"
#include "ruvo/run_program.hpp"

namespace {

using testsupport::freeNodePort;
using testsupport::NodeProcess;
using testsupport::rpcCall;

const std::string Exe = std::string(RUVO_BINARY_DIR) + "/ruvonode";

// A node on free ports with a fixed key, logging at INFO.
struct NodeSpec {
  uint16_t port = freeNodePort();
  uint16_t rpcPort = freeNodePort();
  eth::keys::KeyPair keys = eth::keys::newKeyPair();

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--log-level:INFO", "--tcp-port:" + std::to_string(port),
                                  "--udp-port:" + std::to_string(port), "--rpc-port:" + std::to_string(rpcPort),
                                  "--nodekey:" + eth::keys::secretToHex(keys.seckey)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string url(const char* ip = "127.0.0.1") const {
    return "enode://" + eth::keys::toString(keys.pubkey) + "@" + ip + ":" + std::to_string(port);
  }
};

// ---- fleets ------------------------------------------------------------------

TEST(Fleets, PlaceholderUrlsOfTheDeploymentForm) {
  struct Count {
    ruvo::Fleet fleet;
    size_t boot, statics;
  } counts[] = {{ruvo::Fleet::none, 0, 0}, {ruvo::Fleet::beta, 6, 24}, {ruvo::Fleet::staging, 3, 3}};
  // Documentation ranges only (RFC 5737), port 443, no discport.
  const std::regex form(R"(enode://[0-9a-f]{128}@(192\.0\.2|198\.51\.100|203\.0\.113)\.(\d{1,3}):443)");
  std::set<std::string> all, keys, addresses;
  size_t total = 0;
  for (const Count& c : counts) {
    const ruvo::FleetNodes f = ruvo::fleetNodes(c.fleet);
    EXPECT_EQ(f.bootNodes.size(), c.boot);
    EXPECT_EQ(f.staticNodes.size(), c.statics);
    for (auto list : {f.bootNodes, f.staticNodes}) {
      for (std::string_view text : list) {
        const std::string t(text);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, form)) << t;
        EXPECT_LE(std::stoi(m[2].str()), 255) << t;
        // A real public key: the text parses as an enode.
        eth::p2p::ENode e;
        EXPECT_EQ(eth::p2p::initENode(t, e), eth::p2p::ENodeStatus::Success) << t;
        all.insert(t);
        keys.insert(t.substr(8, 128));
        addresses.insert(t.substr(t.find('@')));
        ++total;
      }
    }
  }
  EXPECT_EQ(total, 36u);
  EXPECT_EQ(all.size(), 36u);
  EXPECT_EQ(keys.size(), 36u);
  EXPECT_EQ(addresses.size(), 36u);
}

TEST(Fleets, BootNodeTextsParseInOrderWithDuplicates) {
  const std::string a = "enode://" + eth::keys::toString(eth::keys::newKeyPair().pubkey) + "@127.0.0.1:30303";
  const auto nodes = ruvo::setBootNodes({a, a});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(eth::p2p::toString(nodes[1]), a);
  EXPECT_THROW(ruvo::setBootNodes({a, "enode://1@127.0.0.1:1"}), eth::p2p::ENodeException);
}

// ---- start-up failures -------------------------------------------------------

TEST(Ruvonode, BadNodeTextsAndDebugEnodeEndTheProgramWithOneClearLine) {
  const NodeSpec n;
  const std::string good = NodeSpec().url();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string text;
  } cases[] = {
      {{"--bootnodes:enode://abc@127.0.0.1:30303"}, {}, "Incorrect node id"},
      {{"--bootnodes:" + good, "--bootnodes:enode://" + std::string(128, 'a') + "@127.0.0.1:x"}, {}, "Incorrect"},
      {{"--staticnodes:" + good, "--staticnodes:" + good, "--staticnodes:http://127.0.0.1"}, {}, "Incorrect"},
      {{}, {"ETH_DEBUG_ENODE=enode://zz@127.0.0.1:1"}, "ETH_DEBUG_ENODE"},
  };
  for (const Case& c : cases) {
    const auto r = testsupport::runProgram(Exe, n.args(c.args), c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ENodeException"), std::string::npos) << r.err;
    // One line: no trace of a crash or of an abort.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Ruvonode, AnRpcPortInUseEndsTheProgramWithItsReport) {
  const NodeSpec n;
  // Someone else already listens on the RPC port.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(n.rpcPort);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  const auto r = testsupport::runProgram(Exe, n.args({"--rpc", "--discovery:off"}));
  ::close(other);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Unable to create server! [RpcBindError]"), std::string::npos) << r.err;
}

TEST(Ruvonode, ATakenRlpxOrDiscoveryPortEndsTheProgram) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const NodeSpec n;
    // Someone else already holds the node's TCP or UDP port.
    const int other = ::socket(AF_INET, type, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(n.port);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(other, 1), 0);
    }
    const auto r = testsupport::runProgram(Exe, n.args(type == SOCK_STREAM ? std::vector<std::string>{"--discovery:off"}
                                                                           : std::vector<std::string>{"--no-listen"}));
    ::close(other);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Address already in use [TransportOsError]"), std::string::npos) << r.err;
  }
}

// ---- running nodes -------------------------------------------------------------

TEST(Ruvonode, TheListenerLineCarriesTheEnodeUrl) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args({"--discovery:off"}));
  ASSERT_TRUE(p.waitForOutput("RLPx listener up")) << p.out() << p.err();
  ASSERT_TRUE(p.waitForOutput(n.url("0.0.0.0"))) << p.out();
  EXPECT_TRUE(p.waitForOutput("Discovery disabled")) << p.out();
  EXPECT_TRUE(p.running());
}

TEST(Ruvonode, WithoutListeningThereIsNoListenerLine) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args({"--no-listen", "--discovery:off"}));
  ASSERT_TRUE(p.waitForOutput("Discovery disabled")) << p.out() << p.err();
  EXPECT_EQ(p.out().find("RLPx listener up"), std::string::npos);
  EXPECT_TRUE(p.running());
}

TEST(Ruvonode, DiscoveryWithoutBootNodesSkipsTheBootstrap) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args());
  EXPECT_TRUE(p.waitForOutput("Skipping discovery bootstrap, no bootnodes provided")) << p.out() << p.err();
  EXPECT_TRUE(p.running());
}

TEST(Ruvonode, OptionSetsThatStartAndAnswerRpc) {
  struct Case {
    std::vector<std::string> args;
    std::string line;    // an INFO line the node writes at start
    std::string answer;  // a part of the shh_info answer
  } cases[] = {
      {{"--rpc", "--whisper-bridge"}, "RLPx listener up", "\"maxMessageSize\":1048576"},
      {{"--rpc", "--bootnode-only", "--discovery:off"}, "Discovery disabled", "Ruvo protocol not enabled"},
      {{"--rpc", "--no-listen", "--discovery:off"}, "Discovery disabled", "\"minPow\":0.002"},
  };
  for (const Case& c : cases) {
    const NodeSpec n;
    NodeProcess p(Exe, n.args(c.args));
    ASSERT_TRUE(p.waitForOutput(c.line)) << p.out() << p.err();
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      answer = rpcCall(n.rpcPort, "shh_info");
      if (answer.empty()) ::usleep(20000);
    }
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_TRUE(p.running()) << p.err();
  }
}

TEST(Ruvonode, RpcBeyondLoopbackIsWarnedAbout) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args({"--rpc", "--rpc-address:0.0.0.0", "--discovery:off"}));
  EXPECT_TRUE(p.waitForOutput("no authentication")) << p.out() << p.err();
  const NodeSpec quiet;
  NodeProcess q(Exe, quiet.args({"--rpc", "--discovery:off"}));
  ASSERT_TRUE(q.waitForOutput("Creating server on")) << q.out();
  EXPECT_EQ(q.out().find("no authentication"), std::string::npos);
}

// Two nodes linked by a static node, a message posted on one read on the other.
TEST(Ruvonode, TwoNodesRelayAPostedMessage) {
  const NodeSpec a, b;
  NodeProcess pb(Exe, b.args({"--rpc", "--discovery:off"}));
  ASSERT_TRUE(pb.waitForOutput("RLPx listener up")) << pb.out() << pb.err();
  NodeProcess pa(Exe, a.args({"--rpc", "--discovery:off", "--staticnodes:" + b.url()}));
  ASSERT_TRUE(pa.waitForOutput("Creating server on")) << pa.out() << pa.err();

  auto call = [](uint16_t port, const std::string& method, const std::string& params) {
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      answer = rpcCall(port, method, params);
      if (answer.empty()) ::usleep(20000);
    }
    return answer;
  };
  auto result = [](const std::string& answer) {
    const std::regex text(R"re("result":"([^"]*)")re");
    std::smatch m;
    return std::regex_search(answer, m, text) ? m[1].str() : std::string();
  };
  ASSERT_NE(call(a.rpcPort, "shh_info", "[]").find("\"minPow\""), std::string::npos);
  const std::string keyIdA = result(call(a.rpcPort, "shh_newSymKey", "[]"));
  ASSERT_FALSE(keyIdA.empty());
  const std::string key = result(call(a.rpcPort, "shh_getSymKey", "[\"" + keyIdA + "\"]"));
  ASSERT_EQ(key.size(), 66u);
  const std::string keyIdB = result(call(b.rpcPort, "shh_addSymKey", "[\"" + key + "\"]"));
  ASSERT_FALSE(keyIdB.empty());
  const std::string filter = result(call(
      a.rpcPort, "shh_newMessageFilter", "[{\"symKeyID\":\"" + keyIdA + "\",\"topics\":[\"0x12345678\"]}]"));
  ASSERT_FALSE(filter.empty());

  // Posted until the session is up and the relay has carried one over.
  const std::string post = "[{\"symKeyID\":\"" + keyIdB +
                           "\",\"ttl\":30,\"topic\":\"0x12345678\",\"payload\":\"0x68656c6c6f\","
                           "\"powTime\":0.2,\"powTarget\":0.002}]";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (got.find("0x68656c6c6f") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(call(b.rpcPort, "shh_post", post).find("\"result\":true"), std::string::npos);
    for (int i = 0; i < 10 && got.find("0x68656c6c6f") == std::string::npos; ++i) {
      ::usleep(100000);
      got = call(a.rpcPort, "shh_getFilterMessages", "[\"" + filter + "\"]");
    }
  }
  EXPECT_NE(got.find("\"payload\":\"0x68656c6c6f\""), std::string::npos) << got << pa.out() << pb.out();
  EXPECT_TRUE(pa.running());
  EXPECT_TRUE(pb.running());
}

}  // namespace
