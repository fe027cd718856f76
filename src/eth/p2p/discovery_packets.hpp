// The discovery v4 packet: hash, signature, type and an RLP payload, with the
// records of the four payloads as they travel.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ciphra/hash.hpp"
#include "eth/keys.hpp"
#include "eth/p2p/routing_table.hpp"
#include "eth/rlp.hpp"
#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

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

// ---- payload records ----

// An item the receiver does not look at, whatever its shape.
struct Unread {};
void rlpRead(rlp::Rlp& r, Unread&);

// An address as a ping, pong or neighbours entry carries it: ip as 4 or 16
// bytes in network order, then the ports.
struct EndpointRecord {
  toolbin::Bytes ip;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  static constexpr auto fields = std::tuple{&EndpointRecord::ip, &EndpointRecord::udpPort, &EndpointRecord::tcpPort};
};
// Raises ValueError for an address of no known family.
EndpointRecord toEndpointRecord(const Address& a);

struct PingPayload {
  uint64_t version = 4;
  EndpointRecord from;
  EndpointRecord to;
  uint32_t expiration = 0;
  static constexpr auto fields =
      std::tuple{&PingPayload::version, &PingPayload::from, &PingPayload::to, &PingPayload::expiration};
};

struct PongPayload {
  EndpointRecord to;
  toolbin::ByteArray<32> pingHash{};
  uint32_t expiration = 0;
  static constexpr auto fields = std::tuple{&PongPayload::to, &PongPayload::pingHash, &PongPayload::expiration};
};

struct FindNodePayload {
  toolbin::ByteArray<64> target{};
  uint32_t expiration = 0;
  static constexpr auto fields = std::tuple{&FindNodePayload::target, &FindNodePayload::expiration};
};

// One neighbours entry: a flat list of ip, ports and the key (64 raw bytes as
// sent; a receiver also takes a 33-byte compressed key).
struct NeighbourRecord {
  toolbin::Bytes ip;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  toolbin::Bytes key;
  static constexpr auto fields = std::tuple{&NeighbourRecord::ip, &NeighbourRecord::udpPort,
                                            &NeighbourRecord::tcpPort, &NeighbourRecord::key};
};
NeighbourRecord toNeighbourRecord(const Node& n);
void formatLogValue(std::string& out, const NeighbourRecord& n);

struct NeighboursPayload {
  std::vector<NeighbourRecord> nodes;
  uint32_t expiration = 0;
  static constexpr auto fields = std::tuple{&NeighboursPayload::nodes, &NeighboursPayload::expiration};
};

// What a receiver reads of a pong, a find_node and a ping: items by position,
// any length of byte string, the rest unread.
struct PongReceived {
  Unread to;
  toolbin::Bytes pingHash;
  static constexpr auto fields = std::tuple{&PongReceived::to, &PongReceived::pingHash};
};
struct FindNodeReceived {
  toolbin::Bytes target;
  static constexpr auto fields = std::tuple{&FindNodeReceived::target};
};
struct PingReceived {
  Unread version;
  EndpointRecord from;
  static constexpr auto fields = std::tuple{&PingReceived::version, &PingReceived::from};
};

toolbin::Bytes encodePing(const Address& from, const Address& to, uint32_t expiration);
toolbin::Bytes encodePong(const Address& to, const ciphra::MDigest& pingHash, uint32_t expiration);
toolbin::Bytes encodeFindNode(const toolbin::ByteArray<64>& target, uint32_t expiration);
toolbin::Bytes encodeNeighbours(const std::vector<NeighbourRecord>& nodes, uint32_t expiration);

// The entries of a neighbours payload, at most MaxNeighboursPerPacket; none
// when item 0 is not a list. An entry that is not a list raises RlpTypeMismatch.
std::vector<NeighbourRecord> readNeighbourRecords(toolbin::ByteView payload);

// ---- packets ----

toolbin::Bytes pack(CommandId cmdId, toolbin::ByteView payload, const keys::PrivateKey& pk);
bool validateMsgHash(toolbin::ByteView msg, ciphra::MDigest& msgHash);
bool recoverMsgPublicKey(toolbin::ByteView msg, keys::PublicKey& pk);
// The type and a copy of the payload; DiscProtocolError for a datagram shorter
// than the header or an unknown type.
std::pair<CommandId, toolbin::Bytes> unpack(toolbin::ByteView msg);
uint32_t expiration();
bool expirationValid(CommandId cmdId, toolbin::ByteView rlpEncodedPayload);

// The id a 64-byte find_node target names: our form is 32 zero bytes and the
// id; other implementations send a public key, whose id is its Keccak-256.
NodeId findNodeTarget(toolbin::ByteView target);

}  // namespace eth::p2p
