/*
 * Keeps known peers in buckets that cut the 256-bit id space into contiguous ranges, and finds
 * those nearest to an id. RoutingTable::init has to run first: it lays down one bucket over the
 * whole space, which addNode then splits as nodes arrive. A count per subnet runs beside the
 * buckets and covers their entries but not the replacement caches. KBucket's own methods do not
 * adjust it, so entries must come and go through RoutingTable's addNode and removeNode. An
 * eviction candidate returned by addNode stays in the table until the caller removes it.
 */
#include "eth/p2p/routing_table.hpp"

#include <algorithm>
#include <array>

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

// Hashes the key bytes alone, in step with operator==: two nodes with one key but different
// addresses must land in the same slot. Null nodes equal each other, so they share the hash 0.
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

// ---- address diversity ----

namespace {

// The IPv4 address an address is or carries (IPv4-mapped IPv6), if any.
std::optional<std::array<uint8_t, 4>> ipv4Of(const horlo::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == horlo::IpAddress::Family::IPv4) return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  // Ten zero bytes and then FF FF mark the mapped form; the IPv4 address is in the last four
  // bytes.
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

}  // namespace

bool isLocalAddress(const horlo::IpAddress& ip) {
  if (auto v4 = ipv4Of(ip)) {
    const auto& a = *v4;
    // The mask 0xF0 leaves 16 for a second byte of 16 to 31, which is exactly the range of
    // 172.16/12.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
  }
  const auto& b = ip.bytes;
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<uint64_t> subnetOf(const horlo::IpAddress& ip, bool exemptLocal) {
  if (exemptLocal && isLocalAddress(ip)) return std::nullopt;
  if (auto v4 = ipv4Of(ip)) {
    const auto& a = *v4;
    // The family number in the top byte keeps IPv4 and IPv6 keys apart. The bytes 192, 0, 2 give
    // 0x0400000000C00002; an IPv6 prefix fills the low 48 bits and cannot reach the tag either.
    return uint64_t{4} << 56 | uint64_t{a[0]} << 16 | uint64_t{a[1]} << 8 | a[2];
  }
  uint64_t key = uint64_t{6} << 56;
  for (int i = 0; i < 6; ++i) key |= uint64_t{ip.bytes[i]} << (8 * (5 - i));
  return key;
}

// ---- buckets ----

KBucketRef newKBucket(const NodeId& istart, const NodeId& iend) {
  auto b = std::make_shared<KBucket>();
  b->istart = istart;
  b->iend = iend;
  return b;
}

// Adding half the width to istart avoids the overflow that istart + iend could run into. For the
// full range this gives 2^255 - 1, so the lower half ends there and the upper one starts at 2^255.
NodeId KBucket::midpoint() const { return istart + ((iend - istart) >> 1); }

NodeId distanceTo(const Node& n, const NodeId& id) { return n->id ^ id; }

// Sorts a copy, because the order of `nodes` itself records how recently each was seen.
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

// Removing n first keeps the keys distinct and makes a repeated offer the newest entry.
void KBucket::addReplacement(const Node& n) {
  removeReplacement(n);
  replacementCache.push_back(n);
  if (replacementCache.size() > ReplacementCacheCapacity) replacementCache.erase(replacementCache.begin());
}

void KBucket::removeReplacement(const Node& n) {
  auto it = std::find(replacementCache.begin(), replacementCache.end(), n);
  if (it != replacementCache.end()) replacementCache.erase(it);
}

// A null result means that n is now in `nodes`. Otherwise n went to the replacement cache and the
// head, unseen for longest, is returned but not removed.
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
  // Re-adding from head to tail keeps the age order in both halves. Neither half can overflow, as
  // the source holds at most BucketCapacity nodes.
  for (const Node& n : nodes) (n->id <= m ? lower : upper)->add(n);
  // Pushed straight into the cache, since add() would turn a waiting node into an entry that no
  // subnet count covers.
  for (const Node& n : replacementCache) (n->id <= m ? lower : upper)->replacementCache.push_back(n);
  return {lower, upper};
}

// Widens a mask from the top bit down until some id differs from the first. Ids starting 10 and 11
// agree under the one-bit mask and differ under the two-bit one, so the result is 1. Two or more
// ids that are all equal reach the assertion.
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

// A maxResults of 0 means no limit.
void sortByDistance(std::vector<Node>& nodes, const NodeId& nodeId, std::size_t maxResults) {
  stableSortBy(nodes, [&](const Node& n) { return n->id ^ nodeId; });
  if (maxResults != 0 && nodes.size() > maxResults) nodes.resize(maxResults);
}

// ---- routing table ----

void RoutingTable::init(const Node& thisNode, SubnetLimits limits) {
  thisNode_ = thisNode;
  limits_ = limits;
  subnetCounts_.clear();
  buckets_.clear();
  buckets_.push_back(newKBucket(bigword::zero<256>(), bigword::high<256>()));
}

KBucketRef RoutingTable::bucketForNode(const Node& n) const {
  // Finds the first bucket whose iend is not below the id, which relies on buckets_ being sorted
  // by range.
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), n->id,
                             [](const KBucketRef& b, const NodeId& id) { return b->iend < id; });
  if (it == buckets_.end() || !((*it)->istart <= n->id && n->id <= (*it)->iend))
    throw toolbin::ValueError("No bucket found for node with id " + bigword::toString(n->id));
  return *it;
}

void RoutingTable::splitBucket(std::size_t index) {
  auto [lower, upper] = buckets_[index]->split();
  // The lower half takes the old slot and the upper one goes right behind it, which keeps the
  // order bucketForNode searches by. A KBucketRef taken earlier still points to the old bucket,
  // now outside the table.
  buckets_[index] = lower;
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, upper);
}

std::optional<uint64_t> RoutingTable::subnetOf(const Node& n) const {
  return eth::p2p::subnetOf(n->node.address.ip, limits_.exemptLocal);
}

// `leaving` is the entry about to be replaced, or null; it is not counted against its own
// successor.
bool RoutingTable::subnetHasRoom(const KBucket& bucket, uint64_t subnet, const Node& leaving) const {
  int inBucket = 0;
  for (const Node& m : bucket.nodes)
    if (!(m == leaving) && subnetOf(m) == subnet) ++inBucket;
  if (inBucket >= limits_.perBucket) return false;
  auto it = subnetCounts_.find(subnet);
  int inTable = it == subnetCounts_.end() ? 0 : it->second;
  if (leaving && subnetOf(leaving) == subnet) --inTable;
  return inTable < limits_.perTable;
}

void RoutingTable::countIn(const Node& n, int delta) {
  std::optional<uint64_t> subnet = subnetOf(n);
  if (!subnet) return;
  int& c = subnetCounts_[*subnet];
  c += delta;
  if (c <= 0) subnetCounts_.erase(*subnet);
}

Node RoutingTable::addNode(const Node& n) {
  for (;;) {
    if (n == thisNode_) {
      SLOG_WARN("Trying to add ourselves to the routing table", ("node", n));
      return {};
    }
    KBucketRef bucket = bucketForNode(n);
    const std::optional<uint64_t> subnet = subnetOf(n);
    auto known = std::find(bucket->nodes.begin(), bucket->nodes.end(), n);
    if (known != bucket->nodes.end()) {
      // A refresh; the entry takes the address n carries, which may lie in
      // another subnet. One that has no room leaves the entry as it was.
      const Node old = *known;
      if (subnetOf(old) != subnet) {
        if (subnet && !subnetHasRoom(*bucket, *subnet, old)) return {};
        countIn(old, -1);
        countIn(n, 1);
      }
      bucket->add(n);
      return {};
    }
    if (bucket->isFull()) {
      int depth = computeSharedPrefixBits(bucket->nodes);
      // A full bucket splits if our own id lies in its range or the shared prefix is no multiple
      // of BitsPerHop: depth 5 splits, depth 8 does not.
      if (bucket->inRange(thisNode_) || depth % BitsPerHop != 0) {
        // The limits apply to the half that n falls in.
        auto it = std::find(buckets_.begin(), buckets_.end(), bucket);
        splitBucket(static_cast<std::size_t>(it - buckets_.begin()));
        // Looks the bucket up again, since all nodes may have fallen into one half, which is then
        // still full.
        continue;
      }
    }
    if (subnet && !subnetHasRoom(*bucket, *subnet, {})) {
      // Left out, as a full bucket's newcomer that loses its challenge; the
      // cache does not keep it for later either.
      bucket->removeReplacement(n);
      return {};
    }
    Node candidate = bucket->add(n);
    // Counted only if n really entered; a node in the replacement cache takes up no subnet room.
    if (!candidate) countIn(n, 1);
    return candidate;  // when full: n waits in the replacement cache
  }
}

void RoutingTable::removeNode(const Node& n) {
  KBucketRef bucket = bucketForNode(n);
  auto it = std::find(bucket->nodes.begin(), bucket->nodes.end(), n);
  if (it == bucket->nodes.end()) return;
  // Counts out the stored entry, whose address may differ from the one n carries, and does so
  // before the erase invalidates `it`.
  countIn(*it, -1);
  bucket->nodes.erase(it);
}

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

// Bucket order goes by midpoint and is only approximate, so up to 2 * k candidates are gathered,
// then sorted exactly and cut to k. With k = 16 the walk stops at 32 nodes.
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
