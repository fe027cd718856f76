#include "eth/p2p/discovery.hpp"

#include <algorithm>
#include <cmath>

#include "eth/rlp.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/ranges/typedranges.hpp"

SLOG_TOPIC("discovery");

namespace eth::p2p {

using horlo::Future;
using toolbin::Bytes;
using toolbin::ByteView;

const char* name(CommandId c) noexcept {
  switch (c) {
    case CommandId::cmdPing: return "cmdPing";
    case CommandId::cmdPong: return "cmdPong";
    case CommandId::cmdFindNode: return "cmdFindNode";
    case CommandId::cmdNeighbours: return "cmdNeighbours";
  }
  return "";
}

void formatLogValue(std::string& out, CommandId c) { scrivel::appendEnumText(out, name(c), static_cast<int64_t>(c)); }

void formatLogValue(std::string& out, const Neighbour& n) {
  std::string ip = horlo::toString(n.ip);
  std::string pk = keys::toString(n.pk);
  scrivel::appendRecord(out, scrivel::field("ip", ip), scrivel::field("udpPort", n.udpPort),
                        scrivel::field("tcpPort", n.tcpPort), scrivel::field("pk", pk));
}

namespace {

// Minimum payload list length per packet type; the expiration is the last of them.
constexpr int64_t MinListLen[4] = {4, 3, 2, 2};

ByteView ipBytes(const horlo::IpAddress& ip) {
  switch (ip.family) {
    case horlo::IpAddress::Family::IPv4: return ByteView(ip.bytes.data(), 4);
    case horlo::IpAddress::Family::IPv6: return ByteView(ip.bytes.data(), 16);
  }
  // Never write a list with a silently missing item.
  throw toolbin::ValueError("IP address of unknown family");
}

void appendAddress(rlp::RlpWriter& w, const Address& a) {
  w.startList(3);
  w.appendBlob(ipBytes(a.ip));
  w.append(a.udpPort);
  w.append(a.tcpPort);
}

rlp::Rlp readerOf(ByteView bytes) { return rlp::rlpFromBytes(toolbin::toImmutableRange(bytes)); }

}  // namespace

// ---- packets ----

Bytes pack(CommandId cmdId, ByteView payload, const keys::PrivateKey& pk) {
  // hash | signature | type | payload, with the signed part in place at offset 97
  Bytes packet(HeaderSize + payload.size());
  packet[97] = static_cast<uint8_t>(cmdId);
  std::copy(payload.begin(), payload.end(), packet.begin() + HeaderSize);
  auto sig = keys::getRaw(keys::signMessage(pk, ByteView(packet).subspan(97)));
  std::copy(sig.begin(), sig.end(), packet.begin() + 32);
  ciphra::MDigest h = ciphra::keccak256::digest(ByteView(packet).subspan(32));
  std::copy(h.data.begin(), h.data.end(), packet.begin());
  return packet;
}

bool validateMsgHash(ByteView msg, ciphra::MDigest& msgHash) {
  if (msg.size() < HeaderSize) return false;
  std::copy_n(msg.begin(), 32, msgHash.data.begin());
  return ciphra::keccak256::digest(msg.subspan(32)) == msgHash;
}

bool recoverMsgPublicKey(ByteView msg, keys::PublicKey& pk) {
  if (msg.size() < HeaderSize) return false;
  ciphra::MDigest h = ciphra::keccak256::digest(msg.subspan(97));
  return keys::recoverSignatureKey(msg.subspan(32, 65), h.data, pk) == keys::EthKeysStatus::Success;
}

std::pair<CommandId, Bytes> unpack(ByteView msg) {
  uint8_t type = msg[97];
  if (type < 1 || type > 4) throw DiscProtocolError("Unsupported packet id");
  return {static_cast<CommandId>(type), Bytes(msg.begin() + 98, msg.end())};
}

uint32_t expiration() {
  double t = std::trunc(horlo::epochTime() + PacketLifetime);
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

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

Bytes encodePing(const Address& from, const Address& to, uint32_t exp) {
  rlp::RlpWriter w;
  w.startList(4);
  w.append(int64_t{4});
  appendAddress(w, from);
  appendAddress(w, to);
  w.append(exp);
  return w.takeOutput();
}

Bytes encodePong(const Address& to, const ciphra::MDigest& pingHash, uint32_t exp) {
  rlp::RlpWriter w;
  w.startList(3);
  appendAddress(w, to);
  w.appendBlob(pingHash.data);
  w.append(exp);
  return w.takeOutput();
}

Bytes encodeFindNode(const toolbin::ByteArray<64>& target, uint32_t exp) {
  rlp::RlpWriter w;
  w.startList(2);
  w.appendBlob(target);
  w.append(exp);
  return w.takeOutput();
}

Bytes encodeNeighbours(const std::vector<Neighbour>& nodes, uint32_t exp) {
  rlp::RlpWriter w;
  w.startList(2);
  w.startList(static_cast<int64_t>(nodes.size()));
  for (const Neighbour& n : nodes) {
    w.startList(4);
    w.appendBlob(ipBytes(n.ip));
    w.append(n.udpPort);
    w.append(n.tcpPort);
    w.appendBlob(keys::getRaw(n.pk));
  }
  w.append(exp);
  return w.takeOutput();
}

NodeId findNodeTarget(ByteView t) {
  TB_ASSERT(t.size() == 64);
  if (std::any_of(t.begin(), t.begin() + 32, [](uint8_t b) { return b != 0; })) {
    keys::PublicKey pk;
    if (keys::recoverPublicKey(t, pk) == keys::EthKeysStatus::Success) return toNodeId(pk);
  }
  return bigword::readUintBE<256>(t.subspan(32));
}

// ---- endpoint ----

DiscoveryProtocol::DiscoveryProtocol(const keys::PrivateKey& privKey_, const Address& address_,
                                     const std::vector<ENode>& boot)
    : privKey(privKey_), address(address_) {
  for (const ENode& e : boot) bootstrapNodes.push_back(newNode(e));
  thisNode = newNode(keys::getPublicKey(privKey), address);
}

DiscoveryRef newDiscoveryProtocol(const keys::PrivateKey& privKey, const Address& address,
                                  const std::vector<ENode>& bootstrapNodes) {
  DiscoveryRef d(new DiscoveryProtocol(privKey, address, bootstrapNodes));
  d->kademlia = newKademliaProtocol(d->thisNode, *d);
  return d;
}

namespace {

// Logs a failed send; the datagram is lost and nothing retries.
Future<void> discoverySendDone(Future<void> fut) {
  try {
    co_await fut;
  } catch (const toolbin::CatchableError& e) {
    SLOG_DEBUG("Discovery send failed", ("msg", std::string(e.what())));
  }
}

}  // namespace

void DiscoveryProtocol::send(const Node& n, Bytes data) {
  auto ta = horlo::initTAddress(n->node.address.ip, n->node.address.udpPort);
  (void)discoverySendDone(horlo::sendTo(transp, ta, std::move(data)));
}

Bytes DiscoveryProtocol::sendPing(const Node& n) {
  Bytes payload = encodePing(address, n->node.address, expiration());
  Bytes msg = pack(CommandId::cmdPing, payload, privKey);
  Bytes hash(msg.begin(), msg.begin() + 32);
  SLOG_TRACE(">>> ping ", ("n", n));
  send(n, std::move(msg));
  return hash;
}

void DiscoveryProtocol::sendPong(const Node& n, const ciphra::MDigest& token) {
  Bytes payload = encodePong(n->node.address, token, expiration());
  Bytes msg = pack(CommandId::cmdPong, payload, privKey);
  SLOG_TRACE(">>> pong ", ("n", n));
  send(n, std::move(msg));
}

void DiscoveryProtocol::sendFindNode(const Node& n, const NodeId& targetNodeId) {
  toolbin::ByteArray<64> target{};
  auto id = bigword::toByteArrayBE(targetNodeId);
  std::copy(id.begin(), id.end(), target.begin() + 32);
  Bytes msg = pack(CommandId::cmdFindNode, encodeFindNode(target, expiration()), privKey);
  SLOG_TRACE(">>> find_node to ", ("n", n));
  send(n, std::move(msg));
}

void DiscoveryProtocol::sendNeighbours(const Node& node, const std::vector<Node>& neighbours) {
  std::vector<Neighbour> batch;
  batch.reserve(NeighboursBatchSize);
  auto flush = [&] {
    Bytes msg = pack(CommandId::cmdNeighbours, encodeNeighbours(batch, expiration()), privKey);
    SLOG_TRACE("Neighbours to", ("node", node), ("nodes", batch));
    send(node, std::move(msg));
    batch.clear();
  };
  for (const Node& n : neighbours) {
    const Address& a = n->node.address;
    batch.push_back(Neighbour{a.ip, a.udpPort, a.tcpPort, n->node.pubkey});
    if (batch.size() == NeighboursBatchSize) flush();
  }
  if (!batch.empty()) flush();
}

namespace {

std::vector<Node> readNeighbours(const rlp::Rlp& payload) {
  rlp::Rlp list = payload.listElem(0);
  int64_t count = std::min(list.listLen(), MaxNeighboursPerPacket);
  std::vector<Node> nodes;
  nodes.reserve(16);
  for (int64_t i = 0; i < count; ++i) {
    rlp::Rlp entry = list.listElem(i);
    if (!entry.isList()) throw rlp::RlpTypeMismatch("List expected, but source RLP is not a list");
    toolbin::Range ipBlob = entry.listElem(0).toBytes();
    horlo::IpAddress ip;
    if (ipBlob.len() == 4) {
      ip.family = horlo::IpAddress::Family::IPv4;
    } else if (ipBlob.len() == 16) {
      ip.family = horlo::IpAddress::Family::IPv6;
    } else {
      SLOG_ERROR("Wrong ip address length!");
      continue;
    }
    std::copy(ipBlob.begin(), ipBlob.end(), ip.bytes.begin());
    auto udpPort = entry.listElem(1).toInt<uint16_t>();
    auto tcpPort = entry.listElem(2).toInt<uint16_t>();
    keys::PublicKey pk;
    if (keys::recoverPublicKey(entry.listElem(3).toBytes().view(), pk) != keys::EthKeysStatus::Success) {
      SLOG_WARN("Could not parse public key");
      continue;
    }
    nodes.push_back(newNode(pk, Address{ip, udpPort, tcpPort}));
  }
  return nodes;
}

// The TCP port a ping announces in its "from" endpoint; the datagram's source
// port when the endpoint cannot be read (it is not otherwise checked).
uint16_t announcedTcpPort(const rlp::Rlp& payload, uint16_t fallback) {
  try {
    rlp::Rlp from = payload.listElem(1);
    if (from.isList() && from.listLen() >= 3) return from.listElem(2).toInt<uint16_t>();
  } catch (const rlp::RlpError&) {
  }
  return fallback;
}

// The same node reached for sessions at another TCP port.
Node withTcpPort(const Node& n, uint16_t tcpPort) {
  if (n->node.address.tcpPort == tcpPort) return n;
  NodeData d = *n;
  d.node.address.tcpPort = tcpPort;
  return Node(std::make_shared<const NodeData>(std::move(d)));
}

}  // namespace

void DiscoveryProtocol::receive(const Address& a, const Bytes& msg) {
  ciphra::MDigest msgHash;
  if (!validateMsgHash(msg, msgHash)) {
    SLOG_ERROR("Wrong msg mac from ", ("a", a));
    return;
  }
  keys::PublicKey remoteKey;
  if (!recoverMsgPublicKey(msg, remoteKey)) {
    SLOG_ERROR("Wrong public key from ", ("a", a));
    return;
  }
  auto [cmdId, payload] = unpack(msg);
  if (!expirationValid(cmdId, payload)) {
    SLOG_TRACE("Received msg already expired", ("a", a), ("cmdId", cmdId));
    return;
  }
  rlp::Rlp r = readerOf(payload);
  Node node = newNode(remoteKey, a);
  if (cmdId == CommandId::cmdPing) {
    node = withTcpPort(node, announcedTcpPort(r, a.tcpPort));
  } else if (Node known = kademlia->routing.find(node);
             known && known->node.address.ip == a.ip && known->node.address.udpPort == a.udpPort) {
    node = withTcpPort(node, known->node.address.tcpPort);  // keep the port learnt from its pings
  }
  switch (cmdId) {
    case CommandId::cmdPing:
      kademlia->recvPing(node, msgHash);
      break;
    case CommandId::cmdPong:
      kademlia->recvPong(node, r.listElem(1).toBytes().toSeq());
      break;
    case CommandId::cmdFindNode: {
      SLOG_TRACE("<<< find_node from ", ("node", node));
      toolbin::Range target = r.listElem(0).toBytes();
      if (target.len() != 64) {
        SLOG_TRACE("Invalid target public key received");
        break;
      }
      kademlia->recvFindNode(node, findNodeTarget(target.view()));
      break;
    }
    case CommandId::cmdNeighbours:
      kademlia->recvNeighbours(node, readNeighbours(r));
      break;
  }
}

namespace {

Future<void> processClient(horlo::Rc<horlo::DatagramTransport> transp, horlo::TransportAddress raddr) {
  auto* d = horlo::getUserData<DiscoveryProtocol>(transp);
  try {
    Bytes buf = horlo::getMessage(transp);
    horlo::IpAddress ip = horlo::address(raddr);
    d->receive(Address{ip, raddr.port, raddr.port}, buf);
  } catch (const toolbin::CatchableError& e) {
    // One bad datagram (or a failed receive) never stops the endpoint.
    SLOG_DEBUG("Receive failed", ("err", std::string(e.what())), ("exc", e.typeName()));
  } catch (const toolbin::Error& e) {
    SLOG_DEBUG("Receive failed", ("err", std::string(e.what())), ("exc", e.typeName()));
    throw;
  }
  co_return;
}

}  // namespace

void open(DiscoveryRef d, horlo::IpAddress bindIp) {
  auto local = horlo::initTAddress(bindIp, d->address.udpPort);
  d->transp = horlo::newDatagramTransport<DiscoveryProtocol>(processClient, d, horlo::AnyAddress, local,
                                                             {.bufferSize = DiscoveryBufferSize});
}

Future<void> run(DiscoveryRef d) {
  for (;;) {
    std::vector<Node> found = co_await lookupRandom(d);
    (void)found;
    co_await horlo::sleepAsync(DiscoveryLookupPause);
    SLOG_TRACE("Discovered nodes", ("nodes", d->kademlia->routing.len()));
  }
}

Future<void> bootstrap(DiscoveryRef d) {
  co_await bootstrap(d->kademlia, d->bootstrapNodes, 0);
  (void)run(d);
}

Future<std::vector<Node>> lookupRandom(DiscoveryRef d) { return lookupRandom(d->kademlia); }

}  // namespace eth::p2p
