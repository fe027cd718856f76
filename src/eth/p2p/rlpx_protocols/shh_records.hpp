// The wire records Ruvo and Whisper have in common, and the sequence types
// whose decoding failures carry their own names in logs.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "eth/rlp.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p {

using whisper_types::Envelope;
using whisper_types::Topic;

// A sequence of topics on the wire ("seq[Topic]" in logs).
struct TopicList {
  std::vector<Topic> items;
};
void rlpAppend(rlp::RlpWriter& w, const TopicList& t);
void rlpRead(rlp::Rlp& r, TopicList& t);

// A sequence of envelopes on the wire ("openArray[Envelope]" in logs).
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

// Records of the messages both protocols carry alike; each protocol's own
// namespace names them with its other records.
namespace eth::p2p::shh {

struct messagesObj {
  EnvelopeList envelopes;
  static constexpr auto fields = std::tuple{&messagesObj::envelopes};
};
struct powRequirementObj {
  uint64_t value = 0;  // the binary64 bits of a requirement
  static constexpr auto fields = std::tuple{&powRequirementObj::value};
};
struct bloomFilterExchangeObj {
  toolbin::Bytes bloom;
  static constexpr auto fields = std::tuple{&bloomFilterExchangeObj::bloom};
};
struct p2pRequestObj {
  Envelope envelope;
  static constexpr auto fields = std::tuple{&p2pRequestObj::envelope};
};
struct batchAcknowledgedObj {
  static constexpr std::tuple<> fields{};
};
struct messageResponseObj {
  static constexpr std::tuple<> fields{};
};
// These two carry a bare request id, read by their own receive steps.
struct p2pSyncRequestObj {
  static constexpr std::tuple<> fields{};
};
struct p2pSyncResponseObj {
  static constexpr std::tuple<> fields{};
};

// Local ids both protocols give the same messages.
inline constexpr int64_t statusId = 0;
inline constexpr int64_t messagesId = 1;
inline constexpr int64_t powRequirementId = 2;
inline constexpr int64_t bloomFilterExchangeId = 3;
inline constexpr int64_t batchAcknowledgedId = 11;
inline constexpr int64_t messageResponseId = 12;
inline constexpr int64_t p2pSyncRequestId = 123;
inline constexpr int64_t p2pSyncResponseId = 124;
inline constexpr int64_t p2pRequestCompleteId = 125;
inline constexpr int64_t p2pRequestId = 126;
inline constexpr int64_t p2pMessageId = 127;

}  // namespace eth::p2p::shh
