// The Kademlia protocol: bonds with nodes, answers their requests and runs
// lookups over the routing table. Packets go out through a wire (the
// discovery endpoint, or a fake in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ciphra/hash.hpp"
#include "eth/p2p/routing_table.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p {

// Every time limit and interval of discovery; tests shorten them.
struct DiscoverySettings {
  // Every wait for a pong, a ping or neighbours.
  horlo::Duration replyTimeout{900'000'000};
  // Between two random lookups of the endpoint.
  horlo::Duration lookupPause{3'000'000'000};
  // The bootstrap's first retry delay, doubled before every sleep up to the cap.
  horlo::Duration firstBootstrapDelay{2'000'000};
  horlo::Duration bootstrapBackoffCap{10'000'000'000};
  // Wall-clock seconds for which a pong proves that a node sits at the address
  // it was pinged at; only proven nodes enter the table and get find_node
  // answers.
  double endpointProofLifetime = 24 * 3600.0;
  // An unproven node that pings or asks us is pinged for its proof at most
  // once per this many wall-clock seconds, and never while a ping to it is in
  // flight: a forged source draws few pings of ours, and a lost exchange is
  // retried.
  double proofPingInterval = 10.0;
  // Lines of one text from the endpoint's receive path: at most this many per
  // window (10 a second); the rest are counted, and one line with the count
  // follows when the window ends.
  int repeatedLinesPerWindow = 10;
  horlo::Duration repeatedLineWindow{1'000'000'000};
  // Datagrams handled per source address and window (10 a second, up to 10
  // at once, then one per 100 ms); beyond that they are dropped before any
  // hash or signature check, so a flood from a few addresses leaves the
  // endpoint to everyone else.
  int datagramsPerSource = 10;
  horlo::Duration sourceWindow{1'000'000'000};
  // An address not seen before may send this many datagrams at once (a
  // ping, then a pong and a find_node; or a pong, a ping and two neighbours
  // packets), then refills as above up to its full burst: addresses that
  // start a flood together queue 4 of their 10 ahead of everyone else.
  int firstDatagramsPerSource = 4;
  // Waiting datagrams the endpoint reads in one readable event: under a flood
  // one per event leaves the socket full and a real peer's packets dropped.
  int datagramsPerReadEvent = 64;
  // The endpoint socket's receive buffer (4 MiB; the kernel may grant less):
  // it holds the datagrams that arrive while the endpoint is busy, where the
  // system's default holds about a millisecond of a flood.
  int64_t receiveBufferBytes = 4 << 20;
  // A node whose IPv4 /24 (IPv6 /48) holds 2 nodes of its bucket or 10 of
  // the table already stays out of it: a stranger with one address cannot
  // fill the table with his endpoints. Local addresses count towards neither.
  SubnetLimits subnetLimits{};
};

// What the protocol sends through; none of these waits or reports failure.
class DiscoveryWire {
public:
  virtual ~DiscoveryWire() = default;
  // Returns the 32-byte hash of the ping sent, which the pong echoes.
  virtual toolbin::Bytes sendPing(const Node& n) = 0;
  virtual void sendPong(const Node& n, const ciphra::MDigest& token) = 0;
  virtual void sendFindNode(const Node& n, const NodeId& target) = 0;
  virtual void sendNeighbours(const Node& n, const std::vector<Node>& neighbours) = 0;
};

inline constexpr int LookupParallelism = 3;
// The most nodes whose endpoint proof is remembered.
inline constexpr std::size_t EndpointProofCapacity = 4096;

class KademliaProtocol;
using KademliaRef = horlo::Rc<KademliaProtocol>;

horlo::Future<bool> bond(KademliaRef k, Node n);
horlo::Future<std::vector<Node>> lookup(KademliaRef k, NodeId nodeId);
horlo::Future<std::vector<Node>> lookupRandom(KademliaRef k);
horlo::Future<void> bootstrap(KademliaRef k, std::vector<Node> bootstrapNodes, int retries = 0);
std::vector<Node> randomNodes(KademliaRef k, std::size_t count);

class KademliaProtocol : public horlo::RcObject {
public:
  KademliaProtocol(const Node& thisNode, DiscoveryWire& wire, const DiscoverySettings& settings);

  const Node& thisNode() const noexcept { return thisNode_; }
  const DiscoverySettings& settings() const noexcept { return settings_; }

  // The handlers of the four packet kinds; the endpoint calls them for every
  // packet that passed its checks, with the signer as the node.
  void recvPing(const Node& n, const ciphra::MDigest& msgHash);
  void recvPong(const Node& n, const toolbin::Bytes& token);
  void recvNeighbours(const Node& remote, const std::vector<Node>& neighbours);
  void recvFindNode(const Node& remote, const NodeId& nodeId);

  // The routing table's view: whether n's key is in it, the entry stored for
  // that key (or a null node), and the number of nodes.
  bool knows(const Node& n) const { return routing_.contains(n); }
  Node knownNode(const Node& n) const { return routing_.find(n); }
  std::size_t nodeCount() const { return routing_.len(); }
  // A recent pong from n's key to a ping sent to n's IP and UDP port.
  bool hasEndpointProof(const Node& n) const;
  std::vector<Node> randomNodes(std::size_t count);
  // True while a pong, ping or neighbours wait is open.
  bool waiting() const noexcept {
    return !pongFutures_.empty() || !pingFutures_.empty() || !neighboursCallbacks_.empty();
  }

private:
  friend struct KademliaTestAccess;
  friend horlo::Future<bool> bond(KademliaRef k, Node n);
  friend horlo::Future<std::vector<Node>> lookup(KademliaRef k, NodeId nodeId);
  friend horlo::Future<void> bootstrap(KademliaRef k, std::vector<Node> bootstrapNodes, int retries);
  // The asynchronous steps (bonds, expiries, lookup rounds), beside their code.
  struct Ops;

  horlo::Future<bool> waitPong(const Node& n, const std::string& pingid);
  horlo::Future<bool> waitPing(const Node& n);
  horlo::Future<std::vector<Node>> waitNeighbours(const Node& remote);
  void updateRoutingTable(const Node& n);
  void populateNotFullBuckets();
  // Proves n's key at n's IP and UDP port from now on.
  void recordEndpointProof(const Node& n);
  // Pings n to prove its endpoint, unless a ping to it is in flight or one
  // went out within the proof ping interval.
  void requestEndpointProof(const Node& n);

  DiscoveryWire& wire_;
  Node thisNode_;
  DiscoverySettings settings_;
  RoutingTable routing_;
  // An open pong wait and the node as it was pinged (the address the proof is for).
  struct PongWait {
    horlo::Future<bool> future;
    Node pinged;
  };
  std::unordered_map<std::string, PongWait> pongFutures_;  // key: pingId
  std::unordered_map<Node, horlo::Future<bool>, NodeHash> pingFutures_;
  struct NeighboursWait;
  std::unordered_map<Node, std::shared_ptr<NeighboursWait>, NodeHash> neighboursCallbacks_;
  // The bond in flight per node: a second bond with the same node shares it.
  std::unordered_map<Node, horlo::Future<bool>, NodeHash> bondsInFlight_;
  // The last pong that matched one of our pings, per node: when it came (0:
  // none yet) and the address that ping went to. Only that address is proven;
  // a packet signed with the same key from elsewhere is not. pingSent is when
  // an unproven source was last pinged for its proof.
  struct EndpointProof {
    double time = 0;
    Address address;
    double pingSent = 0;
  };
  std::unordered_map<Node, EndpointProof, NodeHash> endpointProofs_;
  EndpointProof& endpointEntry(const Node& n);
};

KademliaRef newKademliaProtocol(const Node& thisNode, DiscoveryWire& wire, const DiscoverySettings& settings = {});

std::string pingId(const Node& n, const toolbin::Bytes& token);

}  // namespace eth::p2p
