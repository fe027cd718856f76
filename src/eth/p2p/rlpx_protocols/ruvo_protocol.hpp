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
#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_mode.hpp"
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

// A sequence of topics on the wire; its own type so that decoding failures
// name it "seq[Topic]".
struct TopicList {
  std::vector<Topic> items;
};
void rlpAppend(rlp::RlpWriter& w, const TopicList& t);
void rlpRead(rlp::Rlp& r, TopicList& t);

// A sequence of envelopes on the wire, named "openArray[Envelope]" in logs.
struct EnvelopeList {
  std::vector<Envelope> items;
};
void rlpAppend(rlp::RlpWriter& w, const EnvelopeList& e);
void rlpRead(rlp::Rlp& r, EnvelopeList& e);

}  // namespace eth::p2p

namespace eth::rlp {
template <>
struct TypeText<eth::p2p::TopicList> {
  static constexpr std::string_view value = "seq[Topic]";
};
template <>
struct TypeText<eth::p2p::EnvelopeList> {
  static constexpr std::string_view value = "openArray[Envelope]";
};
}  // namespace eth::rlp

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
struct messagesObj {
  EnvelopeList envelopes;
  static constexpr auto fields = std::tuple{&messagesObj::envelopes};
};
struct powRequirementObj {
  uint64_t value = 0;
  static constexpr auto fields = std::tuple{&powRequirementObj::value};
};
struct bloomFilterExchangeObj {
  toolbin::Bytes bloom;
  static constexpr auto fields = std::tuple{&bloomFilterExchangeObj::bloom};
};
struct topicsExchangeObj {
  TopicList topics;
  static constexpr auto fields = std::tuple{&topicsExchangeObj::topics};
};
struct batchAcknowledgedObj {
  static constexpr std::tuple<> fields{};
};
struct messageResponseObj {
  static constexpr std::tuple<> fields{};
};
struct p2pSyncRequestObj {
  static constexpr std::tuple<> fields{};
};
struct p2pSyncResponseObj {
  static constexpr std::tuple<> fields{};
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
struct p2pRequestObj {
  Envelope envelope;
  static constexpr auto fields = std::tuple{&p2pRequestObj::envelope};
};
struct p2pMessageObj {
  EnvelopeList envelopes;
  static constexpr auto fields = std::tuple{&p2pMessageObj::envelopes};
};

// Local message ids.
enum class MsgId : uint8_t {
  status = 0,
  messages = 1,
  powRequirement = 2,
  bloomFilterExchange = 3,
  topicsExchange = 4,
  batchAcknowledged = 11,
  messageResponse = 12,
  p2pSyncRequest = 123,
  p2pSyncResponse = 124,
  p2pRequestComplete = 125,
  p2pRequest = 126,
  p2pMessage = 127,
};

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

// The Ruvo state of one peer on one session.
struct RuvoPeer {
  bool initialized = false;
  double powRequirement = 0;
  Bloom bloom{};
  bool isLightNode = false;
  bool trusted = false;
  RuvoMode ruvoMode = RuvoMode::None;
  TopicSet topics;      // at most maxPeerTopics
  DigestSet received;   // digests of the messages exchanged with the peer
  // The last relay packet's send, for back-pressure: no pass while it runs.
  horlo::Future<void> relaySend;
};

// The own status record of a node with these settings.
ruvo::statusObj makeStatus(const RuvoConfig& config);

// Replaces a peer's topics by the first maxPeerTopics of `topics`.
void storePeerTopics(RuvoPeer& peer, const std::vector<Topic>& topics, const Node& remote);

// Applies a peer's status to its state under the own settings; the refusal
// text of the first rule it breaks, or nullptr when the peer is accepted (then
// it is initialised).
const char* applyStatus(RuvoPeer& peer, const ruvo::statusObj& status, const RuvoConfig& own, const Node& remote);

}  // namespace eth::p2p
