#include "eth/p2p/routing_table.hpp"

#include <algorithm>

#include "ciphra/hash.hpp"
#include "eth/p2p/detail/sorting.hpp"
#include "horlo/timer.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("kademlia");  // only the routing table's own warning uses this topic

namespace eth::p2p {

using detail::stableSortBy;

// ---- nodes ----

NodeId toNodeId(const keys::PublicKey& pk) {
  auto raw = keys::getRaw(pk);
  ciphra::MDigest d = ciphra::keccak256::digest(toolbin::ByteView(raw));
  return bigword::readUintBE<256>(d.data);
}

std::size_t NodeHash::operator()(const Node& n) const noexcept {
  if (!n) return 0;
  const auto& k = n->node.pubkey.data;
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

Node newNode(const ENode& enode) {
  return Node(std::make_shared<const NodeData>(NodeData{enode, toNodeId(enode.pubkey)}));
}

Node newNode(const keys::PublicKey& pk, const Address& address) { return newNode(initENode(pk, address)); }

Node newNode(std::string_view uriString) { return newNode(initENode(uriString)); }

std::string toString(const Node& n) {
  if (!n) return "Node[local]";
  return "Node[" + horlo::toString(n->node.address.ip) + ":" + std::to_string(n->node.address.udpPort) + "]";
}

void formatLogValue(std::string& out, const Node& n) { out += toString(n); }

// ---- buckets ----

KBucketRef newKBucket(const NodeId& istart, const NodeId& iend) {
  auto b = std::make_shared<KBucket>();
  b->istart = istart;
  b->iend = iend;
  return b;
}

NodeId KBucket::midpoint() const { return istart + ((iend - istart) >> 1); }

NodeId distanceTo(const Node& n, const NodeId& id) { return n->id ^ id; }

std::vector<Node> KBucket::nodesByDistanceTo(const NodeId& id) const {
  std::vector<Node> r = nodes;
  stableSortBy(r, [&](const Node& n) { return n->id ^ id; });
  return r;
}

bool KBucket::contains(const Node& n) const { return std::find(nodes.begin(), nodes.end(), n) != nodes.end(); }

void KBucket::removeNode(const Node& n) {
  auto it = std::find(nodes.begin(), nodes.end(), n);
  if (it != nodes.end()) nodes.erase(it);
}

void KBucket::addReplacement(const Node& n) {
  removeReplacement(n);
  replacementCache.push_back(n);
  if (replacementCache.size() > ReplacementCacheCapacity) replacementCache.erase(replacementCache.begin());
}

void KBucket::removeReplacement(const Node& n) {
  auto it = std::find(replacementCache.begin(), replacementCache.end(), n);
  if (it != replacementCache.end()) replacementCache.erase(it);
}

Node KBucket::add(const Node& n) {
  lastUpdated = horlo::epochTime();
  auto it = std::find(nodes.begin(), nodes.end(), n);
  if (it != nodes.end()) {
    nodes.erase(it);
    nodes.push_back(n);  // the newest sighting, with the address it carries
    return {};
  }
  if (nodes.size() < BucketCapacity) {
    nodes.push_back(n);
    return {};
  }
  addReplacement(n);
  return head();
}

std::pair<KBucketRef, KBucketRef> KBucket::split() const {
  NodeId m = midpoint();
  auto lower = newKBucket(istart, m);
  auto upper = newKBucket(m + bigword::one<256>(), iend);
  for (const Node& n : nodes) (n->id <= m ? lower : upper)->add(n);
  for (const Node& n : replacementCache) (n->id <= m ? lower : upper)->replacementCache.push_back(n);
  return {lower, upper};
}

int computeSharedPrefixBits(const std::vector<Node>& nodes) {
  if (nodes.size() < 2) return 256;
  NodeId mask{};
  for (int i = 1; i <= 256; ++i) {
    mask = mask | (bigword::one<256>() << (256 - i));
    NodeId first = nodes[0]->id & mask;
    for (std::size_t j = 1; j < nodes.size(); ++j)
      if ((nodes[j]->id & mask) != first) return i - 1;
  }
  TB_ASSERT(false, "Unable to calculate number of shared prefix bits");
  return 256;
}

void sortByDistance(std::vector<Node>& nodes, const NodeId& nodeId, std::size_t maxResults) {
  stableSortBy(nodes, [&](const Node& n) { return n->id ^ nodeId; });
  if (maxResults != 0 && nodes.size() > maxResults) nodes.resize(maxResults);
}

// ---- routing table ----

void RoutingTable::init(const Node& thisNode) {
  thisNode_ = thisNode;
  buckets_.clear();
  buckets_.push_back(newKBucket(bigword::zero<256>(), bigword::high<256>()));
}

KBucketRef RoutingTable::bucketForNode(const Node& n) const {
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), n->id,
                             [](const KBucketRef& b, const NodeId& id) { return b->iend < id; });
  if (it == buckets_.end() || !((*it)->istart <= n->id && n->id <= (*it)->iend))
    throw toolbin::ValueError("No bucket found for node with id " + bigword::toString(n->id));
  return *it;
}

void RoutingTable::splitBucket(std::size_t index) {
  auto [lower, upper] = buckets_[index]->split();
  buckets_[index] = lower;
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, upper);
}

Node RoutingTable::addNode(const Node& n) {
  for (;;) {
    if (n == thisNode_) {
      SLOG_WARN("Trying to add ourselves to the routing table", ("node", n));
      return {};
    }
    KBucketRef bucket = bucketForNode(n);
    Node candidate = bucket->add(n);
    if (!candidate) return {};
    int depth = computeSharedPrefixBits(bucket->nodes);
    if (!bucket->inRange(thisNode_) && depth % BitsPerHop == 0) return candidate;
    auto it = std::find(buckets_.begin(), buckets_.end(), bucket);
    splitBucket(static_cast<std::size_t>(it - buckets_.begin()));
  }
}

void RoutingTable::removeNode(const Node& n) { bucketForNode(n)->removeNode(n); }

bool RoutingTable::contains(const Node& n) const { return bucketForNode(n)->contains(n); }

Node RoutingTable::find(const Node& n) const {
  const auto& nodes = bucketForNode(n)->nodes;
  auto it = std::find(nodes.begin(), nodes.end(), n);
  return it == nodes.end() ? Node{} : *it;
}

std::vector<KBucketRef> RoutingTable::notFullBuckets() const {
  std::vector<KBucketRef> r;
  for (const auto& b : buckets_)
    if (!b->isFull()) r.push_back(b);
  return r;
}

std::size_t RoutingTable::len() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b->len();
  return n;
}

std::vector<KBucketRef> RoutingTable::bucketsByDistanceTo(const NodeId& id) const {
  std::vector<KBucketRef> r = buckets_;
  stableSortBy(r, [&](const KBucketRef& b) { return b->distanceTo(id); });
  return r;
}

std::vector<Node> RoutingTable::neighbours(const NodeId& id, std::size_t k) const {
  std::vector<Node> result;
  result.reserve(2 * k);
  for (const auto& bucket : bucketsByDistanceTo(id)) {
    for (const Node& n : bucket->nodesByDistanceTo(id)) {
      if (n->id == id) continue;
      result.push_back(n);
      if (result.size() == 2 * k) goto full;
    }
  }
full:
  sortByDistance(result, id, k);
  return result;
}

}  // namespace eth::p2p
