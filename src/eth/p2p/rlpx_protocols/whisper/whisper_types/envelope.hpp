// Envelopes, messages, the topic bloom and proof of work.
//
// An Envelope is what nodes relay: a lifetime, a topic, the encoded payload and
// a proof-of-work nonce. A Message wraps it with the values derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>

#include "ciphra/hash.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/clock.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p::whisper_types {

using toolbin::ByteArray;
using toolbin::Bytes;
using toolbin::ByteView;
using ciphra::MDigest;

inline constexpr std::size_t bloomSize = 64;

using Topic = ByteArray<4>;
// A 512-bit set: bit k is bit (k mod 8), counted from the least significant
// bit, of byte (k div 8).
using Bloom = ByteArray<bloomSize>;

struct Envelope {
  uint32_t expiry = 0;  // Unix time in whole seconds at which it expires
  uint32_t ttl = 0;     // lifetime in seconds; expiry - ttl (mod 2^32) is its creation time
  Topic topic{};
  Bytes data;           // the encoded payload
  uint64_t nonce = 0;   // proof-of-work nonce

  static constexpr auto fields =
      std::tuple{&Envelope::expiry, &Envelope::ttl, &Envelope::topic, &Envelope::data, &Envelope::nonce};
  static constexpr std::string_view rlpTypeName = "Envelope";

  bool operator==(const Envelope&) const = default;
};

struct Message {
  Envelope env;
  MDigest hash{};      // proof-of-work digest of env; zero until computed
  uint32_t size = 0;   // length of env's full RLP form when the message was made
  double pow = 0;      // proof-of-work value; 0 until computed
  Bloom bloom{};       // topic bloom of env.topic
  bool isP2P = false;  // delivered straight from a trusted peer, not relayed

  // Every field, pow by float equality.
  bool operator==(const Message&) const = default;
};

// Folds all four words of a digest: digests with much proof of work start
// with zeros.
struct DigestHash {
  std::size_t operator()(const MDigest& d) const noexcept;
};

// Digest equality for hash sets: constant time like MDigest's own, but
// inline, four word XORs instead of a call per probe.
struct DigestEqual {
  bool operator()(const MDigest& a, const MDigest& b) const noexcept {
    uint64_t diff = 0;
    for (std::size_t i = 0; i < 32; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data.data() + i, 8);
      std::memcpy(&y, b.data.data() + i, 8);
      diff |= x ^ y;
    }
    return diff == 0;
  }
};

// Hashes the proof-of-work digest alone, so equal messages hash alike.
struct MessageHash {
  std::size_t operator()(const Message& m) const noexcept { return DigestHash{}(m.hash); }
};

// Bloom.
Bloom fullBloom() noexcept;
Bloom topicBloom(const Topic& topic) noexcept;
bool bloomFilterMatch(const Bloom& filter, const Bloom& sample) noexcept;
// `b` must be exactly bloomSize bytes (an assertion otherwise).
void bytesCopy(Bloom& bloom, ByteView b);

// Time rule: not expired at `now`, a non-zero ttl, created at most 2 s in the future.
bool valid(const Envelope& env, double now) noexcept;

// The size proof of work is measured on: 20 + data length.
std::size_t len(const Envelope& env) noexcept;

// Full wire form [expiry, ttl, topic, data, nonce].
Bytes toRlp(const Envelope& env);
// toRlp(env).size(), counted without encoding.
std::size_t rlpSize(const Envelope& env) noexcept;
// The length of the RLP header of a list or string whose payload is `len` bytes.
std::size_t rlpHeaderLen(std::size_t len) noexcept;
// The length of the RLP form of an unsigned integer.
std::size_t rlpUintLen(uint64_t v) noexcept;
// The proof-of-work prefix: the list of the first four items.
Bytes toShortRlp(const Envelope& env);

// Keccak-256 of the short form followed by the nonce as 8 big-endian bytes.
// The short form is absorbed as it is written, never built: the data goes
// into the hash straight from the envelope.
MDigest calcPowHash(const Envelope& env) noexcept;
// 0 to 256.
int leadingZeroBits(const MDigest& hash) noexcept;
// 2^leadingZeroBits / (size * ttl), in float64 throughout (ttl 0 gives +inf).
double calcPow(uint64_t size, uint64_t ttl, const MDigest& hash) noexcept;

// Takes the envelope by value: a caller done with it moves it in, and its
// data is not copied.
Message initMessage(Envelope env, bool powCalc);

struct MinedPow {
  uint64_t nonce = 0;
  MDigest hash{};
};

// The longest proof-of-work time sealing and mining accept, in seconds; a
// longer request is cut to it. Mining blocks the event loop, so it must end.
inline constexpr double maxPowTime = 60.0;

// Searches nonces from 0 upwards for the digest with the most leading zero
// bits, until `seconds` have passed (and one digest with a zero bit was found)
// or `bestBitTarget` (> 0) is reached. `seconds` that are negative or not a
// number count as 0; more than maxPowTime count as maxPowTime.
MinedPow minePow(const Envelope& env, double seconds, int bestBitTarget,
                 const EpochClock& clock = systemClock());

// Mines the nonce of a message being posted, in place. With powTarget > 0 it
// mines until the target or the deadline; otherwise for the whole time, and
// the expiry is extended by it. False when the value reached stays below
// powTarget, or when powTime is negative, infinite or not a number.
bool sealEnvelope(Message& msg, double powTime, double powTarget,
                  const EpochClock& clock = systemClock());

}  // namespace eth::p2p::whisper_types
