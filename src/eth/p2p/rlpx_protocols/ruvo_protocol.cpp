#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"

#include <bit>
#include <cstring>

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

}  // namespace eth::p2p
