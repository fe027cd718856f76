// Node discovery v4 over UDP: the signed packet format and the endpoint that
// sends and receives it for the Kademlia protocol.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "eth/p2p/kademlia.hpp"
#include "horlo/transports/datagram.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p {

enum class CommandId : uint8_t { cmdPing = 1, cmdPong = 2, cmdFindNode = 3, cmdNeighbours = 4 };
const char* name(CommandId c) noexcept;
void formatLogValue(std::string& out, CommandId c);

// A malformed discovery packet (recoverable).
TB_DECLARE_ERROR(DiscProtocolError, toolbin::CatchableError);

inline constexpr std::size_t HeaderSize = 98;  // hash, signature, type
inline constexpr double PacketLifetime = 60.0;
inline constexpr std::size_t NeighboursBatchSize = 12;
// Entries read from one neighbours packet; a lookup wants no more than 16.
inline constexpr int64_t MaxNeighboursPerPacket = 16;
inline constexpr horlo::Duration DiscoveryLookupPause{3'000'000'000};  // 3 s
inline constexpr int64_t DiscoveryBufferSize = 65536;

// One entry of a neighbours packet.
struct Neighbour {
  horlo::IpAddress ip;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  keys::PublicKey pk;
};
void formatLogValue(std::string& out, const Neighbour& n);

// ---- packets ----
toolbin::Bytes pack(CommandId cmdId, toolbin::ByteView payload, const keys::PrivateKey& pk);
bool validateMsgHash(toolbin::ByteView msg, ciphra::MDigest& msgHash);
bool recoverMsgPublicKey(toolbin::ByteView msg, keys::PublicKey& pk);
std::pair<CommandId, toolbin::Bytes> unpack(toolbin::ByteView msg);
uint32_t expiration();
bool expirationValid(CommandId cmdId, toolbin::ByteView rlpEncodedPayload);

// The id a 64-byte find_node target names: our form is 32 zero bytes and the
// id; other implementations send a public key, whose id is its Keccak-256.
NodeId findNodeTarget(toolbin::ByteView target);

toolbin::Bytes encodePing(const Address& from, const Address& to, uint32_t expiration);
toolbin::Bytes encodePong(const Address& to, const ciphra::MDigest& pingHash, uint32_t expiration);
toolbin::Bytes encodeFindNode(const toolbin::ByteArray<64>& target, uint32_t expiration);
toolbin::Bytes encodeNeighbours(const std::vector<Neighbour>& nodes, uint32_t expiration);

// ---- endpoint ----
class DiscoveryProtocol : public horlo::RcObject, public DiscoveryWire {
public:
  DiscoveryProtocol(const keys::PrivateKey& privKey, const Address& address, const std::vector<ENode>& bootstrapNodes);

  keys::PrivateKey privKey;
  Address address;
  std::vector<Node> bootstrapNodes;
  Node thisNode;
  KademliaRef kademlia;
  horlo::Rc<horlo::DatagramTransport> transp;

  toolbin::Bytes sendPing(const Node& n) override;
  void sendPong(const Node& n, const ciphra::MDigest& token) override;
  void sendFindNode(const Node& n, const NodeId& targetNodeId) override;
  void sendNeighbours(const Node& node, const std::vector<Node>& neighbours) override;
  void send(const Node& n, toolbin::Bytes data);

  // Checks one datagram and hands it to the Kademlia protocol; raises
  // DiscProtocolError or an RlpError for a malformed packet.
  void receive(const Address& a, const toolbin::Bytes& msg);

  std::vector<Node> randomNodes(std::size_t count) { return kademlia->randomNodes(count); }
};
using DiscoveryRef = horlo::Rc<DiscoveryProtocol>;

DiscoveryRef newDiscoveryProtocol(const keys::PrivateKey& privKey, const Address& address,
                                  const std::vector<ENode>& bootstrapNodes);
// Binds the UDP port of the own address on all IPv4 interfaces (tests pass a
// loopback address); raises TransportOsError.
void open(DiscoveryRef d, horlo::IpAddress bindIp = {});
horlo::Future<void> bootstrap(DiscoveryRef d);
horlo::Future<void> run(DiscoveryRef d);
horlo::Future<std::vector<Node>> lookupRandom(DiscoveryRef d);

}  // namespace eth::p2p
