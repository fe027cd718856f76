// Nodes, the Kademlia routing table and the protocol that bonds with nodes,
// answers their requests and runs lookups. Packets go out through a wire
// (the discovery endpoint, or a fake in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bigword/bigword.hpp"
#include "ciphra/hash.hpp"
#include "eth/p2p/enode.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"

namespace eth::p2p {

using NodeId = bigword::UInt256;

// Keccak-256 of the raw key, read big-endian.
NodeId toNodeId(const keys::PublicKey& pk);

struct NodeData {
  ENode node;
  NodeId id;
};

// A shared, immutable node; may be null. Equal and hashed by public key alone.
class Node {
public:
  Node() = default;
  explicit Node(std::shared_ptr<const NodeData> p) : p_(std::move(p)) {}

  const NodeData* operator->() const noexcept { return p_.get(); }
  const NodeData& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const NodeData* get() const noexcept { return p_.get(); }

  friend bool operator==(const Node& a, const Node& b) noexcept {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return a.p_->node.pubkey.data == b.p_->node.pubkey.data;
  }

private:
  std::shared_ptr<const NodeData> p_;
};

struct NodeHash {
  std::size_t operator()(const Node& n) const noexcept;
};
using NodeSet = std::unordered_set<Node, NodeHash>;

Node newNode(const ENode& enode);
Node newNode(const keys::PublicKey& pk, const Address& address);
Node newNode(std::string_view uriString);  // raises ENodeException

// "Node[ip:udpPort]", "Node[local]" for a null node.
std::string toString(const Node& n);
void formatLogValue(std::string& out, const Node& n);

// ---- routing table ----

inline constexpr int BucketCapacity = 16;
inline constexpr int BitsPerHop = 8;
// Nodes kept per bucket while it is full; a re-offered node moves to the end
// and the oldest gives way.
inline constexpr std::size_t ReplacementCacheCapacity = 16;

struct KBucket {
  NodeId istart, iend;
  std::vector<Node> nodes;             // head: seen longest ago; tail: most recent
  std::vector<Node> replacementCache;  // offered while full, oldest first, distinct keys
  double lastUpdated = 0;

  NodeId midpoint() const;
  NodeId distanceTo(const NodeId& id) const { return midpoint() ^ id; }
  std::vector<Node> nodesByDistanceTo(const NodeId& id) const;
  std::size_t len() const noexcept { return nodes.size(); }
  Node head() const { return nodes.front(); }
  bool isFull() const noexcept { return nodes.size() == BucketCapacity; }
  bool contains(const Node& n) const;
  void removeNode(const Node& n);
  bool inRange(const Node& n) const { return istart <= n->id && n->id <= iend; }
  // Returns the eviction candidate (the head) when the bucket was full.
  Node add(const Node& n);
  void addReplacement(const Node& n);
  void removeReplacement(const Node& n);
  std::pair<std::shared_ptr<KBucket>, std::shared_ptr<KBucket>> split() const;
};
using KBucketRef = std::shared_ptr<KBucket>;
KBucketRef newKBucket(const NodeId& istart, const NodeId& iend);

NodeId distanceTo(const Node& n, const NodeId& id);
int computeSharedPrefixBits(const std::vector<Node>& nodes);
void sortByDistance(std::vector<Node>& nodes, const NodeId& nodeId, std::size_t maxResults);

class RoutingTable {
public:
  void init(const Node& thisNode);
  KBucketRef bucketForNode(const Node& n) const;
  void splitBucket(std::size_t index);
  // Returns an eviction candidate, or a null node.
  Node addNode(const Node& n);
  void removeNode(const Node& n);
  bool contains(const Node& n) const;
  // The stored node with n's key, or a null node.
  Node find(const Node& n) const;
  std::vector<KBucketRef> notFullBuckets() const;
  std::size_t len() const;
  std::vector<KBucketRef> bucketsByDistanceTo(const NodeId& id) const;
  std::vector<Node> neighbours(const NodeId& id, std::size_t k) const;

  const Node& thisNode() const noexcept { return thisNode_; }
  const std::vector<KBucketRef>& buckets() const noexcept { return buckets_; }

private:
  Node thisNode_;
  std::vector<KBucketRef> buckets_;
};

// ---- the protocol ----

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

inline constexpr horlo::Duration ReplyTimeout{900'000'000};  // 900 ms
inline constexpr int LookupParallelism = 3;
inline constexpr horlo::Duration BootstrapBackoffCap{10'000'000'000};  // 10 s
// How long a pong from a node proves that it really sits at its address; only
// such nodes get find_node answers (no reflection of our answers at a victim).
inline constexpr double EndpointProofLifetime = 24 * 3600.0;
// The most nodes whose endpoint proof is remembered.
inline constexpr std::size_t EndpointProofCapacity = 4096;

class KademliaProtocol : public horlo::RcObject {
public:
  KademliaProtocol(const Node& thisNode, DiscoveryWire& wire);

  DiscoveryWire& wire;
  Node thisNode;
  RoutingTable routing;
  // An open pong wait and the node as it was pinged (the address the proof is for).
  struct PongWait {
    horlo::Future<bool> future;
    Node pinged;
  };
  std::unordered_map<std::string, PongWait> pongFutures;  // key: pingId
  std::unordered_map<Node, horlo::Future<bool>, NodeHash> pingFutures;
  struct NeighboursWait;
  std::unordered_map<Node, std::shared_ptr<NeighboursWait>, NodeHash> neighboursCallbacks;
  // The bond in flight per node: a second bond with the same node shares it.
  std::unordered_map<Node, horlo::Future<bool>, NodeHash> bondsInFlight;
  // The last pong that matched one of our pings, per node: when it came and
  // the address that ping went to. Only that address is proven; a packet
  // signed with the same key from elsewhere is not.
  struct EndpointProof {
    double time = 0;
    Address address;
  };
  std::unordered_map<Node, EndpointProof, NodeHash> endpointProofs;

  void recvPing(const Node& n, const ciphra::MDigest& msgHash);
  void recvPong(const Node& n, const toolbin::Bytes& token);
  void recvNeighbours(const Node& remote, const std::vector<Node>& neighbours);
  void recvFindNode(const Node& remote, const NodeId& nodeId);

  // A recent pong from n's key to a ping sent to n's IP and UDP port.
  bool hasEndpointProof(const Node& n) const;
  std::vector<Node> randomNodes(std::size_t count);

  // internal steps, public for tests
  horlo::Future<bool> waitPong(const Node& n, const std::string& pingid);
  horlo::Future<bool> waitPing(const Node& n);
  horlo::Future<std::vector<Node>> waitNeighbours(const Node& remote);
  void updateRoutingTable(const Node& n);
  void populateNotFullBuckets();
  // Proves n's key at n's IP and UDP port from now on.
  void recordEndpointProof(const Node& n);
};

using KademliaRef = horlo::Rc<KademliaProtocol>;
KademliaRef newKademliaProtocol(const Node& thisNode, DiscoveryWire& wire);

std::string pingId(const Node& n, const toolbin::Bytes& token);

horlo::Future<bool> bond(KademliaRef k, Node n);
horlo::Future<std::vector<Node>> lookup(KademliaRef k, NodeId nodeId);
horlo::Future<std::vector<Node>> lookupRandom(KademliaRef k);
horlo::Future<void> bootstrap(KademliaRef k, std::vector<Node> bootstrapNodes, int retries = 0);
std::vector<Node> randomNodes(KademliaRef k, std::size_t count);

}  // namespace eth::p2p
