/*
 * Checks how enode URIs become ENode values and Node handles, and how both are printed back. The
 * status-returning initENode is tested against a table of good and bad texts, then for what it
 * leaves in its output argument on failure; the throwing forms are tested for the exception type
 * and message. Most cases are built from one valid key and one address, so each bad text differs
 * from a good one in a single part. The last test shows that a Node is identified by its key and
 * not by its address.
 */
#include "eth/p2p/enode.hpp"

#include <gtest/gtest.h>

#include "eth/p2p/kademlia.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using namespace eth::p2p;

// A fixed valid key: the public key of private key 1 (the curve's generator).
const std::string K =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const std::string A = "10.3.58.6";

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ENode, ParseTable) {
  struct Case {
    std::string text;
    ENodeStatus status;
  };
  // Right length and all hex digits, but both coordinates exceed the field prime, so it passes the
  // text checks and is rejected only as a key.
  const std::string notOnCurve(128, 'f');
  // Scheme, key digits and parameter name are accepted in either case. The key must have exactly
  // 128 digits: 127 and 129 both fail. Ports must lie in 1 to 65535 without a sign, and the
  // 20-digit one would overflow even 64 bits. The host must be a literal address, and the query
  // may hold nothing but a single discport.
  const Case cases[] = {
      {"enode://" + K + "@" + A + ":30303", ENodeStatus::Success},
      {"ENODE://" + upper(K) + "@" + A + ":30303?DISCPORT=30301", ENodeStatus::Success},
      {"enode://" + K + "@[::1]:30303", ENodeStatus::Success},
      {"", ENodeStatus::InvalidUri},
      {"http://" + K + "@" + A + ":30303", ENodeStatus::InvalidScheme},
      {"//" + K + "@" + A + ":30303", ENodeStatus::InvalidScheme},
      {"enode://" + K.substr(1) + "@" + A + ":30303", ENodeStatus::InvalidNodeId},
      {"enode://" + K + "0@" + A + ":30303", ENodeStatus::InvalidNodeId},
      {"enode://" + K.substr(0, 127) + "g@" + A + ":30303", ENodeStatus::InvalidNodeId},
      {"enode://" + notOnCurve + "@" + A + ":30303", ENodeStatus::InvalidNodeId},
      {"enode://" + K + ":secret@" + A + ":30303", ENodeStatus::InvalidUri},
      {"enode://" + K + "@" + A + ":30303/", ENodeStatus::InvalidUri},
      {"enode://" + K + "@" + A + ":30303#frag", ENodeStatus::InvalidUri},
      {"enode://" + K + "@:30303", ENodeStatus::InvalidIpAddress},
      {"enode://" + K + "@localhost:30303", ENodeStatus::InvalidIpAddress},
      {"enode://" + K + "@" + A, ENodeStatus::InvalidPort},
      {"enode://" + K + "@" + A + ":0", ENodeStatus::InvalidPort},
      {"enode://" + K + "@" + A + ":65536", ENodeStatus::InvalidPort},
      {"enode://" + K + "@" + A + ":99999999999999999999", ENodeStatus::InvalidPort},
      {"enode://" + K + "@" + A + ":+30", ENodeStatus::InvalidPort},
      {"enode://" + K + "@" + A + ":30303?discport=0", ENodeStatus::InvalidDiscoveryPort},
      {"enode://" + K + "@" + A + ":30303?discport=", ENodeStatus::InvalidDiscoveryPort},
      {"enode://" + K + "@" + A + ":30303?port=1", ENodeStatus::InvalidDiscoveryPort},
      {"enode://" + K + "@" + A + ":30303?discport=1&x=2", ENodeStatus::InvalidDiscoveryPort},
  };
  for (const Case& c : cases) {
    ENode node{};
    EXPECT_EQ(initENode(c.text, node), c.status) << c.text;
  }
}

TEST(ENode, FailedParseLeavesNodeUntouchedOrKeyless) {
  ENode node{};
  // The 7 is a marker: it survives only if the failing call below returns before storing a port.
  node.address.tcpPort = 7;
  EXPECT_EQ(initENode("enode://" + K + "@:30303", node), ENodeStatus::InvalidIpAddress);
  EXPECT_EQ(node.address.tcpPort, 7);  // failed before any field was written

  // Starting from a correct node matters, because the next failure must then remove a key that was
  // already there.
  ASSERT_EQ(initENode("enode://" + K + "@" + A + ":1", node), ENodeStatus::Success);
  EXPECT_TRUE(isCorrect(node));
  EXPECT_EQ(initENode("enode://" + K + "@localhost:30303", node), ENodeStatus::InvalidIpAddress);
  EXPECT_FALSE(isCorrect(node));  // the key was parsed, then cleared
  EXPECT_EQ(initENode("enode://" + std::string(128, 'f') + "@" + A + ":1", node), ENodeStatus::InvalidNodeId);
  EXPECT_FALSE(isCorrect(node));
}

TEST(ENode, PrintsCanonicalForm) {
  // Case is normalised on output, and discport is printed because 30301 differs from the TCP port
  // 30303.
  ENode n = initENode("ENODE://" + upper(K) + "@" + A + ":30303?DISCPORT=30301");
  EXPECT_EQ(n.address.tcpPort, 30303);
  EXPECT_EQ(n.address.udpPort, 30301);
  EXPECT_EQ(toString(n), "enode://" + K + "@" + A + ":30303?discport=30301");

  // Without discport the UDP port takes the TCP value, and printing leaves the parameter out again
  // when the two are equal, so the text survives a round trip.
  n = initENode("enode://" + K + "@" + A + ":30303");
  EXPECT_EQ(n.address.udpPort, 30303);
  EXPECT_EQ(toString(n), "enode://" + K + "@" + A + ":30303");

  EXPECT_EQ(toString(initENode("enode://" + K + "@[::1]:30303")), "enode://" + K + "@[::1]:30303");

  // A TCP port of 0 cannot come from parsing, so it is set by hand. Printing then drops the
  // ":port" part but keeps discport, as 30301 still differs from 0.
  n.address.tcpPort = 0;
  n.address.udpPort = 30301;
  EXPECT_EQ(toString(n), "enode://" + K + "@" + A + "?discport=30301");

  // A default ENode has no valid key, so there is nothing to print and an exception is raised
  // instead.
  EXPECT_THROW(toString(ENode{}), ENodeException);
}

TEST(ENode, RaisingFormsAndMessages) {
  EXPECT_NO_THROW(raiseENodeError(ENodeStatus::Success));
  // Handlers are tried in order, so CatchableError has to come first: if ENodeException were ever
  // derived from it, that handler would take the exception and fail the test.
  try {
    initENode("enode://" + K + "@" + A + ":0");
    FAIL();
  } catch (const toolbin::CatchableError&) {
    FAIL() << "an enode error must not be recoverable";
  } catch (const ENodeException& e) {
    EXPECT_STREQ(e.what(), "Incorrect port number");
  }
  EXPECT_THROW(newNode(std::string_view("enode://x")), ENodeException);
}

TEST(Node, IdentityIsTheKey) {
  Node a = newNode("enode://" + K + "@" + A + ":30303?discport=30301");
  Node b = newNode("enode://" + K + "@127.0.0.1:1");
  EXPECT_EQ(a, b);
  // Equal nodes must hash equally, or hashed containers would store the same key twice under
  // different addresses.
  EXPECT_EQ(NodeHash{}(a), NodeHash{}(b));
  EXPECT_EQ(a->id, b->id);
  // A default Node holds no key, yet it can be compared and printed. It equals another default
  // Node and differs from any real one.
  EXPECT_NE(a, Node{});
  EXPECT_EQ(Node{}, Node{});
  // The port shown is the discovery port 30301, not the TCP port 30303.
  EXPECT_EQ(toString(a), "Node[" + A + ":30301]");
  EXPECT_EQ(toString(Node{}), "Node[local]");

  // The id is the big-endian reading of Keccak-256 over the raw key.
  ciphra::MDigest d = ciphra::keccak256::digest(toolbin::hexToSeqByte(K));
  // bigword::toHex drops leading zeros while the digest's hex keeps them, so they are stripped
  // before comparing: "00ab" would become "ab". Without this the test would break for a key whose
  // hash starts with a zero digit.
  EXPECT_EQ(bigword::toHex(a->id), toolbin::toHex(d.data).substr(toolbin::toHex(d.data).find_first_not_of('0')));
}

}  // namespace
