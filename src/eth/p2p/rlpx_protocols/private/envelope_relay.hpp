// The behaviour Ruvo and Whisper share: the acceptance tests, the handling of
// a `messages` packet, the status rules every protocol applies, and the
// choice of what one relay pass sends a peer. The two protocols differ only
// in their records, their states and the topic rules, which reach this code
// through a relay traits type (RelayTraits below).
//
// Lines logged here carry the protocol's topic (its traits' topic()), not the
// including file's: the header may be included anywhere, in any order.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "eth/async_utils.hpp"
#include "eth/p2p/kademlia.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/rlpx_protocols/shh_records.hpp"
#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"
#include "eth/rlp.hpp"
#include "scrivel/scrivel.hpp"

namespace eth::p2p::detail {

using whisper_types::Bloom;
using whisper_types::Envelope;
using whisper_types::Message;
using whisper_types::Queue;

// The topic relay code logs under for a protocol's state type: its traits'
// (State::Relay), or none for a state of no protocol.
template <class State>
const scrivel::FileTopic& relayTopic() {
  if constexpr (requires { { State::Relay::topic() } -> std::same_as<const scrivel::FileTopic&>; }) {
    return State::Relay::topic();
  } else {
    static constexpr scrivel::FileTopic none{};
    return none;
  }
}

// The tests of `allowed` that every protocol makes, in this order: size,
// proof of work, bloom. Each refusal is logged under `topic`, the calling
// protocol's.
inline bool allowedBasic(const scrivel::FileTopic& topic, const Message& msg, double powRequirement,
                         const Bloom& bloom, uint32_t maxMsgSize) {
  if (msg.size > maxMsgSize) {
    SLOG_AT(topic, WARN, "Message size too large", ("size", msg.size));
    return false;
  }
  if (powRequirement > msg.pow) {
    SLOG_AT(topic, WARN, "Message PoW too low", ("minPow", powRequirement), ("pow", msg.pow));
    return false;
  }
  if (!whisper_types::bloomFilterMatch(bloom, msg.bloom)) {
    SLOG_AT(topic, WARN, "Message does not match node bloom filter");
    return false;
  }
  return true;
}

// A received `messages` packet: every envelope on its own, checked, recorded
// for the peer, queued and, when the queue took it, offered to the filters.
// The queue is read from the state now, so a shared queue is the one used.
// The envelopes are taken by value and moved into their messages: the packet
// is done with them, and the queue then holds the only copy of their data.
template <class PeerState, class Network, class Allowed>
void receiveEnvelopes(Network& net, PeerState& peer, std::vector<Envelope> envelopes, const Node& remote,
                      Allowed&& allowed) {
  const scrivel::FileTopic& topic = relayTopic<PeerState>();
  if (!peer.initialized) {
    SLOG_AT(topic, WARN, "Handshake not completed yet, discarding messages");
    return;
  }
  for (Envelope& env : envelopes) {
    if (!whisper_types::valid(env, net.clock())) {
      SLOG_AT(topic, WARN, "Expired or future timed envelope", ("peer", remote));
      continue;
    }
    const Message msg = whisper_types::initMessage(std::move(env), true);
    if (!allowed(msg)) continue;
    Queue& queue = *net.queue;
    // A message the queue refuses below still counts as exchanged.
    if (!recordReceived(peer.received, msg.hash, queue)) {
      SLOG_AT(topic, DEBUG, "Peer sending duplicate messages", ("hash", msg.hash), ("peer", remote));
      continue;
    }
    if (whisper_types::add(queue, msg, net.clock)) whisper_types::notify(net.filters, msg, net.clock);
  }
}

// A direct message from a trusted peer, offered to the filters that take
// direct messages; never queued or relayed. It passes the size rule of every
// envelope, so a trusted peer cannot hand the filters what no relay could.
template <class Network>
void deliverDirect(Network& net, const Envelope& env, const Node& remote) {
  Message msg;
  msg.env = env;
  msg.isP2P = true;
  const std::size_t size = envelopeRlpLen(env);
  if (size > net.config.maxMsgSize) {
    SLOG_AT(relayTopic<Network>(), WARN, "Direct message size too large", ("size", size), ("peer", remote));
    return;
  }
  whisper_types::notify(net.filters, msg, net.clock);
}

// The status rules of every protocol, after its version check: requirement,
// bloom, light flag. Returns the refusal text, or nullptr when accepted.
template <class PeerState>
const char* applyBasicStatus(PeerState& peer, uint64_t powConverted, const toolbin::Bytes& bloom, bool peerLight,
                             bool ownLight) {
  double pow;
  std::memcpy(&pow, &powConverted, sizeof pow);
  peer.powRequirement = pow;
  if (bloom.empty()) {
    peer.bloom = whisper_types::fullBloom();
  } else if (bloom.size() == whisper_types::bloomSize) {
    whisper_types::bytesCopy(peer.bloom, bloom);
  } else {
    return "Bloomfilter size mismatch";
  }
  peer.isLightNode = peerLight;
  if (peerLight && ownLight) return "Two light nodes connected";
  return nullptr;
}

// The last step of an accepted status.
template <class PeerState>
void markInitialized(PeerState& peer) {
  peer.received = DigestSet{};
  peer.received.reserve(64);
  peer.trusted = false;
  peer.initialized = true;
}

// What one relay pass sends: packets of envelopes in queue order, each within
// the packet size limit.
using RelayPackets = std::vector<std::vector<const Envelope*>>;

// Chooses the envelopes for one pass and records them as exchanged with the
// peer: not seen by it, proof of work not below its requirement, bloom
// matching, and `topicOk`. An envelope too large for any packet is skipped and
// not recorded. `idLen` is the length of the packet's message id. Once the
// chosen envelopes reach `passBytes`, the rest waits for a later pass (one
// envelope always goes), so one pass cannot flood the peer's write queue.
template <class PeerState, class TopicOk>
RelayPackets planRelay(const Queue& queue, PeerState& peer, std::size_t idLen, TopicOk&& topicOk,
                       std::size_t passBytes = SIZE_MAX) {
  const scrivel::FileTopic& topic = relayTopic<PeerState>();
  RelayPackets packets;
  PacketSplitter splitter(idLen);
  std::size_t planned = 0;
  for (const Message& m : queue.items) {
    if (peer.received.contains(m.hash)) continue;
    if (peer.powRequirement > m.pow) {
      SLOG_AT(topic, DEBUG, "Message PoW too low for peer", ("pow", m.pow), ("powReq", peer.powRequirement));
      continue;
    }
    if (!whisper_types::bloomFilterMatch(peer.bloom, m.bloom)) {
      SLOG_AT(topic, DEBUG, "Message does not match peer bloom filter");
      continue;
    }
    if (!topicOk(m)) continue;
    const std::size_t len = envelopeRlpLen(m.env);
    if (!splitter.fits(len)) {
      SLOG_AT(topic, DEBUG, "Envelope too large for a relay packet", ("size", len));
      continue;
    }
    if (planned != 0 && len > passBytes - std::min(planned, passBytes)) break;
    if (packets.empty() || !splitter.fitsOpen(len)) {
      packets.emplace_back();
      splitter.reset();
    }
    SLOG_AT(topic, TRACE, "Adding envelope");
    packets.back().push_back(&m.env);
    splitter.add(len);
    planned += len;
    peer.received.insert(m.hash);
  }
  return packets;
}

// Encodes one `messages` (or `p2pMessage`) packet: the id, then the list.
inline toolbin::Bytes encodeEnvelopes(uint64_t msgId, const std::vector<const Envelope*>& envelopes) {
  rlp::RlpWriter w;
  std::size_t bytes = 16;
  for (const Envelope* e : envelopes) bytes += envelopeRlpLen(*e);
  w.reserve(bytes);
  w.append(msgId);
  w.startList(static_cast<int64_t>(envelopes.size()));
  for (const Envelope* e : envelopes) w.append(*e);
  return w.finish();
}

// ---- the protocol code both share ------------------------------------------
//
// What differs between the protocols, as one type per protocol.
template <class T>
concept RelayTraits =
    std::derived_from<typename T::PeerState, RelayPeer> &&
    std::derived_from<typename T::NetworkState, RelayNetwork<typename T::Config>> &&
    requires(const Message& m, const typename T::Config& config, typename T::PeerState& peer,
             const typename T::NetworkState& net, const typename T::Status& status, const Node& remote) {
      // The topic of the lines logged for the protocol.
      { T::topic() } -> std::same_as<const scrivel::FileTopic&>;
      // The status message, from the protocol's message table.
      { T::statusMsg() } -> std::same_as<dsl::MsgRef<typename T::Status>>;
      // The own limits a received message must meet (each refusal logged).
      { T::allowed(m, config) } -> std::same_as<bool>;
      // The topic rule of a relay pass to this peer.
      { T::relayTopicOk(net, peer, m) } -> std::same_as<bool>;
      { T::makeStatus(config) } -> std::same_as<typename T::Status>;
      // The refusal text of the first rule a peer's status breaks, or nullptr
      // when the peer is accepted (and then initialised).
      { T::applyStatus(peer, status, config, remote) } -> std::same_as<const char*>;
    };

template <RelayTraits T>
struct ProtocolCore {
  using PS = typename T::PeerState;
  using NS = typename T::NetworkState;

  static const ProtocolInfoObj& protocol() { return **dsl::stateProtocol<PS>; }
  static NS& network(const Peer& peer) { return *getNetworkState<NS>(*peer.network); }
  static NS& network(const EthereumNode& node) {
    NS* net = getNetworkState<NS>(node);
    TB_ASSERT(net != nullptr, "the capability has not been added to the node");
    return *net;
  }
  static PS& state(const Peer& peer) { return *getState<PS>(peer); }

  // The node's peers with this protocol active, in pool order.
  static std::vector<PeerRef> peers(const EthereumNode& node) {
    std::vector<PeerRef> out;
    if (!node.peerPool) return out;
    for (const auto& entry : node.peerPool->connectedNodes) {
      if (entry.second && getState<PS>(*entry.second) != nullptr) out.push_back(entry.second);
    }
    return out;
  }

  static bool guard(const PS& p, const char* warning) {
    if (p.initialized) return true;
    SLOG_AT(T::topic(), WARN, warning);
    return false;
  }

  // ---- handlers ----

  template <class R>
  static horlo::Future<void> ignored(PeerRef, R) {
    co_return;
  }

  static horlo::Future<void> onMessages(PeerRef peer, shh::messagesObj msg) {
    NS& net = network(*peer);
    const auto& config = net.config;
    receiveEnvelopes(net, state(*peer), std::move(msg.envelopes.items), peer->remote,
                     [&config](const Message& m) { return T::allowed(m, config); });
    co_return;
  }

  static horlo::Future<void> onPowRequirement(PeerRef peer, shh::powRequirementObj msg) {
    PS& p = state(*peer);
    if (guard(p, "Handshake not completed yet, discarding powRequirement")) {
      p.powRequirement = std::bit_cast<double>(msg.value);
    }
    co_return;
  }

  static horlo::Future<void> onBloomFilterExchange(PeerRef peer, shh::bloomFilterExchangeObj msg) {
    PS& p = state(*peer);
    if (guard(p, "Handshake not completed yet, discarding bloomFilterExchange") &&
        msg.bloom.size() == whisper_types::bloomSize) {
      whisper_types::bytesCopy(p.bloom, msg.bloom);
    }
    co_return;
  }

  // A request gets a responder for its id; no answer is ever sent.
  static horlo::Future<void> p2pSyncRequestThunk(PeerRef peer, int64_t, rlp::Rlp payload) {
    const int64_t reqId = payload.read<int64_t>();
    const ResponderWithId responder = init(peer, reqId);
    (void)responder;
    co_return;
  }

  // A response goes to the request tracking, which finds nothing pending.
  static horlo::Future<void> p2pSyncResponseThunk(PeerRef peer, int64_t, rlp::Rlp payload) {
    const int64_t reqId = payload.read<int64_t>();
    const shh::p2pSyncResponseObj record{};
    resolveResponseFuture(*peer, perPeerMsgId(*peer, protocol(), shh::p2pSyncResponseId), &record, reqId);
    co_return;
  }

  // ---- status handshake ----

  static horlo::Future<void> statusHandshake(PeerRef peer, const char* connectedLine, const char* initializedLine) {
    using Status = typename T::Status;
    SLOG_AT(T::topic(), TRACE, connectedLine);
    NS& net = network(*peer);
    PS& p = state(*peer);
    const dsl::MsgRef<Status> status = T::statusMsg();
    // The wait is registered in the same step as the send: no reply is missed.
    horlo::Future<void> sent = dsl::send(peer, status, T::makeStatus(net.config));
    horlo::Future<Status> reply = dsl::nextMsg(*peer, status);
    horlo::Future<Status> exchanged =
        handshakeImpl(peer, sent, reply, peer->network->settings.statusTimeout, protocol().logTopic);
    const Status theirs = co_await exchanged;
    if (const char* refusal = T::applyStatus(p, theirs, net.config, peer->remote)) throw UselessPeerError(refusal);
    if (!net.config.isLightNode) {
      p.relayLoop = relayLoop(peer.get());
      traceAsyncErrors(p.relayLoop);
    }
    SLOG_AT(T::topic(), DEBUG, initializedLine, ("peer", peer->remote));
  }

  // ---- node loop and relay loop ----

  static void pruneReceived(EthereumNode& node) { trimPeers(node, *network(node).queue); }

  static void trimPeers(const EthereumNode& node, const Queue& queue) {
    for (const PeerRef& peer : peers(node)) {
      PS& p = state(*peer);
      if (p.initialized) trimReceived(p.received, queue);
    }
  }

  // Holds neither the node nor its state: the state stops the loop when it
  // goes (stopLoop, relay_common.hpp), so a loop never keeps its node alive.
  static horlo::Future<void> nodeLoop(EthereumNode* node, NS* net) {
    for (;;) {
      // Read the queue afresh: the bridge may have replaced it.
      whisper_types::prune(*net->queue, net->clock);
      // The state itself, not the node's slot: the first pass runs while the
      // capability is being added, before the slot holds the state.
      trimPeers(*node, *net->queue);
      horlo::Future<void> pause = horlo::sleepAsync(net->settings.pruneInterval);
      try {
        co_await pause;
      } catch (const horlo::CancelledError&) {
        co_return;
      }
    }
  }

  static void processQueue(const PeerRef& peer) {
    PS& p = state(*peer);
    NS& net = network(*peer);
    // Back-pressure: while the last packet is still being written, the peer
    // is not reading fast enough for more.
    if (p.relayWrite->pending()) {
      SLOG_AT(T::topic(), TRACE, "Previous relay packet still being written, pass skipped", ("peer", peer->remote));
      return;
    }
    const int64_t id = perPeerMsgId(*peer, protocol(), shh::messagesId);
    // Half the session's write bound per pass, less what still waits.
    const int64_t room = peer->network->settings.maxUnsentBytes / 2 - peer->unsentBytes;
    const RelayPackets packets =
        planRelay(*net.queue, p, rlpUintLen(static_cast<uint64_t>(id)),
                  [&](const Message& m) { return T::relayTopicOk(net, p, m); },
                  room > 0 ? static_cast<std::size_t>(room) : 0);
    for (const auto& envelopes : packets) {
      SLOG_AT(T::topic(), TRACE, "Sending envelopes", ("amount", envelopes.size()));
      horlo::Future<void> sent = sendMsg(peer, encodeEnvelopes(static_cast<uint64_t>(id), envelopes));
      traceAsyncErrors(sent);
      p.relayWrite->track(sent);
    }
  }

  // Holds the peer only during a pass: the peer's state stops the loop when
  // the peer goes (stopLoop, relay_common.hpp), and the loop ends by itself once the session
  // is disconnecting.
  static horlo::Future<void> relayLoop(Peer* peer) {
    while (peer->connectionState != ConnectionState::Disconnecting &&
           peer->connectionState != ConnectionState::Disconnected) {
      processQueue(PeerRef(peer));
      horlo::Future<void> pause = horlo::sleepAsync(network(*peer).settings.relayInterval);
      try {
        co_await pause;
      } catch (const horlo::CancelledError&) {
        co_return;
      }
    }
  }

  // Queue, filter table and defaults of a new node-wide state; starts its
  // node loop.
  static void initNetwork(NS& net, EthereumNode& node) {
    net.queue = std::make_shared<Queue>(whisper_types::initQueue(defaultQueueCapacity));
    net.filters.reserve(64);
    net.config = {};
    net.loop = nodeLoop(&node, &net);
    horlo::asyncCheck(net.loop);
  }
};

}  // namespace eth::p2p::detail
