// Frame bodies as a session reads them: the message id, then the payload
// read into a base-protocol record field by field (as the handlers do) and
// as a whole (as awaited messages are). Only RLP errors may come out.
#include <cstddef>
#include <cstdint>

#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "scrivel/scrivel.hpp"

namespace {

using namespace eth::p2p;

template <class R>
void readBoth(const Peer& peer, const eth::rlp::Rlp& payload) {
  try {
    (void)dsl::readFields<R>(peer, payload, devP2PProtocol()->readTopic);
  } catch (const eth::rlp::RlpError&) {
  }
  try {
    eth::rlp::Rlp copy = payload;
    (void)eth::rlp::readMessage<R>(copy);
  } catch (const eth::rlp::RlpError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = [] {
    scrivel::setLogLevel(scrivel::LogLevel::FATAL);
    initRlpx();
    return new Peer();
  }();
  eth::rlp::Rlp r(toolbin::toImmutableRange(toolbin::Bytes(data, data + size)));
  int32_t id = 0;
  try {
    id = readMsgId(r);
  } catch (const eth::rlp::RlpError&) {
    return 0;
  }
  switch (static_cast<uint32_t>(id) % 4) {
    case 0: readBoth<helloObj>(*peer, r); break;
    case 1: readBoth<sendDisconnectMsgObj>(*peer, r); break;
    case 2: readBoth<pingObj>(*peer, r); break;
    default: readBoth<pongObj>(*peer, r); break;
  }
  return 0;
}
