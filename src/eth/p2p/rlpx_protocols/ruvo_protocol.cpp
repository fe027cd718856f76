#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "eth/async_utils.hpp"
#include "eth/p2p/rlpx_protocols/private/seal_worker.hpp"

#include "scrivel/scrivel.hpp"

SLOG_TOPIC("ruvo");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

namespace eth::p2p {

void rlpAppend(rlp::RlpWriter& w, const TopicList& t) { rlp::append(w, t.items); }
void rlpRead(rlp::Rlp& r, TopicList& t) { rlp::readInto(r, t.items); }
void rlpAppend(rlp::RlpWriter& w, const EnvelopeList& e) { rlp::append(w, e.items); }
void rlpRead(rlp::Rlp& r, EnvelopeList& e) { rlp::readInto(r, e.items); }

ruvo::statusObj makeStatus(const RuvoConfig& config) {
  ruvo::statusObj s;
  s.protocolVersion = static_cast<uint64_t>(ruvo::protocolVersion);
  s.powConverted = std::bit_cast<uint64_t>(config.powRequirement);
  s.bloom.assign(config.bloom.begin(), config.bloom.end());
  s.isLightNode = config.isLightNode;
  s.ruvoMode = config.ruvoMode;
  s.topics.items = config.topics;
  return s;
}

void storePeerTopics(RuvoPeer& peer, const std::vector<Topic>& topics, const Node& remote) {
  peer.topics.clear();
  const std::size_t kept = std::min(topics.size(), maxPeerTopics);
  peer.topics.reserve(kept);
  peer.topics.insert(topics.begin(), topics.begin() + static_cast<std::ptrdiff_t>(kept));
  if (kept < topics.size()) {
    SLOG_DEBUG("Peer topic list cut", ("peer", remote), ("topics", topics.size()), ("kept", kept));
  }
}

const char* applyStatus(RuvoPeer& peer, const ruvo::statusObj& status, const RuvoConfig& own, const Node& remote) {
  if (status.protocolVersion != static_cast<uint64_t>(ruvo::protocolVersion)) return "Incompatible Ruvo version";
  SLOG_DEBUG("Ruvo peer", ("peer", remote), ("ruvoVersion", ruvo::protocolVersion));
  if (const char* refusal = detail::applyBasicStatus(peer, status.powConverted, status.bloom, status.isLightNode,
                                                     own.isLightNode)) {
    return refusal;
  }
  peer.ruvoMode = status.ruvoMode;
  switch (own.ruvoMode) {
    case RuvoMode::RuvoChan:
      if (status.ruvoMode == RuvoMode::RuvoChan) return "Two Ruvo-chan connected";
      if (status.ruvoMode == RuvoMode::None) return "Not in Ruvo mode";
      break;
    case RuvoMode::RuvoSan:
      if (status.ruvoMode == RuvoMode::RuvoChan) storePeerTopics(peer, status.topics.items, remote);
      break;
    case RuvoMode::None:
      break;
  }
  detail::markInitialized(peer);
  return nullptr;
}


ProtocolInfo RuvoProtocol = nullptr;

namespace {

using horlo::Future;
using Ruvo = dsl::ProtocolDecl<RuvoProtocol, RuvoPeer, RuvoNetwork>;

constexpr dsl::MsgRef<ruvo::statusObj> StatusMsg{&RuvoProtocol, static_cast<int64_t>(ruvo::MsgId::status)};
constexpr dsl::MsgRef<ruvo::messagesObj> MessagesMsg{&RuvoProtocol, static_cast<int64_t>(ruvo::MsgId::messages)};
constexpr dsl::MsgRef<ruvo::powRequirementObj> PowRequirementMsg{&RuvoProtocol,
                                                                 static_cast<int64_t>(ruvo::MsgId::powRequirement)};
constexpr dsl::MsgRef<ruvo::topicsExchangeObj> TopicsExchangeMsg{&RuvoProtocol,
                                                                 static_cast<int64_t>(ruvo::MsgId::topicsExchange)};
constexpr dsl::MsgRef<ruvo::p2pMessageObj> P2pMessageMsg{&RuvoProtocol, static_cast<int64_t>(ruvo::MsgId::p2pMessage)};

RuvoNetwork& networkOf(const Peer& peer) { return *getNetworkState<RuvoNetwork>(*peer.network); }
RuvoPeer& stateOf(const Peer& peer) { return *getState<RuvoPeer>(peer); }
RuvoNetwork& networkOf(const EthereumNode& node) {
  RuvoNetwork* net = getNetworkState<RuvoNetwork>(node);
  TB_ASSERT(net != nullptr, "the Ruvo capability has not been added to the node");
  return *net;
}

bool guard(const RuvoPeer& p, const char* warning) {
  if (p.initialized) return true;
  SLOG_WARN(warning);
  return false;
}

// ---- handlers ---------------------------------------------------------------

Future<void> onStatus(PeerRef, ruvo::statusObj) { co_return; }

Future<void> onMessages(PeerRef peer, ruvo::messagesObj msg) {
  RuvoNetwork& net = networkOf(*peer);
  const RuvoConfig& config = net.config;
  detail::receiveEnvelopes(net, stateOf(*peer), msg.envelopes.items, peer->remote,
                           [&config](const Message& m) { return allowed(m, config); });
  co_return;
}

Future<void> onPowRequirement(PeerRef peer, ruvo::powRequirementObj msg) {
  RuvoPeer& p = stateOf(*peer);
  if (guard(p, "Handshake not completed yet, discarding powRequirement")) {
    p.powRequirement = std::bit_cast<double>(msg.value);
  }
  co_return;
}

Future<void> onBloomFilterExchange(PeerRef peer, ruvo::bloomFilterExchangeObj msg) {
  RuvoPeer& p = stateOf(*peer);
  if (guard(p, "Handshake not completed yet, discarding bloomFilterExchange") &&
      msg.bloom.size() == whisper_types::bloomSize) {
    whisper_types::bytesCopy(p.bloom, msg.bloom);
  }
  co_return;
}

Future<void> onTopicsExchange(PeerRef peer, ruvo::topicsExchangeObj msg) {
  RuvoPeer& p = stateOf(*peer);
  if (guard(p, "Handshake not completed yet, discarding topicsExchange") && p.ruvoMode == RuvoMode::RuvoChan) {
    storePeerTopics(p, msg.topics.items, peer->remote);
  }
  co_return;
}

Future<void> onP2pMessage(PeerRef peer, ruvo::p2pMessageObj msg) {
  if (stateOf(*peer).trusted) {
    RuvoNetwork& net = networkOf(*peer);
    for (const Envelope& env : msg.envelopes.items) detail::deliverDirect(net, env, peer->remote);
  }
  co_return;
}

Future<void> onP2pRequest(PeerRef peer, ruvo::p2pRequestObj msg) {
  RuvoNetwork& net = networkOf(*peer);
  if (net.p2pRequestHandler) net.p2pRequestHandler(*peer, msg.envelope);
  co_return;
}

template <class R>
Future<void> ignored(PeerRef, R) {
  co_return;
}

// p2pSyncRequest and p2pSyncResponse carry a bare request id, read with the
// plain reader.
Future<void> p2pSyncRequestThunk(PeerRef peer, int64_t, rlp::Rlp payload) {
  const int64_t reqId = payload.read<int64_t>();
  // A responder for the request; no answer is ever sent.
  (void)init(peer, reqId);
  co_return;
}

Future<void> p2pSyncResponseThunk(PeerRef peer, int64_t, rlp::Rlp payload) {
  const int64_t reqId = payload.read<int64_t>();
  const ruvo::p2pSyncResponseObj record{};
  resolveResponseFuture(*peer, perPeerMsgId(*peer, *RuvoProtocol, static_cast<int64_t>(ruvo::MsgId::p2pSyncResponse)),
                        &record, reqId);
  co_return;
}

// Waits for the sends of a setter, at most `limit`; failures are ignored.
Future<void> awaitSends(std::vector<Future<void>> sends, horlo::Duration limit) {
  if (sends.empty()) co_return;
  std::vector<Future<void>> all = sends;
  Future<void> done = horlo::allFutures(all);
  Future<bool> within = waitWithin(done, limit);
  const bool inTime = co_await within;
  if (!inTime) SLOG_DEBUG("Peers still writing the update after the wait", ("peers", sends.size()));
}

}  // namespace

// ---- registration and state -------------------------------------------------

void initRuvo() {
  if (RuvoProtocol != nullptr) return;
  using namespace ruvo;
  Ruvo::init(protocolName, protocolVersion, "ruvo", "ruvo");
  Ruvo::message<statusObj, &onStatus>(0, "status");
  Ruvo::message<messagesObj, &onMessages>(1, "messages");
  Ruvo::message<powRequirementObj, &onPowRequirement>(2, "powRequirement");
  Ruvo::message<bloomFilterExchangeObj, &onBloomFilterExchange>(3, "bloomFilterExchange");
  Ruvo::message<topicsExchangeObj, &onTopicsExchange>(4, "topicsExchange");
  Ruvo::message<p2pRequestObj, &onP2pRequest>(126, "p2pRequest");
  Ruvo::message<p2pMessageObj, &onP2pMessage>(127, "p2pMessage");
  Ruvo::message<batchAcknowledgedObj, &ignored<batchAcknowledgedObj>>(11, "batchAcknowledged");
  Ruvo::message<messageResponseObj, &ignored<messageResponseObj>>(12, "messageResponse");
  Ruvo::messageWithThunk<p2pSyncResponseObj>(124, "p2pSyncResponse", &p2pSyncResponseThunk);
  Ruvo::messageWithThunk<p2pSyncRequestObj>(123, "p2pSyncRequest", &p2pSyncRequestThunk);
  Ruvo::message<p2pRequestCompleteObj, &ignored<p2pRequestCompleteObj>>(125, "p2pRequestComplete");
  Ruvo::handshake<&RuvoPeerConnected>();
  Ruvo::registerProtocol();
}

void RuvoNetwork::initProtocolState(EthereumNode& node) {
  queue = std::make_shared<Queue>(whisper_types::initQueue(defaultQueueCapacity));
  filters.reserve(64);
  config = RuvoConfig{};
  horlo::asyncCheck(ruvo::run(EthereumNodeRef(&node), this));
}

bool allowed(const Message& msg, const RuvoConfig& config) {
  if (!detail::allowedBasic(msg, config.powRequirement, config.bloom, config.maxMsgSize)) return false;
  if (config.ruvoMode == RuvoMode::RuvoChan &&
      std::find(config.topics.begin(), config.topics.end(), msg.env.topic) == config.topics.end()) {
    SLOG_WARN("Message topic does not match Ruvo topic list");
    return false;
  }
  return true;
}

namespace ruvo {

Future<void> RuvoPeerConnected(PeerRef peer) {
  SLOG_TRACE("onPeerConnected Ruvo");
  RuvoNetwork& net = networkOf(*peer);
  RuvoPeer& p = stateOf(*peer);
  Future<void> sent = dsl::send(peer, StatusMsg, makeStatus(net.config));
  Future<statusObj> reply = dsl::nextMsg(*peer, StatusMsg);
  Future<statusObj> exchanged =
      handshakeImpl(peer, sent, reply, peer->network->settings.statusTimeout, RuvoProtocol->logTopic);
  const statusObj status = co_await exchanged;
  if (const char* refusal = applyStatus(p, status, net.config, peer->remote)) throw UselessPeerError(refusal);
  if (!net.config.isLightNode) traceAsyncErrors(run(peer));
  SLOG_DEBUG("Ruvo peer initialized", ("peer", peer->remote));
}

Future<void> messages(PeerRef peer, std::vector<Envelope> envelopes) {
  return dsl::send(std::move(peer), MessagesMsg, messagesObj{EnvelopeList{std::move(envelopes)}});
}
Future<void> powRequirement(PeerRef peer, uint64_t value) {
  return dsl::send(std::move(peer), PowRequirementMsg, powRequirementObj{value});
}
Future<void> topicsExchange(PeerRef peer, std::vector<Topic> topics) {
  return dsl::send(std::move(peer), TopicsExchangeMsg, topicsExchangeObj{TopicList{std::move(topics)}});
}
Future<void> p2pMessage(PeerRef peer, std::vector<Envelope> envelopes) {
  return dsl::send(std::move(peer), P2pMessageMsg, p2pMessageObj{EnvelopeList{std::move(envelopes)}});
}

Future<void> run(EthereumNodeRef node, RuvoNetwork* network) {
  for (;;) {
    // Read the queue afresh: the bridge may have replaced it.
    whisper_types::prune(*network->queue, network->clock);
    pruneReceived(*node);
    Future<void> pause = horlo::sleepAsync(network->settings.pruneInterval);
    co_await pause;
  }
}

void pruneReceived(EthereumNode& node) {
  const Queue& queue = *networkOf(node).queue;
  for (const PeerRef& peer : ruvoPeers(node)) {
    RuvoPeer& p = stateOf(*peer);
    if (p.initialized) trimReceived(p.received, queue);
  }
}

Future<void> run(PeerRef peer) {
  while (peer->connectionState != ConnectionState::Disconnecting &&
         peer->connectionState != ConnectionState::Disconnected) {
    processQueue(peer);
    Future<void> pause = horlo::sleepAsync(networkOf(*peer).settings.relayInterval);
    co_await pause;
  }
}

void processQueue(const PeerRef& peer) {
  RuvoPeer& p = stateOf(*peer);
  RuvoNetwork& net = networkOf(*peer);
  if (p.relaySend && !p.relaySend.finished()) {
    SLOG_TRACE("Previous relay packet still being written, pass skipped", ("peer", peer->remote));
    return;
  }
  const bool topicTest = net.config.ruvoMode == RuvoMode::RuvoSan && p.ruvoMode == RuvoMode::RuvoChan;
  const int64_t id = perPeerMsgId(*peer, *RuvoProtocol, static_cast<int64_t>(MsgId::messages));
  const int64_t room = peer->network->settings.maxUnsentBytes / 2 - peer->unsentBytes;
  const detail::RelayPackets packets = detail::planRelay(
      *net.queue, p, rlpUintLen(static_cast<uint64_t>(id)),
      [&](const Message& m) { return !topicTest || p.topics.contains(m.env.topic); },
      room > 0 ? static_cast<std::size_t>(room) : 0);
  for (const auto& envelopes : packets) {
    SLOG_TRACE("Sending envelopes", ("amount", envelopes.size()));
    Future<void> sent = sendMsg(peer, detail::encodeEnvelopes(static_cast<uint64_t>(id), envelopes));
    traceAsyncErrors(sent);
    p.relaySend = sent;
  }
}

}  // namespace ruvo

// ---- the posting and control API --------------------------------------------

std::vector<PeerRef> ruvoPeers(const EthereumNode& node) {
  std::vector<PeerRef> peers;
  if (!node.peerPool) return peers;
  for (const auto& [remote, peer] : node.peerPool->connectedNodes) {
    if (peer && getState<RuvoPeer>(*peer) != nullptr) peers.push_back(peer);
  }
  return peers;
}

namespace {
PeerRef findRuvoPeer(const EthereumNode& node, const NodeId& peerId) {
  for (const PeerRef& peer : ruvoPeers(node)) {
    if (peer->remote && peer->remote->id == peerId) return peer;
  }
  return nullptr;
}
}  // namespace

void configureRuvo(EthereumNode& node, const RuvoConfig& config) { networkOf(node).config = config; }

bool setMaxMessageSize(EthereumNode& node, uint32_t size) {
  if (size > defaultMaxMsgSize) {
    SLOG_WARN("size > defaultMaxMsgSize");
    return false;
  }
  networkOf(node).config.maxMsgSize = size;
  return true;
}

Future<void> setPowRequirement(EthereumNodeRef node, double powReq) {
  RuvoNetwork& net = networkOf(*node);
  net.config.powRequirement = powReq;
  std::vector<Future<void>> sends;
  for (const PeerRef& peer : ruvoPeers(*node)) sends.push_back(ruvo::powRequirement(peer, std::bit_cast<uint64_t>(powReq)));
  Future<void> done = awaitSends(std::move(sends), net.settings.sendWait);
  co_await done;
}

Future<void> setTopics(EthereumNodeRef node, std::vector<Topic> topics) {
  RuvoNetwork& net = networkOf(*node);
  net.config.topics = topics;
  std::vector<Future<void>> sends;
  for (const PeerRef& peer : ruvoPeers(*node)) sends.push_back(ruvo::topicsExchange(peer, topics));
  Future<void> done = awaitSends(std::move(sends), net.settings.sendWait);
  co_await done;
}

bool setPeerTrusted(EthereumNode& node, const NodeId& peerId) {
  const PeerRef peer = findRuvoPeer(node, peerId);
  if (!peer) return false;
  stateOf(*peer).trusted = true;
  return true;
}

std::string subscribeFilter(EthereumNode& node, const Filter& filter, whisper_types::FilterMsgHandler handler) {
  return whisper_types::subscribeFilter(networkOf(node).filters, filter, std::move(handler));
}

bool unsubscribeFilter(EthereumNode& node, const std::string& filterId) {
  return whisper_types::unsubscribeFilter(networkOf(node).filters, filterId);
}

std::vector<ReceivedMessage> getFilterMessages(EthereumNode& node, const std::string& filterId) {
  return whisper_types::getFilterMessages(networkOf(node).filters, filterId);
}

bool sendP2PMessage(EthereumNode& node, const NodeId& peerId, std::vector<Envelope> envelopes) {
  const PeerRef peer = findRuvoPeer(node, peerId);
  if (!peer) return false;
  traceAsyncErrors(ruvo::p2pMessage(peer, std::move(envelopes)));
  return true;
}

bool queueMessage(EthereumNode& node, const Message& msg) {
  RuvoNetwork& net = networkOf(node);
  if (!allowed(msg, net.config)) return false;
  SLOG_TRACE("Adding message to queue");
  if (whisper_types::add(*net.queue, msg, net.clock)) whisper_types::notify(net.filters, msg);
  return true;
}

Future<bool> postMessage(EthereumNodeRef node, PostOptions post) {
  RuvoNetwork& net = networkOf(*node);
  whisper_types::Payload payload;
  payload.src = post.src;
  payload.dst = post.pubKey;
  payload.symKey = post.symKey;
  payload.payload = std::move(post.payload);
  payload.padding = std::move(post.padding);
  std::optional<toolbin::Bytes> data = whisper_types::encode(payload);
  if (!data) {
    SLOG_ERROR("Encoding of payload failed");
    co_return false;
  }
  Envelope env;
  const double now = net.clock();
  // Whole seconds, wrapping like the 32-bit wire field.
  const uint32_t seconds = now > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(now)) : 0;
  env.expiry = seconds + post.ttl;
  env.ttl = post.ttl;
  env.topic = post.topic;
  env.data = std::move(*data);
  env.nonce = 0;
  if (post.targetPeer) co_return sendP2PMessage(*node, *post.targetPeer, {std::move(env)});
  if (net.config.isLightNode) {
    SLOG_WARN("Light node not allowed to post messages");
    co_return false;
  }
  if (post.ttl == 0) co_return false;
  // Mining runs on a worker thread with its own copy; the loop goes on.
  Future<detail::SealResult> sealing =
      detail::sealOffLoop(whisper_types::initMessage(env, false), static_cast<double>(post.powTime), post.powTarget);
  detail::SealResult sealed = co_await sealing;
  if (!sealed.reached) co_return false;
  RuvoNetwork& after = networkOf(*node);
  if (!whisper_types::valid(sealed.msg.env, after.clock())) co_return false;
  co_return queueMessage(*node, sealed.msg);
}

}  // namespace eth::p2p
