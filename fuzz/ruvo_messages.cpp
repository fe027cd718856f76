// Arbitrary Ruvo and Whisper message payloads through the records' readers
// (field by field, as the handlers read them, and as a whole, as the status
// wait reads them) and, when they read, through the handlers' rules on a
// peer's state: the status rules of both protocols, topic lists, and received
// envelopes with their checks, queueing and filters. Only RlpError may escape
// a read. What reads writes back to bytes that read to the same record, and
// envelopes agree with the relay's own length and packet encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "module_init.hpp"
#include "scrivel/scrivel.hpp"

SLOG_TOPIC("ruvo");

#include "eth/p2p/rlpx_protocols/private/envelope_relay.hpp"

using namespace eth::p2p;

namespace {

const Peer& anyPeer() {
  static const Peer* p = new Peer();
  return *p;
}

const scrivel::FileTopic& readTopic() { return scrivelFileTopic(scrivel::detail::FileTag{}); }

template <class R>
toolbin::Bytes encodeMessage(const R& record) {
  eth::rlp::RlpWriter w;
  eth::rlp::appendMessage(w, record);
  return w.takeOutput();
}

// The handler's read; the whole-record read must take what it takes, and a
// record that reads writes back to bytes that read to the same record.
template <class R>
bool read(const uint8_t* data, std::size_t size, R& out) {
  const eth::rlp::Rlp payload{toolbin::toImmutableRange(toolbin::ByteView(data, size))};
  try {
    eth::rlp::Rlp r = payload;
    (void)eth::rlp::readMessage<R>(r);
  } catch (const eth::rlp::RlpError&) {
  }
  try {
    out = eth::p2p::dsl::readFields<R>(anyPeer(), payload, readTopic());
  } catch (const eth::rlp::RlpError&) {
    return false;
  }
  const toolbin::Bytes once = encodeMessage(out);
  const eth::rlp::Rlp again{toolbin::toImmutableRange(toolbin::Bytes(once))};
  if (encodeMessage(eth::p2p::dsl::readFields<R>(anyPeer(), again, readTopic())) != once) std::abort();
  return true;
}

// The relay sizes packets by envelopeRlpLen without encoding, and writes them
// with its own encoder: both must agree with the records' writer.
void checkRelayForms(const std::vector<Envelope>& envelopes) {
  std::vector<const Envelope*> all;
  for (const Envelope& env : envelopes) {
    if (envelopeRlpLen(env) != whisper_types::toRlp(env).size()) std::abort();
    all.push_back(&env);
  }
  eth::rlp::RlpWriter w;
  w.append(uint64_t{17});
  eth::rlp::appendMessage(w, shh::messagesObj{EnvelopeList{envelopes}});
  if (detail::encodeEnvelopes(17, all) != w.takeOutput()) std::abort();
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

void receive(RuvoNetwork& net, RuvoPeer& peer, const std::vector<Envelope>& envelopes) {
  checkRelayForms(envelopes);
  const RuvoConfig& config = net.config;
  detail::receiveEnvelopes(net, peer, envelopes, Node(), [&](const Message& msg) { return allowed(msg, config); });
  if (net.queue->items.size() > 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::protocols();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 11;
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
      if (read(data, size, m)) receive(net, peer, m.envelopes.items);
      break;
    }
    case 4: {
      ruvo::p2pMessageObj m;
      if (!read(data, size, m)) break;
      checkRelayForms(m.envelopes.items);
      for (const Envelope& e : m.envelopes.items) detail::deliverDirect(net, e, Node());
      whisper_types::getFilterMessages(net.filters, net.filters.begin()->first);
      break;
    }
    case 5: {
      shh::powRequirementObj m;
      (void)read(data, size, m);
      break;
    }
    case 6: {
      shh::bloomFilterExchangeObj m;
      if (read(data, size, m) && m.bloom.size() == whisper_types::bloomSize) {
        whisper_types::Bloom bloom{};
        whisper_types::bytesCopy(bloom, m.bloom);
      }
      break;
    }
    case 7: {
      whisper::p2pMessageObj m;
      if (read(data, size, m)) receive(net, peer, {m.envelope});
      break;
    }
    case 8: {
      shh::p2pRequestObj m;
      if (read(data, size, m)) checkRelayForms({m.envelope});
      break;
    }
    case 9: {
      ruvo::p2pRequestCompleteObj m;
      (void)read(data, size, m);
      break;
    }
    default: {
      // The two sync messages carry a bare request id.
      try {
        eth::rlp::Rlp r{toolbin::toImmutableRange(toolbin::ByteView(data, size))};
        (void)r.read<int64_t>();
      } catch (const eth::rlp::RlpError&) {
      }
      break;
    }
  }
  return 0;
}
