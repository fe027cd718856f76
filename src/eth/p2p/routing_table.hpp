// Nodes and the Kademlia routing table: k-buckets over 256-bit node ids with
// XOR distance. Plain data and computation, no timers and no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bigword/bigword.hpp"
#include "eth/p2p/enode.hpp"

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

// ---- address diversity ----

// Loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7) and
// link-local (169.254/16, fe80::/10) addresses. An IPv4-mapped IPv6 address
// is classified as the IPv4 address it carries.
bool isLocalAddress(const horlo::IpAddress& ip);

// The block that the per-subnet limits count by: an IPv4 address's /24 or an
// IPv6 address's /48, as one key. Local addresses (see isLocalAddress) have
// none while `exemptLocal` holds: they count towards no limit, so networks
// of many nodes on one machine or one LAN are not cut short.
std::optional<uint64_t> subnetOf(const horlo::IpAddress& ip, bool exemptLocal = true);

// How many nodes of one subnet the routing table takes: one address costs a
// stranger little, and without a limit his endpoints fill every bucket.
struct SubnetLimits {
  int perBucket = 2;
  int perTable = 10;
  bool exemptLocal = true;
};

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
  void init(const Node& thisNode, SubnetLimits limits = {});
  KBucketRef bucketForNode(const Node& n) const;
  void splitBucket(std::size_t index);
  // Returns an eviction candidate, or a null node. A node whose subnet holds
  // its limit of nodes in n's bucket or in the table does not enter, and
  // does not wait in the replacement cache either: it is left out (null).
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
  SubnetLimits limits_;
  // Nodes in the table per subnet; a subnet whose count falls to 0 goes.
  std::unordered_map<uint64_t, int> subnetCounts_;

  std::optional<uint64_t> subnetOf(const Node& n) const;
  // Whether a node of `subnet` that is not in the table may enter `bucket`.
  bool subnetHasRoom(const KBucket& bucket, uint64_t subnet, const Node& leaving) const;
  void countIn(const Node& n, int delta);
};

}  // namespace eth::p2p
