/*
 * Runs the Ruvo capability on top of the relay core shared with Whisper. The core does the generic
 * work and comes back through RuvoRelay for what is Ruvo's own: the status record, the mode and
 * topic rules and the message test. Incoming packets reach their handlers through one message
 * table, which initRuvo registers and the senders also use. Posts take the other way: postMessage
 * encodes and seals, then queueMessage checks the result and fills the queue. Settings live in the
 * network state's config, which the checks read at each call. initRuvo must come before the rest,
 * as the descriptor is null until then.
 */
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "eth/async_utils.hpp"
#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"
#include "eth/p2p/rlpx_protocols/seal_worker.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("ruvo");

namespace eth::p2p {

ruvo::statusObj makeStatus(const RuvoConfig& config) {
  ruvo::statusObj s;
  s.protocolVersion = static_cast<uint64_t>(ruvo::protocolVersion);
  // The double travels as its raw bit pattern, so nothing is rounded: 0.2 goes out as
  // 0x3FC999999999999A. setPowRequirement converts the same way.
  s.powConverted = std::bit_cast<uint64_t>(config.powRequirement);
  s.bloom.assign(config.bloom.begin(), config.bloom.end());
  s.isLightNode = config.isLightNode;
  s.ruvoMode = config.ruvoMode;
  s.topics.items = config.topics;
  return s;
}

void storePeerTopics(RuvoPeer& peer, const std::vector<Topic>& topics, const Node& remote) {
  // Clearing first makes the new list replace the old one instead of adding to it; an empty list
  // leaves the peer without topics.
  peer.topics.clear();
  // The cap counts list entries before the set drops duplicates, so a long list with repeats can
  // leave fewer than maxPeerTopics topics.
  const std::size_t kept = std::min(topics.size(), maxPeerTopics);
  peer.topics.reserve(kept);
  peer.topics.insert(topics.begin(), topics.begin() + static_cast<std::ptrdiff_t>(kept));
  if (kept < topics.size()) {
    SLOG_DEBUG("Peer topic list cut", ("peer", remote), ("topics", topics.size()), ("kept", kept));
  }
}

// The rules run in order: version, basic fields, modes. A refused peer may already have had some
// fields written, its mode for example, but it is not marked initialised here, so callers must go
// by the returned text and not by the fields.
const char* applyStatus(RuvoPeer& peer, const ruvo::statusObj& status, const RuvoConfig& own, const Node& remote) {
  if (status.protocolVersion != static_cast<uint64_t>(ruvo::protocolVersion)) return "Incompatible Ruvo version";
  SLOG_DEBUG("Ruvo peer", ("peer", remote), ("ruvoVersion", ruvo::protocolVersion));
  if (const char* refusal = detail::applyBasicStatus(peer, status.powConverted, status.bloom, status.isLightNode,
                                                     own.isLightNode)) {
    return refusal;
  }
  peer.ruvoMode = status.ruvoMode;
  // The own mode decides what is acceptable: a RuvoChan node turns away both another RuvoChan and
  // a None peer, while RuvoSan and None nodes refuse nobody for their mode.
  switch (own.ruvoMode) {
    case RuvoMode::RuvoChan:
      if (status.ruvoMode == RuvoMode::RuvoChan) return "Two Ruvo-chan connected";
      if (status.ruvoMode == RuvoMode::None) return "Not in Ruvo mode";
      break;
    case RuvoMode::RuvoSan:
      // Only a RuvoChan peer's topics are stored, because relayTopicOk looks at them for no other
      // mode.
      if (status.ruvoMode == RuvoMode::RuvoChan) storePeerTopics(peer, status.topics.items, remote);
      break;
    case RuvoMode::None:
      break;
  }
  // Comes last, after every refusal, so that onTopicsExchange's guard holds until the status has
  // been accepted in full.
  detail::markInitialized(peer);
  return nullptr;
}


// ProtocolDecl takes this variable itself as its template argument, not its value, so it can still
// be null at that point and be filled in at run time.
ProtocolInfo RuvoProtocol = nullptr;

// Lets the shared relay code log under this file's topic.
const scrivel::FileTopic& RuvoRelay::topic() { return SLOG_FILE_TOPIC(); }

namespace {

using horlo::Future;
using Ruvo = dsl::ProtocolDecl<RuvoProtocol, RuvoPeer, RuvoNetwork>;
using Core = detail::ProtocolCore<RuvoRelay>;

// ---- the handlers of Ruvo's own ---------------------------------------------

Future<void> onTopicsExchange(PeerRef peer, ruvo::topicsExchangeObj msg) {
  RuvoPeer& p = Core::state(*peer);
  // An update counts only after the handshake and only from a peer that announced RuvoChan; from
  // others it is dropped without ending the session.
  if (Core::guard(p, "Handshake not completed yet, discarding topicsExchange") && p.ruvoMode == RuvoMode::RuvoChan) {
    storePeerTopics(p, msg.topics.items, peer->remote);
  }
  co_return;
}

Future<void> onP2pMessage(PeerRef peer, ruvo::p2pMessageObj msg) {
  // Direct envelopes are taken only from peers marked as trusted, see setPeerTrusted; from others
  // the whole packet is dropped without a log line.
  if (Core::state(*peer).trusted) {
    RuvoNetwork& net = Core::network(*peer);
    for (const Envelope& env : msg.envelopes.items) detail::deliverDirect(net, env, peer->remote);
  }
  co_return;
}

Future<void> onP2pRequest(PeerRef peer, ruvo::p2pRequestObj msg) {
  RuvoNetwork& net = Core::network(*peer);
  // The envelope belongs to this coroutine's own copy of the message, so a handler that needs it
  // after returning must copy it.
  if (net.p2pRequestHandler) net.p2pRequestHandler(*peer, msg.envelope);
  co_return;
}

// Waits for the sends of a setter, at most `limit`; failures are ignored.
Future<void> awaitSends(std::vector<Future<void>> sends, horlo::Duration limit) {
  if (sends.empty()) co_return;
  Future<void> done = horlo::allFutures(sends);
  Future<bool> within = waitWithin(done, limit);
  const bool inTime = co_await within;
  // A wait that runs out is only logged, so the setter finishes normally and its caller does not
  // learn which peers were slow.
  if (!inTime) SLOG_DEBUG("Peers still writing the update after the wait", ("peers", sends.size()));
}

// Every Ruvo message, once.
using RuvoMessages = Ruvo::Messages<
    dsl::Msg<shh::statusId, "status", ruvo::statusObj, &Core::ignored<ruvo::statusObj>>,
    dsl::Msg<shh::messagesId, "messages", ruvo::messagesObj, &Core::onMessages>,
    dsl::Msg<shh::powRequirementId, "powRequirement", ruvo::powRequirementObj, &Core::onPowRequirement>,
    dsl::Msg<shh::bloomFilterExchangeId, "bloomFilterExchange", ruvo::bloomFilterExchangeObj,
             &Core::onBloomFilterExchange>,
    dsl::Msg<ruvo::topicsExchangeId, "topicsExchange", ruvo::topicsExchangeObj, &onTopicsExchange>,
    dsl::Msg<shh::p2pRequestId, "p2pRequest", ruvo::p2pRequestObj, &onP2pRequest>,
    dsl::Msg<shh::p2pMessageId, "p2pMessage", ruvo::p2pMessageObj, &onP2pMessage>,
    dsl::Msg<shh::batchAcknowledgedId, "batchAcknowledged", ruvo::batchAcknowledgedObj,
             &Core::ignored<ruvo::batchAcknowledgedObj>>,
    dsl::Msg<shh::messageResponseId, "messageResponse", ruvo::messageResponseObj,
             &Core::ignored<ruvo::messageResponseObj>>,
    dsl::Msg<shh::p2pSyncResponseId, "p2pSyncResponse", ruvo::p2pSyncResponseObj, &Core::p2pSyncResponseThunk>,
    dsl::Msg<shh::p2pSyncRequestId, "p2pSyncRequest", ruvo::p2pSyncRequestObj, &Core::p2pSyncRequestThunk>,
    dsl::Msg<shh::p2pRequestCompleteId, "p2pRequestComplete", ruvo::p2pRequestCompleteObj,
             &Core::ignored<ruvo::p2pRequestCompleteObj>>>;

// The senders below take their message from the table above, so sending and receiving share one id
// and record type.
constexpr auto MessagesMsg = RuvoMessages::ref<shh::messagesId>;
constexpr auto PowRequirementMsg = RuvoMessages::ref<shh::powRequirementId>;
constexpr auto TopicsExchangeMsg = RuvoMessages::ref<ruvo::topicsExchangeId>;
constexpr auto P2pMessageMsg = RuvoMessages::ref<shh::p2pMessageId>;

}  // namespace

// Hands the table's status entry to the shared core, since the table itself is local to this file.
dsl::MsgRef<ruvo::statusObj> RuvoRelay::statusMsg() { return RuvoMessages::ref<shh::statusId>; }

// The topic rule of the relay: a RuvoSan node sends a RuvoChan peer only
// the topics it asked for.
bool relayTopicOk(const RuvoNetwork& net, const RuvoPeer& peer, const Message& m) {
  if (net.config.ruvoMode != RuvoMode::RuvoSan || peer.ruvoMode != RuvoMode::RuvoChan) return true;
  // A RuvoChan peer that asked for no topics gets nothing, as an empty set contains none.
  return peer.topics.contains(m.env.topic);
}

// ---- registration and state -------------------------------------------------

void initRuvo() {
  // The descriptor doubles as the mark that registration has run, so a second call does nothing.
  if (RuvoProtocol != nullptr) return;
  Ruvo::init(ruvo::protocolName, ruvo::protocolVersion, "ruvo", "ruvo");
  RuvoMessages::registerAll();
  Ruvo::handshake<&ruvo::RuvoPeerConnected>();
  // Registration closes the sequence, once the messages and the handshake are attached.
  Ruvo::registerProtocol();
}

void RuvoNetwork::initProtocolState(EthereumNode& node) { Core::initNetwork(*this, node); }

// queueMessage calls this directly and the relay core has it through RuvoRelay, so own posts meet
// the same limits as relayed messages.
bool allowed(const Message& msg, const RuvoConfig& config) {
  if (!detail::allowedBasic(SLOG_FILE_TOPIC(), msg, config.powRequirement, config.bloom, config.maxMsgSize)) {
    return false;
  }
  // A RuvoChan node takes only its own topics; with an empty list it therefore refuses every
  // message, its own posts included.
  if (config.ruvoMode == RuvoMode::RuvoChan &&
      std::find(config.topics.begin(), config.topics.end(), msg.env.topic) == config.topics.end()) {
    SLOG_WARN("Message topic does not match Ruvo topic list");
    return false;
  }
  return true;
}

namespace ruvo {

Future<void> RuvoPeerConnected(PeerRef peer) {
  return Core::statusHandshake(std::move(peer), "onPeerConnected Ruvo", "Ruvo peer initialized");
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

Future<void> run(EthereumNode* node, RuvoNetwork* network) { return Core::nodeLoop(node, network); }
void pruneReceived(EthereumNode& node) { Core::pruneReceived(node); }
Future<void> run(PeerRef peer) { return Core::relayLoop(peer.get()); }
void processQueue(const PeerRef& peer) { Core::processQueue(peer); }

}  // namespace ruvo

// ---- the posting and control API --------------------------------------------

std::vector<PeerRef> ruvoPeers(const EthereumNode& node) { return Core::peers(node); }

namespace {
PeerRef findRuvoPeer(const EthereumNode& node, const NodeId& peerId) {
  for (const PeerRef& peer : ruvoPeers(node)) {
    // A peer without a remote node has no id to compare and is passed over.
    if (peer->remote && peer->remote->id == peerId) return peer;
  }
  return nullptr;
}
}  // namespace

// Replaces all settings at once and tells no peer. Peers already connected keep what they last
// heard, so this belongs before the first connection; setPowRequirement and setTopics are the
// calls that also announce a change.
void configureRuvo(EthereumNode& node, const RuvoConfig& config) { Core::network(node).config = config; }

bool setMaxMessageSize(EthereumNode& node, uint32_t size) {
  if (size > defaultMaxMsgSize) {
    SLOG_WARN("size > defaultMaxMsgSize");
    return false;
  }
  // The limit is not part of the status record, so there is nothing to announce to the peers.
  Core::network(node).config.maxMsgSize = size;
  return true;
}

Future<void> setPowRequirement(EthereumNodeRef node, double powReq) {
  RuvoNetwork& net = Core::network(*node);
  // Stored before the sends, so a status built while they are pending already carries the new
  // value.
  net.config.powRequirement = powReq;
  std::vector<Future<void>> sends;
  // Every send is started before the wait begins, so the peers share one time limit instead of
  // adding up theirs.
  for (const PeerRef& peer : ruvoPeers(*node)) sends.push_back(ruvo::powRequirement(peer, std::bit_cast<uint64_t>(powReq)));
  Future<void> done = awaitSends(std::move(sends), net.settings.sendWait);
  co_await done;
}

Future<void> setTopics(EthereumNodeRef node, std::vector<Topic> topics) {
  RuvoNetwork& net = Core::network(*node);
  net.config.topics = topics;
  std::vector<Future<void>> sends;
  // Sent whatever the own mode is; a receiver running this code keeps the list only if this node
  // announced itself as RuvoChan.
  for (const PeerRef& peer : ruvoPeers(*node)) sends.push_back(ruvo::topicsExchange(peer, topics));
  Future<void> done = awaitSends(std::move(sends), net.settings.sendWait);
  co_await done;
}

bool setPeerTrusted(EthereumNode& node, const NodeId& peerId) {
  const PeerRef peer = findRuvoPeer(node, peerId);
  if (!peer) return false;
  // The mark sits in the peer's session state, so it has to be set again after a reconnect.
  Core::state(*peer).trusted = true;
  return true;
}

std::string subscribeFilter(EthereumNode& node, const Filter& filter, whisper_types::FilterMsgHandler handler) {
  return whisper_types::subscribeFilter(Core::network(node).filters, filter, std::move(handler));
}

bool unsubscribeFilter(EthereumNode& node, const std::string& filterId) {
  return whisper_types::unsubscribeFilter(Core::network(node).filters, filterId);
}

std::vector<ReceivedMessage> getFilterMessages(EthereumNode& node, const std::string& filterId) {
  return whisper_types::getFilterMessages(Core::network(node).filters, filterId);
}

bool sendP2PMessage(EthereumNode& node, const NodeId& peerId, std::vector<Envelope> envelopes) {
  const PeerRef peer = findRuvoPeer(node, peerId);
  if (!peer) return false;
  // True means the packet was handed to the sender, not that it arrived; a later failure goes to
  // traceAsyncErrors and not to the caller.
  traceAsyncErrors(ruvo::p2pMessage(peer, std::move(envelopes)));
  return true;
}

bool queueMessage(EthereumNode& node, const Message& msg) {
  RuvoNetwork& net = Core::network(node);
  if (!allowed(msg, net.config)) return false;
  SLOG_TRACE("Adding message to queue");
  // Filters are told only when the queue took the message. The answer is true either way: it says
  // that the message passed the own limits, not that it was newly added.
  if (whisper_types::add(*net.queue, msg, net.clock)) whisper_types::notify(net.filters, msg, net.clock);
  return true;
}

Future<bool> postMessage(EthereumNodeRef node, PostOptions post) {
  RuvoNetwork& net = Core::network(*node);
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
  // With a clock of 1000.7 and a ttl of 50, seconds is 1000 and expiry 1050. The sum is unsigned
  // and wraps past 32 bits too.
  env.expiry = seconds + post.ttl;
  env.ttl = post.ttl;
  env.topic = post.topic;
  env.data = std::move(*data);
  env.nonce = 0;
  // The direct path leaves before the light-node test, the ttl test and the sealing, so such an
  // envelope goes out with nonce 0 and is neither queued nor shown to the own filters.
  if (post.targetPeer) co_return sendP2PMessage(*node, *post.targetPeer, {std::move(env)});
  if (net.config.isLightNode) {
    SLOG_WARN("Light node not allowed to post messages");
    co_return false;
  }
  if (post.ttl == 0) co_return false;
  // Mining runs on a worker thread with its own copy; the loop goes on.
  Future<SealResult> sealing =
      sealOffLoop(whisper_types::initMessage(env, false), static_cast<double>(post.powTime), post.powTarget);
  // When too many posts are sealing already, the future fails with sealRoomError, so callers must
  // expect an error here besides a false answer.
  SealResult sealed = co_await sealing;
  if (!sealed.reached) co_return false;
  // Other work ran on the loop during the wait, so the state is looked up anew instead of using
  // the earlier reference.
  RuvoNetwork& after = Core::network(*node);
  // Sealing takes real time, so the envelope is tested against the present clock and not the one
  // its expiry was computed from.
  if (!whisper_types::valid(sealed.msg.env, after.clock())) co_return false;
  co_return queueMessage(*node, sealed.msg);
}

}  // namespace eth::p2p
