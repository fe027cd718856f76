// tamsel's flow against two real ruvonode processes peered over loopback.
#include <gtest/gtest.h>

#include <string>

#include "ruvo/node_process.hpp"
#include "ruvo/run_program.hpp"

namespace {

// A key pair for the receiving node, so that the sender can name its enode.
const std::string kReceiverKey = "5bd07bad19e387828c30be454c69323df82ad5cb58b58554a6b7e65534d09b24";
const std::string kReceiverPub =
    "7a0e0f4d731f3e5542157ceebd723f0536d4ea9db7c5dfccb12a84f89ddd9ee773db06c738e1ecb4570ac747b610f083e86634a11036e9c732fa6a1aade7889a";

const std::string kNode = RUVO_BINARY_DIR "/ruvonode";
const std::string kFlow = RUVO_BINARY_DIR "/tamsel-check";

std::vector<std::string> nodeArgs(uint16_t tcp, uint16_t rpc) {
  return {"--rpc", "--rpc-port=" + std::to_string(rpc), "--tcp-port=" + std::to_string(tcp),
          "--udp-port=" + std::to_string(tcp)};
}

TEST(TamselEndToEndTest, APostThroughOneNodeArrivesAtTheOther) {
  const uint16_t tcpA = testsupport::freeTcpPort(), rpcA = testsupport::freeTcpPort();
  const uint16_t tcpB = testsupport::freeTcpPort(), rpcB = testsupport::freeTcpPort();
  auto argsA = nodeArgs(tcpA, rpcA);
  argsA.push_back("--nodekey=" + kReceiverKey);
  testsupport::NodeProcess receiver(kNode, argsA);
  // The sender dials its static node once, at start: the receiver listens first.
  ASSERT_TRUE(receiver.waitForOutput("Creating server on")) << receiver.out() << receiver.err();
  auto argsB = nodeArgs(tcpB, rpcB);
  argsB.push_back("--staticnodes=enode://" + kReceiverPub + "@127.0.0.1:" + std::to_string(tcpA));
  testsupport::NodeProcess sender(kNode, argsB);
  ASSERT_TRUE(sender.waitForOutput("Creating server on")) << sender.out() << sender.err();

  const auto r = testsupport::runProgram(kFlow, {std::to_string(rpcB), std::to_string(rpcA), "3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nsender:\n" << sender.out() << "\nreceiver:\n" << receiver.out();
  EXPECT_NE(r.out.find("Received message"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("@[69, 135, 150, 50]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("5e2b9c7a4f1d8e3b6a0c9f2e7d4b1a8c5f3e6d9b2a7c4e1f8d5b3a6c9e2f7d4b"), std::string::npos);
}

TEST(TamselEndToEndTest, NoReceivingNodeEndsBeforeAnyPost) {
  const uint16_t tcpB = testsupport::freeTcpPort(), rpcB = testsupport::freeTcpPort();
  testsupport::NodeProcess sender(kNode, nodeArgs(tcpB, rpcB));
  ASSERT_TRUE(sender.waitForOutput("Creating server on")) << sender.out() << sender.err();
  const uint16_t nobody = testsupport::freeTcpPort();
  const auto r = testsupport::runProgram(kFlow, {std::to_string(rpcB), std::to_string(nobody), "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("shh_post"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[TransportOsError]"), std::string::npos) << r.err;
  EXPECT_EQ(sender.out().find("shh_post"), std::string::npos);
}

}  // namespace
