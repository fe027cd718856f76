// Frame bodies as a session reads them: the message id, then the payload
// read into a base-protocol record field by field (as the handlers do) and
// as a whole (as awaited messages and the hello wait do). Only RLP errors may
// come out. A hello that reads writes back to bytes that read to the same
// hello, and its capabilities go through the dispatcher's matching; a
// disconnect is also read the way the hello wait reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "scrivel/scrivel.hpp"
#include "module_init.hpp"

namespace {

using namespace eth::p2p;

// Two versions of one sub-protocol of one message each: a hello's
// capabilities are matched against both.
ProtocolInfo FuzzV1 = nullptr;
ProtocolInfo FuzzV2 = nullptr;
horlo::Future<void> onPing(PeerRef, pingObj) { co_return; }
using FuzzV1Decl = dsl::ProtocolDecl<FuzzV1>;
using FuzzV2Decl = dsl::ProtocolDecl<FuzzV2>;
using FuzzV1Messages = FuzzV1Decl::Messages<dsl::Msg<0, "one", pingObj, &onPing>>;
using FuzzV2Messages = FuzzV2Decl::Messages<dsl::Msg<0, "two", pingObj, &onPing>>;

const EthereumNode& node() {
  static const EthereumNode* n = [] {
    FuzzV1Decl::init("fzz", 1);
    FuzzV1Messages::registerAll();
    FuzzV1Decl::registerProtocol();
    FuzzV2Decl::init("fzz", 2);
    FuzzV2Messages::registerAll();
    FuzzV2Decl::registerProtocol();
    auto* node = new EthereumNode();
    node->protocols = {FuzzV1, FuzzV2};
    return node;
  }();
  return *n;
}

const eth::keys::PublicKey& someKey() {
  static const eth::keys::PublicKey k = eth::keys::getPublicKey(
      eth::keys::initPrivateKey("4646464646464646464646464646464646464646464646464646464646464646"));
  return k;
}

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

toolbin::Bytes encodeHello(const helloObj& h) {
  eth::rlp::RlpWriter w;
  eth::rlp::appendMessage(w, h);
  return w.takeOutput();
}

void checkHello(const Peer& peer, const eth::rlp::Rlp& payload) {
  readBoth<helloObj>(peer, payload);
  helloObj h;
  try {
    eth::rlp::Rlp copy = payload;
    h = eth::rlp::readMessage<helloObj>(copy);
  } catch (const eth::rlp::RlpError&) {
    return;
  }
  const toolbin::Bytes once = encodeHello(h);
  eth::rlp::Rlp again(toolbin::toImmutableRange(toolbin::Bytes(once)));
  if (encodeHello(eth::rlp::readMessage<helloObj>(again)) != once) std::abort();
  (void)validatePubKeyInHello(h, someKey());
  // Ids are handed out per protocol both sides speak, never per entry sent.
  if (getDispatcher(node(), h.capabilities)->messages.size() > 18) std::abort();
}

void checkDisconnect(const Peer& peer, const eth::rlp::Rlp& payload) {
  readBoth<sendDisconnectMsgObj>(peer, payload);
  try {
    std::string text;
    formatLogValue(text, readDisconnectReason(payload));
  } catch (const eth::rlp::RlpError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::devp2p();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = [] {
    (void)node();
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
    case 0: checkHello(*peer, r); break;
    case 1: checkDisconnect(*peer, r); break;
    case 2: readBoth<pingObj>(*peer, r); break;
    default: readBoth<pongObj>(*peer, r); break;
  }
  return 0;
}
