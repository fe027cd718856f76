// What Ruvo and Whisper share besides their code path: the timings of their
// loops, the per-peer sets, and the size rules of a relay packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "eth/p2p/p2p_types.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"
#include "horlo/timer.hpp"

namespace eth::p2p {

using whisper_types::Bloom;
using whisper_types::Envelope;
using whisper_types::Message;
using whisper_types::Queue;
using whisper_types::Topic;

// The intervals and waits of the two protocols; tests shorten them. (The
// status handshake's limit is the node's, P2pSettings::statusTimeout.)
struct RelaySettings {
  horlo::Duration relayInterval = horlo::milliseconds(300);  // pause between two relay passes of a peer
  horlo::Duration pruneInterval = horlo::milliseconds(1000); // pause between two node-loop passes
  horlo::Duration sendWait = horlo::seconds(2);               // longest wait of a setter for its sends
};

// The largest envelope a node accepts by default, in bytes of its RLP form.
inline constexpr uint32_t defaultMaxMsgSize = 0x100000;
inline constexpr int defaultQueueCapacity = 256;
// The largest message id plus payload a session accepts from its peer: no
// relay packet may be larger.
inline constexpr std::size_t maxPacketSize = 0xA00000;
// The most topics kept of one peer's list; the rest of a longer list is cut
// (with a DEBUG line), so a peer cannot make us hold or scan millions.
inline constexpr std::size_t maxPeerTopics = 4096;
// A peer's `received` set is trimmed against the queue as soon as it holds
// this many digests, not only once a second: a fast peer cannot grow it
// without bound between two node-loop passes.
inline constexpr std::size_t receivedTrimThreshold = 16384;

using whisper_types::DigestHash;
struct TopicHash {
  std::size_t operator()(const Topic& t) const noexcept;
};

// The proof-of-work digests of the messages exchanged with one peer.
using DigestSet = std::unordered_set<ciphra::MDigest, DigestHash, whisper_types::DigestEqual>;
using TopicSet = std::unordered_set<Topic, TopicHash>;

// The queue a network state relays from; the bridge makes two states share it.
using QueueRef = std::shared_ptr<Queue>;

// Whether a peer's last relay packet is still being written. The send's
// completion clears it: the peer's state holds no future, since a send's
// future holds the peer.
class RelayWrite : public horlo::RcObject {
public:
  // Pending until every tracked send has finished.
  void track(const horlo::FutureBase& send);
  bool pending() const noexcept { return inFlight_ != 0; }

private:
  static void done(void* env, void*);
  int inFlight_ = 0;
};
using RelayWriteRef = horlo::Rc<RelayWrite>;

// Keeps only the digests of messages that are still queued.
void trimReceived(DigestSet& received, const Queue& queue);

// Records `digest` as exchanged; false when it was there already. Trims the
// set against the queue once it reaches receivedTrimThreshold.
bool recordReceived(DigestSet& received, const ciphra::MDigest& digest, const Queue& queue);

// The length of the RLP form of an envelope, computed without encoding it.
inline std::size_t envelopeRlpLen(const Envelope& env) noexcept { return whisper_types::rlpSize(env); }
using whisper_types::rlpHeaderLen;
using whisper_types::rlpUintLen;

// Splits envelopes into packets: each packet's message id (of `idLen` bytes)
// and its list of envelopes stay within `limit` bytes. Add envelopes in
// order; an envelope too large for any packet is refused.
class PacketSplitter {
public:
  PacketSplitter(std::size_t idLen, std::size_t limit = maxPacketSize) : idLen_(idLen), limit_(limit) {}
  // False when `envLen` alone does not fit in a packet.
  bool fits(std::size_t envLen) const noexcept;
  // Whether an envelope of `envLen` bytes still fits into the open packet.
  bool fitsOpen(std::size_t envLen) const noexcept;
  void add(std::size_t envLen) noexcept { payload_ += envLen; }
  void reset() noexcept { payload_ = 0; }

private:
  std::size_t idLen_;
  std::size_t limit_;
  std::size_t payload_ = 0;
};

// Ends a protocol loop that has not finished; it stops at its next await.
void stopLoop(const horlo::Future<void>& loop);

// The per-peer state both protocols keep, one per session where the protocol
// is active. Zero until the status handshake accepts the peer.
struct RelayPeer : ProtocolState {
  bool initialized = false;    // set by the handshake, never reset
  double powRequirement = 0;   // the least proof of work the peer takes
  Bloom bloom{};               // the peer's topic bloom
  bool isLightNode = false;
  bool trusted = false;        // its p2pMessage packets reach the filters
  DigestSet received;          // digests of the messages exchanged with the peer
  // Back-pressure: no relay pass while the last packet is being written.
  RelayWriteRef relayWrite = horlo::makeRc<RelayWrite>();
  horlo::Future<void> relayLoop;

  ~RelayPeer() override { stopLoop(relayLoop); }
};

// The node-wide state both protocols keep, created when the capability is
// added; Config is the protocol's settings record.
template <class Config>
struct RelayNetwork : ProtocolState {
  QueueRef queue;  // read at each use: the bridge may replace it
  whisper_types::Filters filters;
  Config config;
  RelaySettings settings;
  whisper_types::EpochClock clock = whisper_types::systemClock();
  horlo::Future<void> loop;  // the node loop

  ~RelayNetwork() override { stopLoop(loop); }
};

}  // namespace eth::p2p
