#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "eth/p2p/rlpx_protocols/shh_records.hpp"

#include <cstring>

namespace eth::p2p {

void rlpAppend(rlp::RlpWriter& w, const TopicList& t) { rlp::append(w, t.items); }
void rlpRead(rlp::Rlp& r, TopicList& t) { rlp::readInto(r, t.items); }
void rlpAppend(rlp::RlpWriter& w, const EnvelopeList& e) { rlp::append(w, e.items); }
void rlpRead(rlp::Rlp& r, EnvelopeList& e) { rlp::readInto(r, e.items); }

std::size_t TopicHash::operator()(const Topic& t) const noexcept {
  uint32_t w;
  std::memcpy(&w, t.data(), 4);
  // Spread the four bytes over the whole word, so that buckets use them all.
  return static_cast<std::size_t>(uint64_t{w} * 0x9E3779B97F4A7C15ull);
}

void RelayWrite::done(void* env, void*) { --static_cast<RelayWrite*>(env)->inFlight_; }

void RelayWrite::track(const horlo::FutureBase& send) {
  ++inFlight_;
  send.addCallback(horlo::CallbackProc{&RelayWrite::done, this}, send.get(), horlo::Rc<horlo::RcObject>(this));
}

void stopLoop(const horlo::Future<void>& loop) {
  if (loop && !loop.finished()) loop.cancel();
}

void trimReceived(DigestSet& received, const Queue& queue) {
  if (received.empty()) return;
  std::erase_if(received, [&](const ciphra::MDigest& d) { return !queue.itemHashes.contains(d); });
}

bool recordReceived(DigestSet& received, const ciphra::MDigest& digest, const Queue& queue) {
  if (!received.insert(digest).second) return false;
  if (received.size() >= receivedTrimThreshold) {
    trimReceived(received, queue);
    // Keep the one just recorded, so its duplicate from this peer stays known
    // for as long as it could still be queued.
    received.insert(digest);
  }
  return true;
}

bool PacketSplitter::fits(std::size_t envLen) const noexcept {
  return idLen_ + rlpHeaderLen(envLen) + envLen <= limit_;
}

bool PacketSplitter::fitsOpen(std::size_t envLen) const noexcept {
  const std::size_t payload = payload_ + envLen;
  return idLen_ + rlpHeaderLen(payload) + payload <= limit_;
}

}  // namespace eth::p2p
