// The node discovery v4 endpoint over UDP: sends and receives the packets of
// eth/p2p/discovery_packets for the Kademlia protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eth/p2p/discovery_packets.hpp"
#include "eth/p2p/kademlia.hpp"
#include "horlo/transports/datagram.hpp"
#include "scrivel/log_level.hpp"
#include "toolbin/bytes.hpp"

namespace scrivel {
struct FileTopic;
}

namespace eth::p2p {

inline constexpr int64_t DiscoveryBufferSize = 65536;

// Keeps one text from flooding the log: at most `linesPerWindow` lines of it
// per window; the others are counted and reported in one line
// ("Repeated log lines suppressed", with the text and the count) once the
// window has ended, under `topic`: that of the lines it holds back.
class RepeatedLineLimiter {
public:
  RepeatedLineLimiter(int linesPerWindow, horlo::Duration window, const scrivel::FileTopic& topic)
      : linesPerWindow_(linesPerWindow), window_(window), topic_(&topic) {}
  // Whether a line of `text` (a literal) at `level` may be written now.
  bool pass(scrivel::LogLevel level, std::string_view text);
  struct Window;

private:
  int linesPerWindow_;
  horlo::Duration window_;
  const scrivel::FileTopic* topic_;
  std::unordered_map<std::string_view, std::shared_ptr<Window>> windows_;
};

// How many datagrams each source address may have handled: `perWindow` per
// window on average, up to `perWindow` at once. Each address has a bucket of
// its own that refills one datagram every window / perWindow from the moment
// it was drained, so that sources flooding together get their admissions
// spread over the window instead of all in the millisecond a shared window
// turns. A new address's bucket starts with `firstFill` datagrams (at most
// `perWindow`), so that many addresses appearing at once cannot queue whole
// bursts ahead of the others. At most SourceBudgetCapacity addresses are
// tracked; when all of them are live, tracking starts afresh; an address
// forgotten so is new again.
class SourceBudget {
public:
  SourceBudget(int perWindow, horlo::Duration window) : SourceBudget(perWindow, window, perWindow) {}
  SourceBudget(int perWindow, horlo::Duration window, int firstFill);
  // Whether one more datagram from `a` is handled now (or at time `t`).
  bool take(const Address& a) { return take(a, horlo::now()); }
  bool take(const Address& a, horlo::Moment t);

private:
  struct Key {
    horlo::IpAddress ip;
    uint16_t port = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  horlo::Duration interval_;   // one datagram's share of the window
  horlo::Duration tolerance_;  // how far ahead of time a burst may run
  horlo::Duration firstDebt_;  // how far from full a new address's bucket starts
  // Per address, the time at which its bucket is full again.
  std::unordered_map<Key, horlo::Moment, KeyHash> fullAt_;
};
inline constexpr std::size_t SourceBudgetCapacity = 4096;

class DiscoveryProtocol : public horlo::RcObject, public DiscoveryWire {
public:
  DiscoveryProtocol(const keys::PrivateKey& privKey, const Address& address, const std::vector<ENode>& bootstrapNodes,
                    const DiscoverySettings& settings);

  keys::PrivateKey privKey;
  Address address;
  std::vector<Node> bootstrapNodes;
  Node thisNode;
  DiscoverySettings settings;
  KademliaRef kademlia;
  horlo::Rc<horlo::DatagramTransport> transp;
  // The receive path's lines: garbage from the network must not flood the log.
  RepeatedLineLimiter receiveLog;
  SourceBudget sourceBudget;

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
                                  const std::vector<ENode>& bootstrapNodes, const DiscoverySettings& settings = {});
// Binds the UDP port of the own address on all IPv4 interfaces (tests pass a
// loopback address); with port 0 the system picks one, and the endpoint's
// `address` and `thisNode` then name it. Raises TransportOsError.
void open(DiscoveryRef d, horlo::IpAddress bindIp = {});
horlo::Future<void> bootstrap(DiscoveryRef d);
horlo::Future<void> run(DiscoveryRef d);
horlo::Future<std::vector<Node>> lookupRandom(DiscoveryRef d);

}  // namespace eth::p2p
