#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"

#include <bit>

#include "scrivel/scrivel.hpp"

SLOG_TOPIC("whisper");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

namespace eth::p2p {

ProtocolInfo WhisperProtocol = nullptr;

namespace {

using horlo::Future;
using Whisper = dsl::ProtocolDecl<WhisperProtocol, WhisperPeer, WhisperNetwork>;
using Core = detail::ProtocolCore<WhisperPeer, WhisperNetwork>;

constexpr dsl::MsgRef<whisper::messagesObj> MessagesMsg{&WhisperProtocol, shh::messagesId};

// Only a trusted peer's direct message would reach the filters, and no
// Whisper peer is ever trusted.
Future<void> onP2pMessage(PeerRef peer, whisper::p2pMessageObj msg) {
  if (Core::state(*peer).trusted) detail::deliverDirect(Core::network(*peer), msg.envelope, peer->remote);
  co_return;
}

}  // namespace

void initWhisper() {
  if (WhisperProtocol != nullptr) return;
  using namespace whisper;
  // Decoding failures log under "ruvo", like Ruvo's: both read alike.
  Whisper::init(protocolName, protocolVersion, "whisper", "ruvo");
  Whisper::message<statusObj, &Core::ignored<statusObj>>(shh::statusId, "status");
  Whisper::message<messagesObj, &Core::onMessages>(shh::messagesId, "messages");
  Whisper::message<powRequirementObj, &Core::onPowRequirement>(shh::powRequirementId, "powRequirement");
  Whisper::message<bloomFilterExchangeObj, &Core::onBloomFilterExchange>(shh::bloomFilterExchangeId,
                                                                         "bloomFilterExchange");
  Whisper::message<p2pRequestObj, &Core::ignored<p2pRequestObj>>(shh::p2pRequestId, "p2pRequest");
  Whisper::message<p2pMessageObj, &onP2pMessage>(shh::p2pMessageId, "p2pMessage");
  Whisper::message<batchAcknowledgedObj, &Core::ignored<batchAcknowledgedObj>>(shh::batchAcknowledgedId,
                                                                               "batchAcknowledged");
  Whisper::message<messageResponseObj, &Core::ignored<messageResponseObj>>(shh::messageResponseId,
                                                                           "messageResponse");
  Whisper::messageWithThunk<p2pSyncResponseObj>(shh::p2pSyncResponseId, "p2pSyncResponse",
                                                &Core::p2pSyncResponseThunk);
  Whisper::messageWithThunk<p2pSyncRequestObj>(shh::p2pSyncRequestId, "p2pSyncRequest", &Core::p2pSyncRequestThunk);
  Whisper::message<p2pRequestCompleteObj, &Core::ignored<p2pRequestCompleteObj>>(shh::p2pRequestCompleteId,
                                                                                 "p2pRequestComplete");
  Whisper::handshake<&whisper::WhisperPeerConnected>();
  Whisper::registerProtocol();
}

void WhisperNetwork::initProtocolState(EthereumNode& node) { Core::initNetwork(*this, node); }

whisper::statusObj makeStatus(const WhisperConfig& config) {
  whisper::statusObj s;
  s.protocolVersion = static_cast<uint64_t>(whisper::protocolVersion);
  s.powConverted = std::bit_cast<uint64_t>(config.powRequirement);
  s.bloom.assign(config.bloom.begin(), config.bloom.end());
  s.isLightNode = config.isLightNode;
  return s;
}

const char* applyStatus(WhisperPeer& peer, const whisper::statusObj& status, const WhisperConfig& own,
                        const Node& remote) {
  if (status.protocolVersion != static_cast<uint64_t>(whisper::protocolVersion)) return "Incompatible Whisper version";
  SLOG_DEBUG("Whisper peer", ("peer", remote), ("whisperVersion", whisper::protocolVersion));
  if (const char* refusal =
          detail::applyBasicStatus(peer, status.powConverted, status.bloom, status.isLightNode, own.isLightNode)) {
    return refusal;
  }
  detail::markInitialized(peer);
  return nullptr;
}

bool allowed(const Message& msg, const WhisperConfig& config) {
  return detail::allowedBasic(msg, config.powRequirement, config.bloom, config.maxMsgSize);
}

bool relayTopicOk(const WhisperNetwork&, const WhisperPeer&, const Message&) { return true; }

namespace whisper {

Future<void> WhisperPeerConnected(PeerRef peer) {
  return Core::statusHandshake<statusObj>(std::move(peer), "onPeerConnected Whisper", "Whisper peer initialized");
}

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
