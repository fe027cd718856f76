// Ethereum Whisper (capability "shh", version 6), spoken beside Ruvo: the
// same envelopes, checks, relay and node loops, with a four-field status,
// no modes or topic lists, one envelope per p2pMessage and no posting API.
//
// statusObj and the other record names are the protocol's own.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "eth/p2p/rlpx_protocols/shh_records.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"

namespace eth::p2p {

namespace whisper {

inline constexpr std::string_view protocolName = "shh";
inline constexpr int64_t protocolVersion = 6;

struct statusObj {
  uint64_t protocolVersion = 0;
  uint64_t powConverted = 0;  // the binary64 bits of the requirement
  toolbin::Bytes bloom;
  bool isLightNode = false;
  static constexpr auto fields =
      std::tuple{&statusObj::protocolVersion, &statusObj::powConverted, &statusObj::bloom, &statusObj::isLightNode};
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
// One envelope, not a list.
struct p2pMessageObj {
  Envelope envelope;
  static constexpr auto fields = std::tuple{&p2pMessageObj::envelope};
};
// Carries nothing here.
struct p2pRequestCompleteObj {
  static constexpr std::tuple<> fields{};
};

}  // namespace whisper

struct WhisperConfig {
  double powRequirement = 0.2;
  Bloom bloom = whisper_types::fullBloom();
  bool isLightNode = false;
  uint32_t maxMsgSize = defaultMaxMsgSize;
};

struct WhisperRelay;

// Nothing sets `trusted` here: every Whisper p2pMessage is ignored.
struct WhisperPeer : RelayPeer {
  using Relay = WhisperRelay;
};

// Its filter table is never filled: local filters live in Ruvo's.
struct WhisperNetwork : RelayNetwork<WhisperConfig> {
  using Relay = WhisperRelay;
  void initProtocolState(EthereumNode& node);
};

extern ProtocolInfo WhisperProtocol;

// Registers the capability and its messages (module initialisation; once).
void initWhisper();

whisper::statusObj makeStatus(const WhisperConfig& config);
const char* applyStatus(WhisperPeer& peer, const whisper::statusObj& status, const WhisperConfig& own,
                        const Node& remote);
bool allowed(const Message& msg, const WhisperConfig& config);
bool relayTopicOk(const WhisperNetwork&, const WhisperPeer&, const Message&);

// What the relay shared with Ruvo needs of Whisper (see RelayTraits).
struct WhisperRelay {
  using PeerState = WhisperPeer;
  using NetworkState = WhisperNetwork;
  using Config = WhisperConfig;
  using Status = whisper::statusObj;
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

namespace whisper {

horlo::Future<void> WhisperPeerConnected(PeerRef peer);
horlo::Future<void> messages(PeerRef peer, std::vector<Envelope> envelopes);
horlo::Future<void> run(EthereumNode* node, WhisperNetwork* network);
void pruneReceived(EthereumNode& node);
horlo::Future<void> run(PeerRef peer);
void processQueue(const PeerRef& peer);

}  // namespace whisper

// The node's Whisper peers: connected, with Whisper active, in pool order.
std::vector<PeerRef> whisperPeers(const EthereumNode& node);

}  // namespace eth::p2p
