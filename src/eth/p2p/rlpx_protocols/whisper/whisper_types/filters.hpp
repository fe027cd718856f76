// Local subscriptions: which messages a filter wants, which key opens them, and
// where they go (a handler, or the filter's own queue for polling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/envelope.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"

namespace eth::p2p::whisper_types {

struct ReceivedMessage {
  DecodedPayload decoded;
  uint32_t timestamp = 0;  // expiry - ttl, modulo 2^32
  uint32_t ttl = 0;
  Topic topic{};
  double pow = 0;
  MDigest hash{};
  std::optional<PublicKey> dst;  // public key of the private key that opened it
};

using FilterMsgHandler = std::function<void(const ReceivedMessage&)>;

// A filter keeps at most this many undrained messages; the oldest go first.
inline constexpr std::size_t filterQueueLimit = 1024;
// ... and at most this many payload and padding bytes in them.
inline constexpr std::size_t filterQueueByteLimit = std::size_t{64} << 20;
// A filter remembers at most this many matched digests, as many as it holds
// messages; past it, the one whose envelope expires first is forgotten.
inline constexpr std::size_t filterMatchedLimit = filterQueueLimit;

// The digests of the messages a filter has handed out, each kept until its
// envelope expires. The node's queue forgets what it evicts, so a message
// relayed back by another peer after its eviction is queued again; this is
// what keeps the filter from handing it out a second time.
struct MatchedDigests {
  struct Entry {
    uint32_t expiry = 0;
    MDigest digest{};
  };
  std::unordered_set<MDigest, DigestHash, DigestEqual> digests;
  std::vector<Entry> byExpiry;  // a heap, the earliest expiry at the front
};

struct Filter {
  std::optional<PublicKey> src;         // only messages signed by this key match
  std::optional<PrivateKey> privateKey; // opens ECIES messages
  std::optional<SymKey> symKey;         // opens AES-GCM messages (when no private key)
  std::vector<Topic> topics;            // empty: every topic
  double powReq = 0;                    // least pow of a relayed message
  bool allowP2P = false;                // whether direct messages match
  Bloom bloom{};                        // kept for the API layer; matching uses topics
  FilterMsgHandler handler;             // empty: collect in queue
  std::deque<ReceivedMessage> queue;    // newest first
  std::size_t queuedBytes = 0;          // payload and padding bytes held in queue
  MatchedDigests matched{};             // survives getFilterMessages
};

// Filter id (64 lower-case hex characters) to filter.
using Filters = std::unordered_map<std::string, Filter>;

// Offers `msg` to every filter. Each distinct key opens the message at most
// once, and each filter gets only what its own key opened: a filter without a
// key only gets what decodes without one. A filter gets a message at most once
// while its envelope lives (`clock` tells when it has expired); a message
// without a digest (a direct one) cannot be told apart and is not remembered.
// Handlers must not add or remove filters (an assertion).
void notify(Filters& filters, const Message& msg, const EpochClock& clock = systemClock());

// 32 random bytes as 64 lower-case hex characters.
std::string generateRandomID();

std::string subscribeFilter(Filters& filters, const Filter& filter, FilterMsgHandler handler = {});
bool unsubscribeFilter(Filters& filters, const std::string& filterId);

// The filter's collected messages, newest first, leaving it an empty queue (it
// still remembers what it handed out); an unknown id or a filter with a
// handler gives an empty sequence.
std::vector<ReceivedMessage> getFilterMessages(Filters& filters, const std::string& filterId);

}  // namespace eth::p2p::whisper_types
