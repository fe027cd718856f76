/*
 * Binds Whisper to the relay code in detail::ProtocolCore, which does the handshake, queue and
 * loop work. initWhisper builds the protocol record from the message table and must run before a
 * node can offer the capability. From then on the core calls back through WhisperRelay: makeStatus
 * builds the status a node announces, applyStatus judges the one a peer announces, and allowed and
 * relayTopicOk decide about single envelopes. The functions in namespace whisper are thin forwards
 * to the core.
 */
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"

#include <bit>

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("whisper");

namespace eth::p2p {

// Null until initWhisper has run, which also uses it to tell whether registration is already done.
ProtocolInfo WhisperProtocol = nullptr;

const scrivel::FileTopic& WhisperRelay::topic() { return SLOG_FILE_TOPIC(); }

namespace {

using horlo::Future;
using Whisper = dsl::ProtocolDecl<WhisperProtocol, WhisperPeer, WhisperNetwork>;
using Core = detail::ProtocolCore<WhisperRelay>;

// Only a trusted peer's direct message would reach the filters, and no
// Whisper peer is ever trusted.
Future<void> onP2pMessage(PeerRef peer, whisper::p2pMessageObj msg) {
  if (Core::state(*peer).trusted) detail::deliverDirect(Core::network(*peer), msg.envelope, peer->remote);
  co_return;
}

// Every Whisper message, once.
using WhisperMessages = Whisper::Messages<
    dsl::Msg<shh::statusId, "status", whisper::statusObj, &Core::ignored<whisper::statusObj>>,
    dsl::Msg<shh::messagesId, "messages", whisper::messagesObj, &Core::onMessages>,
    dsl::Msg<shh::powRequirementId, "powRequirement", whisper::powRequirementObj, &Core::onPowRequirement>,
    dsl::Msg<shh::bloomFilterExchangeId, "bloomFilterExchange", whisper::bloomFilterExchangeObj,
             &Core::onBloomFilterExchange>,
    dsl::Msg<shh::p2pRequestId, "p2pRequest", whisper::p2pRequestObj, &Core::ignored<whisper::p2pRequestObj>>,
    dsl::Msg<shh::p2pMessageId, "p2pMessage", whisper::p2pMessageObj, &onP2pMessage>,
    dsl::Msg<shh::batchAcknowledgedId, "batchAcknowledged", whisper::batchAcknowledgedObj,
             &Core::ignored<whisper::batchAcknowledgedObj>>,
    dsl::Msg<shh::messageResponseId, "messageResponse", whisper::messageResponseObj,
             &Core::ignored<whisper::messageResponseObj>>,
    dsl::Msg<shh::p2pSyncResponseId, "p2pSyncResponse", whisper::p2pSyncResponseObj, &Core::p2pSyncResponseThunk>,
    dsl::Msg<shh::p2pSyncRequestId, "p2pSyncRequest", whisper::p2pSyncRequestObj, &Core::p2pSyncRequestThunk>,
    dsl::Msg<shh::p2pRequestCompleteId, "p2pRequestComplete", whisper::p2pRequestCompleteObj,
             &Core::ignored<whisper::p2pRequestCompleteObj>>>;

constexpr auto MessagesMsg = WhisperMessages::ref<shh::messagesId>;

}  // namespace

dsl::MsgRef<whisper::statusObj> WhisperRelay::statusMsg() { return WhisperMessages::ref<shh::statusId>; }

void initWhisper() {
  // A repeated call returns here, so the messages and the handshake are not registered twice.
  if (WhisperProtocol != nullptr) return;
  // Decoding failures log under "ruvo", like Ruvo's: both read alike.
  Whisper::init(whisper::protocolName, whisper::protocolVersion, "whisper", "ruvo");
  WhisperMessages::registerAll();
  Whisper::handshake<&whisper::WhisperPeerConnected>();
  // Comes last, so that the protocol is published with its message table and handshake already in
  // place.
  Whisper::registerProtocol();
}

void WhisperNetwork::initProtocolState(EthereumNode& node) { Core::initNetwork(*this, node); }

whisper::statusObj makeStatus(const WhisperConfig& config) {
  whisper::statusObj s;
  s.protocolVersion = static_cast<uint64_t>(whisper::protocolVersion);
  // RLP has no floating-point type, so the double travels as its bit pattern: the default 0.2 is
  // sent as 0x3FC999999999999A. A numeric cast would truncate it to 0.
  s.powConverted = std::bit_cast<uint64_t>(config.powRequirement);
  s.bloom.assign(config.bloom.begin(), config.bloom.end());
  s.isLightNode = config.isLightNode;
  return s;
}

// Null means the status was accepted; otherwise the result is the reason for refusal. The version
// is compared first and must match exactly, so a peer announcing 5 or 7 is turned away before any
// of its settings are applied.
const char* applyStatus(WhisperPeer& peer, const whisper::statusObj& status, const WhisperConfig& own,
                        const Node& remote) {
  if (status.protocolVersion != static_cast<uint64_t>(whisper::protocolVersion)) return "Incompatible Whisper version";
  SLOG_DEBUG("Whisper peer", ("peer", remote), ("whisperVersion", whisper::protocolVersion));
  if (const char* refusal =
          detail::applyBasicStatus(peer, status.powConverted, status.bloom, status.isLightNode, own.isLightNode)) {
    return refusal;
  }
  // Reached only when both checks have passed, so a refused peer is not marked initialized here.
  detail::markInitialized(peer);
  return nullptr;
}

// Tests against the node's own configuration, the same proof of work and bloom that makeStatus
// announces to peers.
bool allowed(const Message& msg, const WhisperConfig& config) {
  return detail::allowedBasic(SLOG_FILE_TOPIC(), msg, config.powRequirement, config.bloom, config.maxMsgSize);
}

// Whisper has no topic lists to compare, so this check holds nothing back; it exists because the
// relay traits ask for it.
bool relayTopicOk(const WhisperNetwork&, const WhisperPeer&, const Message&) { return true; }

namespace whisper {

Future<void> WhisperPeerConnected(PeerRef peer) {
  return Core::statusHandshake(std::move(peer), "onPeerConnected Whisper", "Whisper peer initialized");
}

// The whole vector goes out as one message, wrapped in a single EnvelopeList.
Future<void> messages(PeerRef peer, std::vector<Envelope> envelopes) {
  return dsl::send(std::move(peer), MessagesMsg, messagesObj{EnvelopeList{std::move(envelopes)}});
}

Future<void> run(EthereumNode* node, WhisperNetwork* network) { return Core::nodeLoop(node, network); }
void pruneReceived(EthereumNode& node) { Core::pruneReceived(node); }
Future<void> run(PeerRef peer) { return Core::relayLoop(peer.get()); }
void processQueue(const PeerRef& peer) { Core::processQueue(peer); }

}  // namespace whisper

std::vector<PeerRef> whisperPeers(const EthereumNode& node) { return Core::peers(node); }

}  // namespace eth::p2p
