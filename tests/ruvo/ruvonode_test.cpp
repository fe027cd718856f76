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
#include "support/held_port.hpp"

namespace {

using testsupport::HeldPort;
using testsupport::NodeProcess;
using testsupport::rpcCall;

const std::string Exe = std::string(RUVO_BINARY_DIR) + "/ruvonode";

// A node with a fixed key, logging at INFO, on the ports the system hands out.
struct NodeSpec {
  eth::keys::KeyPair keys = eth::keys::newKeyPair();

  // `extra` after the defaults; a port given in `extra` replaces its default
  // (an option may not be given twice).
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--log-level:INFO", "--nodekey:" + eth::keys::secretToHex(keys.seckey)};
    for (const char* port : {"--tcp-port:", "--udp-port:", "--rpc-port:"}) {
      const bool given = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(port, 0) == 0; });
      if (!given) a.push_back(std::string(port) + "0");
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string url(uint16_t port, const char* ip = "127.0.0.1") const {
    return "enode://" + eth::keys::toString(keys.pubkey) + "@" + ip + ":" + std::to_string(port);
  }
};

// A start-up failure's report: one line on stderr, the exit handler's form.
void expectOneLineReport(const testsupport::RunResult& r, const std::string& text) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: unhandled exception: " + text + "\n");
  EXPECT_EQ(r.err.find("traceback"), std::string::npos) << r.err;
}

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

TEST(Ruvonode, BadEnodeTextsEndTheProgramBeforeAnythingIsBoundOrAnnounced) {
  const NodeSpec n;
  const std::string good = NodeSpec().url(30303);
  const std::string badPort = "enode://" + std::string(128, 'a') + "@127.0.0.1:x";
  const std::string withControls = "enode://\x1b[2J\x07@127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string report;  // the message, after "Error: unhandled exception: "
  } cases[] = {
      {{"--bootnodes:enode://abc@127.0.0.1:30303"},
       {},
       "--bootnodes: invalid enode URL \"enode://abc@127.0.0.1:30303\": Incorrect node id"},
      {{"--bootnodes:" + good, "--bootnodes:" + badPort},
       {},
       "--bootnodes: invalid enode URL \"" + badPort + "\": Incorrect port number"},
      // The good texts before the bad one are not dialled: nothing starts.
      {{"--rpc", "--staticnodes:" + good, "--staticnodes:" + good, "--staticnodes:http://127.0.0.1"},
       {},
       "--staticnodes: invalid enode URL \"http://127.0.0.1\": Incorrect scheme"},
      // Control bytes from the command line never reach the terminal raw.
      {{"--staticnodes:" + withControls},
       {},
       "--staticnodes: invalid enode URL \"enode://\\e[2J\\a@127.0.0.1:1\": Incorrect node id"},
      {{}, {"ETH_DEBUG_ENODE=enode://zz@127.0.0.1:1"},
       "ETH_DEBUG_ENODE: invalid enode URL \"enode://zz@127.0.0.1:1\": Incorrect node id"},
  };
  for (const Case& c : cases) {
    const auto r = testsupport::runProgram(Exe, n.args(c.args), c.env);
    expectOneLineReport(r, c.report + " [ENodeException]");
    for (const char* line : {"RLPx listener up", "Discovery disabled", "Skipping discovery", "Creating server on"})
      EXPECT_EQ(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  // Texts the node does not use stop nothing: a boot node only dials no static nodes.
  NodeProcess p(Exe, n.args({"--bootnode-only", "--discovery:off", "--staticnodes:enode://abc@127.0.0.1:1"}));
  EXPECT_TRUE(p.waitForOutput("Discovery disabled")) << p.out() << p.err();
  EXPECT_TRUE(p.running());
}

TEST(Ruvonode, ATakenPortEndsTheProgramWithOneLineNamingIt) {
  // Each port is taken by a socket this test binds to port 0 and holds.
  const HeldPort tcp(SOCK_STREAM, "0.0.0.0", HeldPort::Listen::Yes), udp(SOCK_DGRAM, "0.0.0.0"),
      rpc(SOCK_STREAM, "127.0.0.1", HeldPort::Listen::Yes);
  ASSERT_NE(tcp.port, 0);
  ASSERT_NE(udp.port, 0);
  ASSERT_NE(rpc.port, 0);
  const std::string inUse = "(98) Address already in use";
  const std::string tcpReport = "TCP port " + std::to_string(tcp.port) + ": " + inUse + " [TransportOsError]";
  const std::string udpReport = "UDP port " + std::to_string(udp.port) + ": " + inUse + " [TransportOsError]";
  struct Case {
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      // The report names the port that was asked for, after the shift.
      {{"--tcp-port:" + std::to_string(tcp.port - 1), "--ports-shift:1", "--discovery:off"}, tcpReport},
      {{"--udp-port:" + std::to_string(udp.port)}, udpReport},
      {{"--no-listen", "--udp-port:" + std::to_string(udp.port)}, udpReport},
      {{"--rpc", "--rpc-port:" + std::to_string(rpc.port), "--discovery:off"},
       "RPC server on 127.0.0.1:" + std::to_string(rpc.port) + ": " + inUse + " [TransportOsError]"},
      // The ports bound before the RPC server stop the program before it is made.
      {{"--rpc", "--tcp-port:" + std::to_string(tcp.port)}, tcpReport},
      {{"--rpc", "--udp-port:" + std::to_string(udp.port)}, udpReport},
      // With free network ports the RPC port still fails before the listener is announced.
      {{"--rpc", "--rpc-port:" + std::to_string(rpc.port)},
       "RPC server on 127.0.0.1:" + std::to_string(rpc.port) + ": " + inUse + " [TransportOsError]"},
  };
  for (const Case& c : cases) {
    const auto r = testsupport::runProgram(Exe, NodeSpec().args(c.args));
    expectOneLineReport(r, c.report);
    // Nothing is announced for a node that will not run.
    for (const char* line : {"RLPx listener up", "Discovery disabled", "Skipping discovery"})
      EXPECT_EQ(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    if (c.report.rfind("RPC", 0) != 0) {
      EXPECT_EQ(r.out.find("Creating server on"), std::string::npos) << r.out;
    }
  }
}

// ---- running nodes -------------------------------------------------------------

TEST(Ruvonode, TheListenerLineCarriesTheEnodeUrl) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args({"--discovery:off"}));
  const uint16_t port = p.listenerPort();
  ASSERT_NE(port, 0) << p.out() << p.err();
  // The port the system handed out, which is the one the node listens on.
  EXPECT_EQ(p.tcpListenerOn("0.0.0.0"), port);
  ASSERT_TRUE(p.waitForOutput(n.url(port, "0.0.0.0") + "?discport=0")) << p.out();
  EXPECT_TRUE(p.waitForOutput("Discovery disabled")) << p.out();
  EXPECT_TRUE(p.running());
}

// On UDP port 0 the listener line names the discovery port the system picked.
TEST(Ruvonode, OnUdpPortZeroTheListenerLineNamesTheDiscoveryPort) {
  const NodeSpec n;
  NodeProcess p(Exe, n.args());
  const uint16_t port = p.listenerPort();
  ASSERT_NE(port, 0) << p.out() << p.err();
  const uint16_t udp = testsupport::boundUdpPort(p.pid());
  ASSERT_NE(udp, 0) << p.out();
  // The two port spaces are apart: the system may hand out the same number.
  const std::string url = n.url(port, "0.0.0.0") + (udp == port ? "" : "?discport=" + std::to_string(udp));
  EXPECT_NE(p.out().find(url + "\""), std::string::npos) << url << " in\n" << p.out();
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
    const uint16_t rpcPort = p.tcpListenerOn();
    ASSERT_NE(rpcPort, 0) << p.out() << p.err();
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      answer = rpcCall(rpcPort, "shh_info");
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

// Two nodes linked by a static node, a message posted on one read on the
// other; `pow` holds the post's powTime and powTarget members.
void relayBetweenTwoNodes(const std::string& pow) {
  const NodeSpec a, b;
  NodeProcess pb(Exe, b.args({"--rpc", "--discovery:off"}));
  const uint16_t bPort = pb.listenerPort();
  ASSERT_NE(bPort, 0) << pb.out() << pb.err();
  NodeProcess pa(Exe, a.args({"--rpc", "--discovery:off", "--staticnodes:" + b.url(bPort)}));
  const uint16_t aRpc = pa.tcpListenerOn(), bRpc = pb.tcpListenerOn();
  ASSERT_NE(aRpc, 0) << pa.out() << pa.err();
  ASSERT_NE(bRpc, 0) << pb.out() << pb.err();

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
  ASSERT_NE(call(aRpc, "shh_info", "[]").find("\"minPow\""), std::string::npos);
  const std::string keyIdA = result(call(aRpc, "shh_newSymKey", "[]"));
  ASSERT_FALSE(keyIdA.empty());
  const std::string key = result(call(aRpc, "shh_getSymKey", "[\"" + keyIdA + "\"]"));
  ASSERT_EQ(key.size(), 66u);
  const std::string keyIdB = result(call(bRpc, "shh_addSymKey", "[\"" + key + "\"]"));
  ASSERT_FALSE(keyIdB.empty());
  const std::string filter = result(call(
      aRpc, "shh_newMessageFilter", "[{\"symKeyID\":\"" + keyIdA + "\",\"topics\":[\"0x12345678\"]}]"));
  ASSERT_FALSE(filter.empty());

  // Posted until the session is up and the relay has carried one over.
  const std::string post = "[{\"symKeyID\":\"" + keyIdB +
                           "\",\"ttl\":30,\"topic\":\"0x12345678\",\"payload\":\"0x68656c6c6f\"," + pow + "}]";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (got.find("0x68656c6c6f") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(call(bRpc, "shh_post", post).find("\"result\":true"), std::string::npos);
    for (int i = 0; i < 10 && got.find("0x68656c6c6f") == std::string::npos; ++i) {
      pa.readFor(50);
      pb.readFor(50);
      got = call(aRpc, "shh_getFilterMessages", "[\"" + filter + "\"]");
    }
  }
  EXPECT_NE(got.find("\"payload\":\"0x68656c6c6f\""), std::string::npos) << got << pa.out() << pb.out();
  EXPECT_TRUE(pa.running());
  EXPECT_TRUE(pb.running());
}

TEST(Ruvonode, TwoNodesRelayAPostedMessage) { relayBetweenTwoNodes("\"powTime\":0.2,\"powTarget\":0.002"); }

// web3 clients write whole numbers without a fraction: 1 is the float 1.0.
TEST(Ruvonode, TwoNodesRelayAPostWithWholeNumberProofOfWorkMembers) {
  relayBetweenTwoNodes("\"powTime\":1,\"powTarget\":1");
}

}  // namespace
