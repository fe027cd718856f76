// tamsel's flow against two real ruvonode processes peered over loopback.
#include <gtest/gtest.h>

#include <string>

#include "ruvo/node_process.hpp"
#include "ruvo/run_program.hpp"
#include "support/held_port.hpp"

namespace {

// A key pair for the receiving node, so that the sender can name its enode.
const std::string kReceiverKey = "5bd07bad19e387828c30be454c69323df82ad5cb58b58554a6b7e65534d09b24";
const std::string kReceiverPub =
    "7a0e0f4d731f3e5542157ceebd723f0536d4ea9db7c5dfccb12a84f89ddd9ee773db06c738e1ecb4570ac747b610f083e86634a11036e9c732fa6a1aade7889a";

const std::string kNode = RUVO_BINARY_DIR "/ruvonode";
const std::string kFlow = RUVO_BINARY_DIR "/tamsel-check";

// Every port from the system; the tests read back what each node got.
std::vector<std::string> nodeArgs() { return {"--rpc", "--rpc-port=0", "--tcp-port=0", "--udp-port=0"}; }

TEST(TamselEndToEndTest, APostThroughOneNodeArrivesAtTheOther) {
  auto argsA = nodeArgs();
  argsA.push_back("--nodekey=" + kReceiverKey);
  testsupport::NodeProcess receiver(kNode, argsA);
  // The receiver listens first, so that the sender's first dial of its static
  // node meets it (a later one would too, a redial delay later).
  const uint16_t tcpA = receiver.listenerPort(), rpcA = receiver.tcpListenerOn();
  ASSERT_NE(tcpA, 0) << receiver.out() << receiver.err();
  ASSERT_NE(rpcA, 0) << receiver.out() << receiver.err();
  auto argsB = nodeArgs();
  argsB.push_back("--staticnodes=enode://" + kReceiverPub + "@127.0.0.1:" + std::to_string(tcpA));
  testsupport::NodeProcess sender(kNode, argsB);
  const uint16_t rpcB = sender.tcpListenerOn();
  ASSERT_NE(rpcB, 0) << sender.out() << sender.err();

  const auto r = testsupport::runProgram(kFlow, {std::to_string(rpcB), std::to_string(rpcA), "3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nsender:\n" << sender.out() << "\nreceiver:\n" << receiver.out();
  EXPECT_NE(r.out.find("Received message"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("@[69, 135, 150, 50]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("5e2b9c7a4f1d8e3b6a0c9f2e7d4b1a8c5f3e6d9b2a7c4e1f8d5b3a6c9e2f7d4b"), std::string::npos);
}

TEST(TamselEndToEndTest, NoReceivingNodeEndsBeforeAnyPost) {
  testsupport::NodeProcess sender(kNode, nodeArgs());
  const uint16_t rpcB = sender.tcpListenerOn();
  ASSERT_NE(rpcB, 0) << sender.out() << sender.err();
  // Bound and held but never listening: a dial to it is refused.
  const testsupport::HeldPort held(SOCK_STREAM);
  ASSERT_NE(held.port, 0);
  const uint16_t nobody = held.port;
  const auto r = testsupport::runProgram(kFlow, {std::to_string(rpcB), std::to_string(nobody), "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("shh_post"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[TransportOsError]"), std::string::npos) << r.err;
  EXPECT_EQ(sender.out().find("shh_post"), std::string::npos);
}

}  // namespace
