// Arbitrary Ruvo and Whisper message payloads through the records' readers
// and, when they read, through the handlers' rules on a peer's state: the
// status rules of both protocols, topic lists, and received envelopes with
// their checks, queueing and filters. Only RlpError may escape a read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("ruvo");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

using namespace eth::p2p;

namespace {

template <class R>
bool read(const uint8_t* data, std::size_t size, R& out) {
  eth::rlp::Rlp r{toolbin::toImmutableRange(toolbin::ByteView(data, size))};
  try {
    out = eth::rlp::readMessage<R>(r);
    return true;
  } catch (const eth::rlp::RlpError&) {
    return false;
  }
}

RuvoNetwork& network() {
  static RuvoNetwork* net = [] {
    auto* n = new RuvoNetwork();
    n->queue = std::make_shared<Queue>(whisper_types::initQueue(16));
    n->config.powRequirement = 0;
    Filter all;
    all.allowP2P = true;
    whisper_types::subscribeFilter(n->filters, all);
    return n;
  }();
  return *net;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 5;
  ++data;
  --size;
  RuvoNetwork& net = network();
  RuvoPeer peer;
  detail::markInitialized(peer);
  switch (kind) {
    case 0: {
      ruvo::statusObj s;
      if (!read(data, size, s)) break;
      for (RuvoMode own : {RuvoMode::None, RuvoMode::RuvoChan, RuvoMode::RuvoSan}) {
        RuvoConfig c;
        c.ruvoMode = own;
        RuvoPeer p;
        applyStatus(p, s, c, Node());
        if (p.topics.size() > maxPeerTopics) std::abort();
      }
      break;
    }
    case 1: {
      whisper::statusObj s;
      if (!read(data, size, s)) break;
      WhisperPeer p;
      applyStatus(p, s, WhisperConfig{}, Node());
      break;
    }
    case 2: {
      ruvo::topicsExchangeObj t;
      if (!read(data, size, t)) break;
      storePeerTopics(peer, t.topics.items, Node());
      if (peer.topics.size() > maxPeerTopics) std::abort();
      break;
    }
    case 3: {
      ruvo::messagesObj m;
      if (!read(data, size, m)) break;
      const RuvoConfig& config = net.config;
      detail::receiveEnvelopes(net, peer, m.envelopes.items, Node(),
                               [&](const Message& msg) { return allowed(msg, config); });
      if (net.queue->items.size() > 16) std::abort();
      break;
    }
    case 4: {
      ruvo::p2pMessageObj m;
      if (!read(data, size, m)) break;
      for (const Envelope& e : m.envelopes.items) detail::deliverDirect(net, e, Node());
      whisper_types::getFilterMessages(net.filters, net.filters.begin()->first);
      break;
    }
  }
  return 0;
}
