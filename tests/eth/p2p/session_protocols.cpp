/*
 * Implements the handlers, handshake and registration of two small test protocols. Incoming notes
 * update counters on the peer and its network, which tests read back, while the global
 * demoHandshake selects how the handshake behaves. registerTestProtocols must run before the
 * protocol handles are used.
 */
#include "eth/p2p/session_protocols.hpp"

namespace p2ptest {

using eth::p2p::PeerRef;
using horlo::Future;

eth::p2p::ProtocolInfo DemoProtocol = nullptr;
eth::p2p::ProtocolInfo ZedProtocol = nullptr;

Future<void> onStatus(PeerRef, demoStatusObj) { co_return; }

Future<void> onNote(PeerRef peer, noteObj msg) {
  DemoPeer* s = eth::p2p::getState<DemoPeer>(*peer);
  ++s->notes;
  s->lastNote = msg.value;
  ++eth::p2p::getNetworkState<DemoNetwork>(*peer->network)->notes;
  co_return;
}

Future<void> onFail(PeerRef, noteObj) {
  // The co_return below is never reached but makes this a coroutine, so the exception ends up in
  // the future instead of the caller.
  throw toolbin::ValueError("demo handler refused");
  co_return;
}

Future<void> onZed(PeerRef, noteObj) { co_return; }

namespace {

Future<void> demoHandshakeProc(PeerRef peer) {
  if (demoHandshake == DemoHandshake::Off) co_return;
  // In Silent mode an already completed future stands in for the send, leaving only the reply to
  // wait for.
  Future<void> sent = horlo::newFuture<void>("demo.silent");
  if (demoHandshake == DemoHandshake::Exchange)
    sent = eth::p2p::dsl::send(peer, DemoStatus, demoStatusObj{demoStatusValue, "demo"});
  else
    sent.complete();
  Future<demoStatusObj> reply = eth::p2p::dsl::nextMsg(*peer, DemoStatus);
  Future<demoStatusObj> h =
      eth::p2p::handshakeImpl(peer, sent, reply, peer->network->settings.statusTimeout, DemoProtocol->logTopic);
  demoStatusObj theirs = co_await h;
  if (theirs.value == 0) throw eth::p2p::UselessPeerError("demo peer refused");
}

}  // namespace

void registerTestProtocols() {
  eth::p2p::initRlpx();
  if (DemoProtocol != nullptr) return;
  Demo::init("demo", 1, "demo");
  DemoMessages::registerAll();
  Demo::handshake<&demoHandshakeProc>();
  Demo::registerProtocol();

  Zed::init("zed", 2);
  ZedMessages::registerAll();
  Zed::registerProtocol();
}

}  // namespace p2ptest
