/*
 * Runs one UDP endpoint of node discovery: requests from the Kademlia side become signed packets,
 * and incoming datagrams become calls on that side. A datagram goes from processClient through the
 * per-address budget to receive, which checks hash, signature and expiry before it dispatches on
 * the command. Outgoing packets leave through send, which does not wait for the result. The order
 * of calls matters: newDiscoveryProtocol attaches the Kademlia part, open sets the transport that
 * send needs, and bootstrap then starts the endless lookup loop.
 */
#include "eth/p2p/discovery.hpp"

#include <algorithm>

#include "eth/rlp.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/ranges/typedranges.hpp"

SLOG_TOPIC("discovery");

namespace eth::p2p {

using horlo::Future;
using toolbin::Bytes;
using toolbin::ByteView;

// A receive-path line, held back while its text repeats too often.
#define DISCOVERY_RECEIVE_LOG(limiter, level, text, ...)           \
  do {                                                             \
    if ((limiter).pass(level, text)) SLOG(level, text __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// State of one text's current window, shared by the limiter's map and a pending reportAtWindowEnd.
// The end of 0 makes the first pass open a real window.
struct RepeatedLineLimiter::Window {
  std::string_view text;
  const scrivel::FileTopic* topic = nullptr;
  scrivel::LogLevel level = scrivel::LogLevel::NONE;
  horlo::Moment end{0};
  int lines = 0;
  uint64_t suppressed = 0;
};

namespace {

void reportSuppressed(RepeatedLineLimiter::Window& w) {
  if (w.suppressed == 0) return;
  SLOG_AT_LEVEL(*w.topic, w.level, "Repeated log lines suppressed", ("text", w.text), ("count", w.suppressed));
  // Zeroing the count lets pass and the timer both call this: whichever comes first writes the
  // line, and the other finds nothing to report.
  w.suppressed = 0;
}

// Takes the shared_ptr by value, so the window outlives the limiter if that is destroyed during
// the sleep.
Future<void> reportAtWindowEnd(std::shared_ptr<RepeatedLineLimiter::Window> w) {
  co_await horlo::sleepAsync(w->end - horlo::now());
  reportSuppressed(*w);
}

}  // namespace

bool RepeatedLineLimiter::pass(scrivel::LogLevel level, std::string_view text) {
  // The map key is a view, not a copy, so the text must outlive the limiter. Variable details
  // belong in the log fields; put into the text, they would give each line a window of its own.
  auto& w = windows_[text];
  if (!w) {
    w = std::make_shared<Window>();
    w->text = text;
    w->topic = topic_;
  }
  horlo::Moment t = horlo::now();
  if (t >= w->end) {
    // Reports what the old window still holds before the new one starts, in case its timer has not
    // run yet.
    reportSuppressed(*w);
    w->end = t + window_;
    w->lines = 0;
  }
  w->level = level;
  if (w->lines < linesPerWindow_) {
    ++w->lines;
    return true;
  }
  // The first line held back starts the timer; later ones just add to the count. With 3 lines per
  // window and 5 calls, three pass, the fourth starts the timer and the fifth raises the count to
  // 2, which is what gets reported.
  if (w->suppressed++ == 0) horlo::asyncCheck(reportAtWindowEnd(w));
  return false;
}

std::size_t SourceBudget::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the address bytes and the port
  for (uint8_t b : k.ip.bytes) h = (h ^ b) * 1099511628211ull;
  h = (h ^ static_cast<uint8_t>(k.ip.family)) * 1099511628211ull;
  h = (h ^ (k.port & 0xFF)) * 1099511628211ull;
  h = (h ^ (k.port >> 8)) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// The later members are computed from interval_, so it must stay declared first. For 10 datagrams
// per 1000 ms and a first fill of 4, the interval is 100 ms, the tolerance 900 ms and the first
// debt 600 ms. A perWindow of 0 or less gives a tolerance of -1, which take can never meet, so
// every datagram is refused.
SourceBudget::SourceBudget(int perWindow, horlo::Duration window, int firstFill)
    : interval_(perWindow > 0 ? horlo::Duration{window.value / perWindow} : window),
      tolerance_(perWindow > 0 ? interval_ * (perWindow - 1) : horlo::Duration{-1}),
      firstDebt_(interval_ * (perWindow - std::clamp(firstFill, 0, std::max(perWindow, 0)))) {}

bool SourceBudget::take(const Address& a, horlo::Moment t) {
  Key key{a.ip, a.udpPort};
  auto it = fullAt_.find(key);
  if (it == fullAt_.end()) {
    if (fullAt_.size() >= SourceBudgetCapacity) {
      // Buckets that are full again go first, since they hold no debt. Such an address starts with
      // the first fill when it returns, not with a full bucket.
      std::erase_if(fullAt_, [&](const auto& e) { return e.second <= t; });
      if (fullAt_.size() >= SourceBudgetCapacity) fullAt_.clear();
    }
    it = fullAt_.emplace(key, t + firstDebt_).first;
  }
  // Each datagram moves the full time on by its share; the bucket is empty
  // when that time lies more than a burst ahead of now.
  horlo::Moment full = it->second < t ? t : it->second;
  // A refusal leaves the stored time alone, so a flooding address still gets one datagram per
  // interval. With the numbers above, a new address sees leads of 600, 700, 800 and 900 ms
  // admitted, and the fifth datagram at 1000 ms refused.
  if (full - t > tolerance_) return false;
  it->second = full + interval_;
  return true;
}

// ---- endpoint ----

DiscoveryProtocol::DiscoveryProtocol(const keys::PrivateKey& privKey_, const Address& address_,
                                     const std::vector<ENode>& boot, const DiscoverySettings& settings_)
    : privKey(privKey_),
      address(address_),
      settings(settings_),
      receiveLog(settings_.repeatedLinesPerWindow, settings_.repeatedLineWindow, SLOG_FILE_TOPIC()),
      sourceBudget(settings_.datagramsPerSource, settings_.sourceWindow, settings_.firstDatagramsPerSource) {
  for (const ENode& e : boot) bootstrapNodes.push_back(newNode(e));
  thisNode = newNode(keys::getPublicKey(privKey), address);
}

DiscoveryRef newDiscoveryProtocol(const keys::PrivateKey& privKey, const Address& address,
                                  const std::vector<ENode>& bootstrapNodes, const DiscoverySettings& settings) {
  DiscoveryRef d(new DiscoveryProtocol(privKey, address, bootstrapNodes, settings));
  // This takes a second step because the Kademlia part needs the finished endpoint, both for its
  // own node and as the wire it sends through.
  d->kademlia = newKademliaProtocol(d->thisNode, *d, settings);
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

// Sends to the node's UDP port and returns at once. The transport must have been set by open.
void DiscoveryProtocol::send(const Node& n, Bytes data) {
  auto ta = horlo::initTAddress(n->node.address.ip, n->node.address.udpPort);
  horlo::asyncCheck(discoverySendDone(horlo::sendTo(transp, ta, std::move(data))));
}

Bytes DiscoveryProtocol::sendPing(const Node& n) {
  Bytes payload = encodePing(address, n->node.address, expiration());
  Bytes msg = pack(CommandId::cmdPing, payload, privKey);
  // The packet starts with its hash, which the matching pong carries back as pingHash. It is
  // copied out here because send takes the message over.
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
  // The wire field is 64 bytes wide, as for a public key, so the id goes into the second half and
  // the first 32 bytes stay zero.
  std::copy(id.begin(), id.end(), target.begin() + 32);
  Bytes msg = pack(CommandId::cmdFindNode, encodeFindNode(target, expiration()), privKey);
  SLOG_TRACE(">>> find_node to ", ("n", n));
  send(n, std::move(msg));
}

// Splits the answer into packets of at most NeighboursBatchSize records, each signed and given its
// own expiry. One record more than a full batch gives two packets; exactly one full batch gives
// one, as nothing is left for the final flush.
void DiscoveryProtocol::sendNeighbours(const Node& node, const std::vector<Node>& neighbours) {
  std::vector<NeighbourRecord> batch;
  batch.reserve(NeighboursBatchSize);
  auto flush = [&] {
    Bytes msg = pack(CommandId::cmdNeighbours, encodeNeighbours(batch, expiration()), privKey);
    SLOG_TRACE("Neighbours to", ("node", node), ("nodes", batch));
    send(node, std::move(msg));
    batch.clear();
  };
  for (const Node& n : neighbours) {
    batch.push_back(toNeighbourRecord(n));
    if (batch.size() == NeighboursBatchSize) flush();
  }
  // An empty answer still goes out: a silent request counts as a failure to
  // the asking node, which drops us after a few.
  if (!batch.empty() || neighbours.empty()) flush();
}

namespace {

// A record with a bad address or key is skipped and the others are kept.
std::vector<Node> readNeighbours(ByteView payload, RepeatedLineLimiter& receiveLog) {
  std::vector<Node> nodes;
  nodes.reserve(16);
  for (const NeighbourRecord& e : readNeighbourRecords(payload)) {
    horlo::IpAddress ip;
    // The length alone decides the family, and refusing other lengths also bounds the copy into
    // ip.bytes below.
    if (e.ip.size() == 4) {
      ip.family = horlo::IpAddress::Family::IPv4;
    } else if (e.ip.size() == 16) {
      ip.family = horlo::IpAddress::Family::IPv6;
    } else {
      DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::ERROR, "Wrong ip address length!");
      continue;
    }
    std::copy(e.ip.begin(), e.ip.end(), ip.bytes.begin());
    keys::PublicKey pk;
    if (keys::recoverPublicKey(e.key, pk) != keys::EthKeysStatus::Success) {
      DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::WARN, "Could not parse public key");
      continue;
    }
    nodes.push_back(newNode(pk, Address{ip, e.udpPort, e.tcpPort}));
  }
  return nodes;
}

// The TCP port a ping announces in its "from" endpoint; the datagram's source
// port when the endpoint cannot be read (it is not otherwise checked).
uint16_t announcedTcpPort(const rlp::Range& payload, uint16_t fallback) {
  try {
    return rlp::decode<PingReceived>(payload).from.tcpPort;
  } catch (const rlp::RlpError&) {
    return fallback;
  }
}

// The same node reached for sessions at another TCP port.
Node withTcpPort(const Node& n, uint16_t tcpPort) {
  if (n->node.address.tcpPort == tcpPort) return n;
  // Nodes are shared as const data, so a new port needs a copy; other holders of the old node see
  // no change.
  NodeData d = *n;
  d.node.address.tcpPort = tcpPort;
  return Node(std::make_shared<const NodeData>(std::move(d)));
}

}  // namespace

void DiscoveryProtocol::receive(const Address& a, const Bytes& msg) {
  ciphra::MDigest msgHash;
  if (!validateMsgHash(msg, msgHash)) {
    DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::ERROR, "Wrong msg mac from ", ("a", a));
    return;
  }
  // The sender's key is recovered from the signature, and together with the source address it
  // forms the node that the handlers get.
  keys::PublicKey remoteKey;
  if (!recoverMsgPublicKey(msg, remoteKey)) {
    DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::ERROR, "Wrong public key from ", ("a", a));
    return;
  }
  auto [cmdId, payload] = unpack(msg);
  if (!expirationValid(cmdId, payload)) {
    DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::TRACE, "Received msg already expired", ("a", a),
                          ("cmdId", cmdId));
    return;
  }
  rlp::Range items = toolbin::toImmutableRange(ByteView(payload));
  Node node = newNode(remoteKey, a);
  // The source address says nothing about the TCP port, so processClient fills in the UDP port. If
  // a ping from port 30303 announces TCP 30304, the node gets 30304. A later pong from the same IP
  // and UDP port keeps 30304 if the table knows the node; from another endpoint it falls back to
  // the source port.
  if (cmdId == CommandId::cmdPing) {
    node = withTcpPort(node, announcedTcpPort(items, a.tcpPort));
  } else if (Node known = kademlia->knownNode(node);
             known && known->node.address.ip == a.ip && known->node.address.udpPort == a.udpPort) {
    node = withTcpPort(node, known->node.address.tcpPort);  // keep the port learnt from its pings
  }
  switch (cmdId) {
    case CommandId::cmdPing:
      kademlia->recvPing(node, msgHash);
      break;
    case CommandId::cmdPong:
      kademlia->recvPong(node, rlp::decode<PongReceived>(items).pingHash);
      break;
    case CommandId::cmdFindNode: {
      SLOG_TRACE("<<< find_node from ", ("node", node));
      Bytes target = rlp::decode<FindNodeReceived>(items).target;
      // The length is checked before findNodeTarget reads the key; a wrong one drops the request
      // without an answer.
      if (target.size() != 64) {
        DISCOVERY_RECEIVE_LOG(receiveLog, scrivel::LogLevel::TRACE, "Invalid target public key received");
        break;
      }
      kademlia->recvFindNode(node, findNodeTarget(target));
      break;
    }
    case CommandId::cmdNeighbours:
      kademlia->recvNeighbours(node, readNeighbours(payload, receiveLog));
      break;
  }
}

namespace {

Future<void> processClient(horlo::Rc<horlo::DatagramTransport> transp, horlo::TransportAddress raddr) {
  auto* d = horlo::getUserData<DiscoveryProtocol>(transp);
  try {
    // A failed receive is not charged to an address; it goes on to getMessage and the handlers
    // below.
    if (transp->error == nullptr) {
      Address a{horlo::address(raddr), raddr.port, raddr.port};
      // Charged before the message is fetched, so a refused datagram costs no hashing or key
      // recovery.
      if (!d->sourceBudget.take(a)) {
        DISCOVERY_RECEIVE_LOG(d->receiveLog, scrivel::LogLevel::DEBUG,
                              "Datagram dropped, its address sends too many", ("a", a));
        co_return;
      }
    }
    Bytes buf = horlo::getMessage(transp);
    horlo::IpAddress ip = horlo::address(raddr);
    d->receive(Address{ip, raddr.port, raddr.port}, buf);
  } catch (const toolbin::CatchableError& e) {
    // One bad datagram (or a failed receive) never stops the endpoint.
    DISCOVERY_RECEIVE_LOG(d->receiveLog, scrivel::LogLevel::DEBUG, "Receive failed", ("err", std::string(e.what())),
                          ("exc", e.typeName()));
  } catch (const toolbin::Error& e) {
    // Errors other than CatchableError are logged past the limiter and passed on instead of being
    // swallowed.
    SLOG_DEBUG("Receive failed", ("err", std::string(e.what())), ("exc", e.typeName()));
    throw;
  }
  co_return;
}

}  // namespace

void open(DiscoveryRef d, horlo::IpAddress bindIp) {
  auto local = horlo::initTAddress(bindIp, d->address.udpPort);
  // The endpoint is registered as the transport's user data, which is how processClient finds it
  // again.
  d->transp = horlo::newDatagramTransport<DiscoveryProtocol>(processClient, d, horlo::AnyAddress, local,
                                                             {.bufferSize = DiscoveryBufferSize,
                                                              .readBatch = d->settings.datagramsPerReadEvent,
                                                              .receiveBufferBytes = d->settings.receiveBufferBytes,
                                                              .bindAnyPort = true});
  if (d->address.udpPort == 0) {
    // The system picked the port: our pings and record announce it.
    d->address.udpPort = d->transp->local.port;
    // The key is unchanged, so only the address in the node differs.
    d->thisNode = newNode(keys::getPublicKey(d->privKey), d->address);
  }
}

// Loops until a lookup or the sleep raises. The coroutine's own reference keeps the endpoint alive
// meanwhile.
Future<void> run(DiscoveryRef d) {
  for (;;) {
    co_await lookupRandom(d);  // the bonded nodes are in the table already
    co_await horlo::sleepAsync(d->settings.lookupPause);
    SLOG_TRACE("Discovered nodes", ("nodes", d->kademlia->nodeCount()));
  }
}

Future<void> bootstrap(DiscoveryRef d) {
  co_await bootstrap(d->kademlia, d->bootstrapNodes, 0);
  // Lookups start only after the bootstrap has finished, and run in the background so the caller's
  // future can complete. If the bootstrap raises, the loop is not started.
  horlo::asyncCheck(run(d));
}

Future<std::vector<Node>> lookupRandom(DiscoveryRef d) { return lookupRandom(d->kademlia); }

}  // namespace eth::p2p
