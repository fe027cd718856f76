/*
 * Turns discovery messages into signed datagrams and back. Outgoing, an encode function builds a
 * payload record and serialises it to RLP, and pack puts hash, signature and type in front.
 * Incoming, validateMsgHash, recoverMsgPublicKey and unpack each work on the raw datagram and do
 * their own length check, while expirationValid, readNeighbourRecords and findNodeTarget work on
 * the payload or an item of it. No state is kept between calls. A command id should come from
 * unpack before it reaches expirationValid, which uses it as a table index.
 */
#include "eth/p2p/discovery_packets.hpp"

#include <algorithm>
#include <cmath>

#include "horlo/timer.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/byteutils.hpp"
#include "toolbin/ranges/typedranges.hpp"

namespace eth::p2p {

using toolbin::Bytes;
using toolbin::ByteView;

const char* name(CommandId c) noexcept {
  switch (c) {
    case CommandId::cmdPing: return "cmdPing";
    case CommandId::cmdPong: return "cmdPong";
    case CommandId::cmdFindNode: return "cmdFindNode";
    case CommandId::cmdNeighbours: return "cmdNeighbours";
  }
  // Reached only for a value outside 1..4; the empty name leaves the log text with just the number
  // to show.
  return "";
}

void formatLogValue(std::string& out, CommandId c) { scrivel::appendEnumText(out, name(c), static_cast<int64_t>(c)); }

namespace {

// Minimum payload list length per packet type; the expiration is the last of them.
constexpr int64_t MinListLen[4] = {4, 3, 2, 2};

// An IPv4 address occupies the first 4 bytes of the array, so only those are sent; the result's
// length, 4 or 16, is what tells a receiver the family.
Bytes ipBytes(const horlo::IpAddress& ip) {
  switch (ip.family) {
    case horlo::IpAddress::Family::IPv4: return Bytes(ip.bytes.begin(), ip.bytes.begin() + 4);
    case horlo::IpAddress::Family::IPv6: return Bytes(ip.bytes.begin(), ip.bytes.end());
  }
  // Never write a list with a silently missing item.
  throw toolbin::ValueError("IP address of unknown family");
}

rlp::Rlp readerOf(ByteView bytes) { return rlp::rlpFromBytes(toolbin::toImmutableRange(bytes)); }

}  // namespace

// ---- payload records ----

void rlpRead(rlp::Rlp& r, Unread&) { r.skipElem(); }

EndpointRecord toEndpointRecord(const Address& a) { return EndpointRecord{ipBytes(a.ip), a.udpPort, a.tcpPort}; }

NeighbourRecord toNeighbourRecord(const Node& n) {
  const Address& a = n->node.address;
  auto key = keys::getRaw(n->node.pubkey);
  return NeighbourRecord{ipBytes(a.ip), a.udpPort, a.tcpPort, Bytes(key.begin(), key.end())};
}

// A record read from a packet can hold an ip of any length. Only 4 or 16 bytes fit an IpAddress,
// so any other length is shown as hex instead of being copied into the fixed array.
void formatLogValue(std::string& out, const NeighbourRecord& n) {
  std::string ip;
  if (n.ip.size() == 4 || n.ip.size() == 16) {
    horlo::IpAddress a;
    a.family = n.ip.size() == 4 ? horlo::IpAddress::Family::IPv4 : horlo::IpAddress::Family::IPv6;
    std::copy(n.ip.begin(), n.ip.end(), a.bytes.begin());
    ip = horlo::toString(a);
  } else {
    ip = toolbin::toHex(n.ip);
  }
  std::string pk = toolbin::toHex(n.key);
  scrivel::appendRecord(out, scrivel::field("ip", ip), scrivel::field("udpPort", n.udpPort),
                        scrivel::field("tcpPort", n.tcpPort), scrivel::field("pk", pk));
}

Bytes encodePing(const Address& from, const Address& to, uint32_t exp) {
  return rlp::encode(PingPayload{4, toEndpointRecord(from), toEndpointRecord(to), exp});
}

Bytes encodePong(const Address& to, const ciphra::MDigest& pingHash, uint32_t exp) {
  return rlp::encode(PongPayload{toEndpointRecord(to), pingHash.data, exp});
}

Bytes encodeFindNode(const toolbin::ByteArray<64>& target, uint32_t exp) {
  return rlp::encode(FindNodePayload{target, exp});
}

Bytes encodeNeighbours(const std::vector<NeighbourRecord>& nodes, uint32_t exp) {
  return rlp::encode(NeighboursPayload{nodes, exp});
}

// Reads at most the first 16 entries and ignores the rest: a list of 20 yields 16 records, a list
// of 3 yields 3. The cap also bounds the reserve, whatever length the sender claims.
std::vector<NeighbourRecord> readNeighbourRecords(ByteView payload) {
  rlp::Rlp list = readerOf(payload).listElem(0);
  int64_t count = std::min(list.listLen(), MaxNeighboursPerPacket);
  std::vector<NeighbourRecord> entries;
  entries.reserve(static_cast<std::size_t>(count));
  // Must precede listElem(0) below, as an empty list has no first entry to position on.
  if (count == 0) return entries;
  rlp::Rlp entry = list.listElem(0);
  for (int64_t i = 0; i < count; ++i) {
    if (!entry.isList()) throw rlp::RlpTypeMismatch("List expected, but source RLP is not a list");
    // The end of the entry is noted before its fields are read, and the cursor is then set to it.
    // An entry with extra items after the key therefore cannot shift the start of the next one.
    int64_t next = entry.currentElemEnd();
    entries.push_back(rlp::read<NeighbourRecord>(entry));
    entry.position = next;
  }
  return entries;
}

// ---- packets ----

Bytes pack(CommandId cmdId, ByteView payload, const keys::PrivateKey& pk) {
  // hash | signature | type | payload, with the signed part in place at offset 97
  Bytes packet(HeaderSize + payload.size());
  // The order of steps matters: type and payload must be in place before signing, since the
  // signature covers bytes 97 to the end. The hash covers bytes 32 to the end, signature included,
  // so it comes last.
  packet[97] = static_cast<uint8_t>(cmdId);
  std::copy(payload.begin(), payload.end(), packet.begin() + HeaderSize);
  auto sig = keys::getRaw(keys::signMessage(pk, ByteView(packet).subspan(97)));
  std::copy(sig.begin(), sig.end(), packet.begin() + 32);
  ciphra::MDigest h = ciphra::keccak256::digest(ByteView(packet).subspan(32));
  std::copy(h.data.begin(), h.data.end(), packet.begin());
  return packet;
}

// On a datagram of at least header length, msgHash receives the hash the packet carries, even when
// the comparison then fails; use it only after a true result. A shorter datagram leaves it
// untouched.
bool validateMsgHash(ByteView msg, ciphra::MDigest& msgHash) {
  if (msg.size() < HeaderSize) return false;
  std::copy_n(msg.begin(), 32, msgHash.data.begin());
  return ciphra::keccak256::digest(msg.subspan(32)) == msgHash;
}

// The sender's key is not in the packet; it is recovered from the 65 signature bytes at 32..96 and
// the digest of type and payload. The leading hash is not checked here, that is validateMsgHash's
// part.
bool recoverMsgPublicKey(ByteView msg, keys::PublicKey& pk) {
  if (msg.size() < HeaderSize) return false;
  ciphra::MDigest h = ciphra::keccak256::digest(msg.subspan(97));
  return keys::recoverSignatureKey(msg.subspan(32, 65), h.data, pk) == keys::EthKeysStatus::Success;
}

std::pair<CommandId, Bytes> unpack(ByteView msg) {
  if (msg.size() < HeaderSize) throw DiscProtocolError("Packet shorter than its header");
  uint8_t type = msg[97];
  // Tested before the cast, so a CommandId returned from here is one of the four members and fits
  // the table in expirationValid.
  if (type < 1 || type > 4) throw DiscProtocolError("Unsupported packet id");
  return {static_cast<CommandId>(type), Bytes(msg.begin() + HeaderSize, msg.end())};
}

uint32_t expiration() {
  // Whole seconds, rounded down: a clock of 1000.7 gives 1060. Going through the 64-bit integers
  // keeps the low 32 bits of a large time, where a direct conversion from double would be
  // undefined.
  double t = std::trunc(horlo::epochTime() + PacketLifetime);
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

// False means a well-formed but expired packet; a malformed one throws. The expiration sits at the
// last required position, so for a ping (minimum 4) item 3 is read, and items after it are
// ignored.
bool expirationValid(CommandId cmdId, ByteView rlpEncodedPayload) {
  if (rlpEncodedPayload.empty()) throw DiscProtocolError("RLP stream is empty");
  rlp::Rlp r = readerOf(rlpEncodedPayload);
  int64_t minLen = MinListLen[static_cast<int>(cmdId) - 1];
  if (r.isList() && r.listLen() >= minLen) {
    auto exp = r.listElem(minLen - 1).toInt<uint32_t>();
    return horlo::epochTime() <= static_cast<double>(exp);
  }
  throw DiscProtocolError("Invalid RLP list for this packet id");
}

// A nonzero byte in the first half suggests a public key. If those 64 bytes are not a valid key,
// the target falls through to the other form and its last 32 bytes are read as a big-endian id.
NodeId findNodeTarget(ByteView t) {
  TB_ASSERT(t.size() == 64);
  if (std::any_of(t.begin(), t.begin() + 32, [](uint8_t b) { return b != 0; })) {
    keys::PublicKey pk;
    if (keys::recoverPublicKey(t, pk) == keys::EthKeysStatus::Success) return toNodeId(pk);
  }
  return bigword::readUintBE<256>(t.subspan(32));
}

}  // namespace eth::p2p
