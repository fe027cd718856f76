#include "eth/p2p/rlpx_protocols/whisper/whisper_types/filters.hpp"

#include <algorithm>

#include "ciphra/sysrand.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/errors.hpp"
#include "toolbin/byteutils.hpp"

SLOG_TOPIC("whisper_types");

namespace eth::p2p::whisper_types {

namespace {

enum class KeyKind : uint8_t { None = 0, Private = 1, Symmetric = 2 };

// The outcome of opening one message with one key, kept for the walk over the
// filters so that each distinct key decrypts at most once.
struct Opening {
  KeyKind kind = KeyKind::None;
  ByteArray<32> key{};
  std::optional<DecodedPayload> decoded;
  std::optional<PublicKey> dst;
};

struct Openings {
  std::vector<Opening> list;
  ~Openings() {
    for (Opening& o : list) toolbin::burnMem(o.key);
  }
  Openings() = default;
  Openings(const Openings&) = delete;
  Openings& operator=(const Openings&) = delete;
};

// A filter's key in the form decode uses it: the private key wins over the
// symmetric one.
KeyKind keyKind(const Filter& f) noexcept {
  if (f.privateKey) return KeyKind::Private;
  if (f.symKey) return KeyKind::Symmetric;
  return KeyKind::None;
}

const uint8_t* keyBytes(const Filter& f, KeyKind kind) noexcept {
  switch (kind) {
    case KeyKind::Private: return f.privateKey->data.data();
    case KeyKind::Symmetric: return f.symKey->data.data();
    case KeyKind::None: break;
  }
  return nullptr;
}

const Opening& openWith(Openings& cache, const Filter& f, const Message& msg) {
  const KeyKind kind = keyKind(f);
  const uint8_t* key = keyBytes(f, kind);
  for (const Opening& o : cache.list) {
    if (o.kind == kind && (key == nullptr || std::equal(o.key.begin(), o.key.end(), key))) return o;
  }
  Opening& o = cache.list.emplace_back();
  o.kind = kind;
  if (key != nullptr) std::copy(key, key + o.key.size(), o.key.begin());
  const ByteView data(msg.env.data);
  switch (kind) {
    case KeyKind::Private:
      o.decoded = decode(data, &*f.privateKey, nullptr);
      if (o.decoded) o.dst = keys::getPublicKey(*f.privateKey);
      break;
    case KeyKind::Symmetric: o.decoded = decode(data, nullptr, &*f.symKey); break;
    case KeyKind::None: o.decoded = decode(data, nullptr, nullptr); break;
  }
  return o;
}

std::size_t heldBytes(const ReceivedMessage& m) noexcept {
  return m.decoded.payload.size() + (m.decoded.padding ? m.decoded.padding->size() : 0);
}

void enqueue(const std::string& id, Filter& f, ReceivedMessage m) {
  f.queuedBytes += heldBytes(m);
  f.queue.push_front(std::move(m));
  std::size_t dropped = 0;
  while (f.queue.size() > 1 && (f.queue.size() > filterQueueLimit || f.queuedBytes > filterQueueByteLimit)) {
    const std::size_t n = heldBytes(f.queue.back());
    f.queuedBytes = f.queuedBytes > n ? f.queuedBytes - n : 0;
    f.queue.pop_back();
    ++dropped;
  }
  if (dropped != 0) {
    SLOG_DEBUG("Filter queue full, dropped oldest messages", ("filter", id), ("dropped", dropped));
  }
}

// The clock in wire seconds, as the queue's prune reads it, read only once per
// walk, on the first filter that needs it.
class WalkClock {
public:
  explicit WalkClock(const EpochClock& clock) noexcept : clock_(clock) {}
  uint32_t now() {
    if (!read_) {
      now_ = wireSeconds(clock_);
      read_ = true;
    }
    return now_;
  }

private:
  const EpochClock& clock_;
  uint32_t now_ = 0;
  bool read_ = false;
};

bool laterExpiry(const MatchedDigests::Entry& a, const MatchedDigests::Entry& b) noexcept {
  return a.expiry > b.expiry;
}

void forgetFirst(MatchedDigests& m) {
  std::pop_heap(m.byExpiry.begin(), m.byExpiry.end(), laterExpiry);
  m.digests.erase(m.byExpiry.back().digest);
  m.byExpiry.pop_back();
}

// Forgets the digests whose envelopes have expired (an envelope expiring in
// the current second counts as expired, as in the queue).
void forgetExpired(MatchedDigests& m, WalkClock& clock) {
  if (m.byExpiry.empty()) return;
  const uint32_t now = clock.now();
  while (!m.byExpiry.empty() && m.byExpiry.front().expiry <= now) forgetFirst(m);
}

void remember(MatchedDigests& m, const Message& msg, WalkClock& clock) {
  if (msg.env.expiry <= clock.now()) return;
  if (m.byExpiry.size() >= filterMatchedLimit) forgetFirst(m);
  m.digests.insert(msg.hash);
  m.byExpiry.push_back({msg.env.expiry, msg.hash});
  std::push_heap(m.byExpiry.begin(), m.byExpiry.end(), laterExpiry);
}

}  // namespace

void notify(Filters& filters, const Message& msg, const EpochClock& clock) {
  Openings cache;
  WalkClock walkClock(clock);
  // Without a digest there is nothing to tell one message from another by.
  // (DigestEqual: four inline word compares, where MDigest's own is a call.)
  const bool identified = !DigestEqual{}(msg.hash, MDigest{});
  const std::size_t count = filters.size();
  cache.list.reserve(count);
  for (auto& [id, filter] : filters) {
    forgetExpired(filter.matched, walkClock);
    if (msg.isP2P && !filter.allowP2P) continue;
    // Direct messages are exempt from the proof-of-work requirement.
    if (!msg.isP2P && filter.powReq > msg.pow) continue;
    if (!filter.topics.empty() &&
        std::find(filter.topics.begin(), filter.topics.end(), msg.env.topic) == filter.topics.end()) {
      continue;
    }
    // Before the decode: a message handed out already costs no decryption.
    if (identified && !filter.matched.digests.empty() && filter.matched.digests.contains(msg.hash)) continue;
    const Opening& opened = openWith(cache, filter, msg);
    if (!opened.decoded) continue;
    if (filter.src && !(opened.decoded->src && *opened.decoded->src == *filter.src)) continue;

    ReceivedMessage received;
    received.decoded = *opened.decoded;
    received.timestamp = msg.env.expiry - msg.env.ttl;
    received.ttl = msg.env.ttl;
    received.topic = msg.env.topic;
    received.pow = msg.pow;
    received.hash = msg.hash;
    received.dst = opened.dst;
    if (identified) remember(filter.matched, msg, walkClock);
    if (filter.handler) {
      filter.handler(received);
      TB_ASSERT(filters.size() == count, "a filter handler must not add or remove filters");
    } else {
      enqueue(id, filter, std::move(received));
    }
  }
}

std::string generateRandomID() {
  ByteArray<32> bytes{};
  while (ciphra::randomBytes(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
  }
  return toolbin::toHex(ByteView(bytes));
}

std::string subscribeFilter(Filters& filters, const Filter& filter, FilterMsgHandler handler) {
  std::string id = generateRandomID();
  Filter copy = filter;
  copy.matched = {};
  if (handler) {
    copy.handler = std::move(handler);
  } else {
    copy.queue.clear();
    copy.queuedBytes = 0;
  }
  filters.insert_or_assign(id, std::move(copy));
  SLOG_DEBUG("Filter added", ("filter", id));
  return id;
}

bool unsubscribeFilter(Filters& filters, const std::string& filterId) { return filters.erase(filterId) != 0; }

std::vector<ReceivedMessage> getFilterMessages(Filters& filters, const std::string& filterId) {
  auto it = filters.find(filterId);
  if (it == filters.end() || it->second.handler) return {};
  Filter& f = it->second;
  std::vector<ReceivedMessage> out(std::make_move_iterator(f.queue.begin()), std::make_move_iterator(f.queue.end()));
  f.queue.clear();
  f.queuedBytes = 0;
  return out;
}

}  // namespace eth::p2p::whisper_types
