#include "eth/p2p/rlpx_protocols/whisper/whisper_types/queue.hpp"

#include <algorithm>

#include "toolbin/errors.hpp"

namespace eth::p2p::whisper_types {

Queue initQueue(int capacity) {
  TB_ASSERT(capacity >= 1, "a queue holds at least one message");
  Queue q;
  q.items.reserve(static_cast<std::size_t>(capacity));
  q.itemHashes.reserve(64);
  q.capacity = capacity;
  return q;
}

namespace {

// Removes one entry of m's digest (there may be others for unequal messages
// with the same digest).
void forgetDigest(Queue& self, const Message& m) {
  const auto it = self.itemHashes.find(m.hash);
  if (it != self.itemHashes.end()) self.itemHashes.erase(it);
}

}  // namespace

bool contains(const Queue& self, const Message& msg) noexcept {
  if (!self.itemHashes.contains(msg.hash)) return false;
  return std::find(self.items.begin(), self.items.end(), msg) != self.items.end();
}

int cmpPow(const Message& a, const Message& b) noexcept {
  if (a.pow > b.pow) return 1;
  if (a.pow == b.pow) return 0;
  return -1;
}

void prune(Queue& self, const EpochClock& clock) {
  const uint32_t now = wireSeconds(clock);
  const auto expired = [now](const Message& m) { return m.env.expiry <= now; };
  for (const Message& m : self.items) {
    if (expired(m)) forgetDigest(self, m);
  }
  self.items.erase(std::remove_if(self.items.begin(), self.items.end(), expired), self.items.end());
}

bool add(Queue& self, const Message& msg, const EpochClock& clock) {
  const auto cap = static_cast<std::size_t>(self.capacity);
  if (self.items.size() >= cap) prune(self, clock);
  // The duplicate test comes first: a message we already hold, relayed again
  // by another peer, must not cost an evicted message.
  if (contains(self, msg)) return false;
  if (self.items.size() >= cap) {
    const Message& lowest = self.items.front();
    if (lowest.pow > msg.pow || (lowest.pow == msg.pow && msg.env.expiry < lowest.env.expiry)) return false;
    forgetDigest(self, lowest);
    self.items.erase(self.items.begin());
  }
  self.itemHashes.insert(msg.hash);
  // In front of the messages of equal pow, so the newest of them comes first.
  auto at = std::lower_bound(self.items.begin(), self.items.end(), msg,
                             [](const Message& a, const Message& b) { return cmpPow(a, b) < 0; });
  self.items.insert(at, msg);
  return true;
}

}  // namespace eth::p2p::whisper_types
