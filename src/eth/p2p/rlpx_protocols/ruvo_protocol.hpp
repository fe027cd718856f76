// Ruvo: the node's own messaging sub-protocol (capability "ruvo", version 0),
// with the node-level posting and control API the rest of the node uses.
//
// Names such as statusObj, messagesObj or p2pMessage are the system's own
// names of the wire records and messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "eth/p2p/kademlia.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_mode.hpp"
#include "eth/p2p/rlpx_protocols/shh_records.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"
#include "eth/rlp.hpp"
#include "horlo/asyncfutures2.hpp"

namespace eth::rlp {
template <>
struct TypeText<eth::p2p::RuvoMode> {
  static constexpr std::string_view value = "RuvoMode";
};
}  // namespace eth::rlp

namespace eth::p2p {

using whisper_types::Filter;
using whisper_types::Filters;
using whisper_types::ReceivedMessage;
using whisper_types::SymKey;

}  // namespace eth::p2p

namespace eth::p2p {

// The Ruvo wire records, one per message, fields in wire order.
namespace ruvo {

inline constexpr std::string_view protocolName = "ruvo";
inline constexpr int64_t protocolVersion = 0;

struct statusObj {
  uint64_t protocolVersion = 0;
  uint64_t powConverted = 0;  // the binary64 bits of the requirement
  toolbin::Bytes bloom;
  bool isLightNode = false;
  RuvoMode ruvoMode = RuvoMode::None;
  TopicList topics;
  static constexpr auto fields = std::tuple{&statusObj::protocolVersion, &statusObj::powConverted, &statusObj::bloom,
                                            &statusObj::isLightNode, &statusObj::ruvoMode, &statusObj::topics};
  static constexpr std::string_view rlpTypeName = "statusObj";
};
using shh::batchAcknowledgedObj;
using shh::bloomFilterExchangeObj;
using shh::messageResponseObj;
using shh::messagesObj;
using shh::p2pRequestObj;
using shh::p2pSyncRequestObj;
using shh::p2pSyncResponseObj;
using shh::powRequirementObj;
struct topicsExchangeObj {
  TopicList topics;
  static constexpr auto fields = std::tuple{&topicsExchangeObj::topics};
};
struct P2PRequestCompleteObject {
  toolbin::ByteArray<32> requestId{};
  toolbin::ByteArray<32> lastEnvelopeHash{};
  toolbin::Bytes cursor;
  static constexpr auto fields = std::tuple{&P2PRequestCompleteObject::requestId,
                                            &P2PRequestCompleteObject::lastEnvelopeHash,
                                            &P2PRequestCompleteObject::cursor};
  static constexpr std::string_view rlpTypeName = "P2PRequestCompleteObject";
};
struct p2pRequestCompleteObj {
  P2PRequestCompleteObject data;
  static constexpr auto fields = std::tuple{&p2pRequestCompleteObj::data};
};
struct p2pMessageObj {
  EnvelopeList envelopes;
  static constexpr auto fields = std::tuple{&p2pMessageObj::envelopes};
};

inline constexpr int64_t topicsExchangeId = 4;

}  // namespace ruvo

// The node's Ruvo settings.
struct RuvoConfig {
  double powRequirement = 0.2;
  Bloom bloom = whisper_types::fullBloom();
  bool isLightNode = false;
  uint32_t maxMsgSize = defaultMaxMsgSize;
  RuvoMode ruvoMode = RuvoMode::None;
  std::vector<Topic> topics;
};

struct RuvoRelay;

// The Ruvo state of one peer on one session.
struct RuvoPeer : RelayPeer {
  using Relay = RuvoRelay;
  RuvoMode ruvoMode = RuvoMode::None;  // as announced
  TopicSet topics;                     // at most maxPeerTopics
};

// The node-wide Ruvo state.
struct RuvoNetwork : RelayNetwork<RuvoConfig> {
  using Relay = RuvoRelay;
  // Called for a received p2pRequest when set; nothing in the node sets it.
  std::function<void(Peer&, const Envelope&)> p2pRequestHandler;

  // Queue, filters and defaults; starts the node loop.
  void initProtocolState(EthereumNode& node);
};

// The descriptor, set by initRuvo.
extern ProtocolInfo RuvoProtocol;

// Registers the capability and its messages (module initialisation; once).
void initRuvo();

// The own status record of a node with these settings.
ruvo::statusObj makeStatus(const RuvoConfig& config);

// Replaces a peer's topics by the first maxPeerTopics of `topics`.
void storePeerTopics(RuvoPeer& peer, const std::vector<Topic>& topics, const Node& remote);

// Applies a peer's status to its state under the own settings; the refusal
// text of the first rule it breaks, or nullptr when the peer is accepted (then
// it is initialised).
const char* applyStatus(RuvoPeer& peer, const ruvo::statusObj& status, const RuvoConfig& own, const Node& remote);

// The test of a message against the node's own settings; logs a refusal.
bool allowed(const Message& msg, const RuvoConfig& config);
// The topic rule of a relay pass to this peer.
bool relayTopicOk(const RuvoNetwork& net, const RuvoPeer& peer, const Message& m);

// What the relay shared with Whisper needs of Ruvo (see RelayTraits).
struct RuvoRelay {
  using PeerState = RuvoPeer;
  using NetworkState = RuvoNetwork;
  using Config = RuvoConfig;
  using Status = ruvo::statusObj;
  static const scrivel::FileTopic& topic();
  static dsl::MsgRef<Status> statusMsg();
  static bool allowed(const Message& msg, const Config& config) { return eth::p2p::allowed(msg, config); }
  static bool relayTopicOk(const NetworkState& net, const PeerState& peer, const Message& m) {
    return eth::p2p::relayTopicOk(net, peer, m);
  }
  static Status makeStatus(const Config& config) { return eth::p2p::makeStatus(config); }
  static const char* applyStatus(PeerState& peer, const Status& status, const Config& own, const Node& remote) {
    return eth::p2p::applyStatus(peer, status, own, remote);
  }
};

namespace ruvo {

// The status handshake, run by the session set-up.
horlo::Future<void> RuvoPeerConnected(PeerRef peer);

// Senders; each returns the send's future without awaiting it.
horlo::Future<void> messages(PeerRef peer, std::vector<Envelope> envelopes);
horlo::Future<void> powRequirement(PeerRef peer, uint64_t value);
horlo::Future<void> topicsExchange(PeerRef peer, std::vector<Topic> topics);
horlo::Future<void> p2pMessage(PeerRef peer, std::vector<Envelope> envelopes);

// The node loop: prunes the queue and the peers' received sets, forever.
horlo::Future<void> run(EthereumNode* node, RuvoNetwork* network);
// One trimming pass over the initialised Ruvo peers' received sets.
void pruneReceived(EthereumNode& node);
// The relay loop of one peer, until its session ends.
horlo::Future<void> run(PeerRef peer);
// One relay pass for one peer.
void processQueue(const PeerRef& peer);

}  // namespace ruvo

// ---- the posting and control API --------------------------------------------

// The node's Ruvo peers: connected, with Ruvo active, in pool order.
std::vector<PeerRef> ruvoPeers(const EthereumNode& node);

void configureRuvo(EthereumNode& node, const RuvoConfig& config);
// False (and a WARN line) above defaultMaxMsgSize.
bool setMaxMessageSize(EthereumNode& node, uint32_t size);
// Store the value, then tell every Ruvo peer and wait for those sends, at
// most settings.sendWait: a peer that does not read cannot hold the caller.
horlo::Future<void> setPowRequirement(EthereumNodeRef node, double powReq);
horlo::Future<void> setTopics(EthereumNodeRef node, std::vector<Topic> topics);
bool setPeerTrusted(EthereumNode& node, const NodeId& peerId);

std::string subscribeFilter(EthereumNode& node, const Filter& filter,
                            whisper_types::FilterMsgHandler handler = {});
bool unsubscribeFilter(EthereumNode& node, const std::string& filterId);
std::vector<ReceivedMessage> getFilterMessages(EthereumNode& node, const std::string& filterId);

// One p2pMessage packet to the Ruvo peer with that id; false when there is none.
bool sendP2PMessage(EthereumNode& node, const NodeId& peerId, std::vector<Envelope> envelopes);
// Own limits, then the queue and, when it took the message, the own filters.
bool queueMessage(EthereumNode& node, const Message& msg);

// What postMessage sends.
struct PostOptions {
  std::optional<keys::PublicKey> pubKey;   // ECIES recipient
  std::optional<SymKey> symKey;            // AES-GCM key when there is no recipient
  std::optional<keys::PrivateKey> src;     // signing key
  uint32_t ttl = 0;                        // seconds
  Topic topic{};
  toolbin::Bytes payload;
  std::optional<toolbin::Bytes> padding;
  float powTime = 0;                       // seconds of mining at most
  double powTarget = 0;
  std::optional<NodeId> targetPeer;        // straight to this peer, without proof of work
};

// Encodes, seals and queues a message (or sends it to its target peer). The
// sealing runs on a worker thread while the loop goes on; the answer is what
// the node's own checks made of it.
horlo::Future<bool> postMessage(EthereumNodeRef node, PostOptions post);

}  // namespace eth::p2p
