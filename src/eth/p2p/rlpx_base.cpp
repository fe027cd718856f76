// The base protocol "p2p": its messages and handlers, and the decoding
// reports the protocol declarations share.
#include "eth/common/utils.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"
#include "eth/p2p/private/rlpx_session.hpp"
#include "eth/p2p/rlpx.hpp"

// Builds the base protocol's message table, ids 0 to 3, and registers it through initRlpx. A ping
// is answered through pong, a disconnect message is passed on to disconnect with the peer's
// reason, and hello and pong need no action in their handlers. The two reporting helpers log under
// the topic their caller passes in.
SLOG_TOPIC("rlpx");

namespace eth::p2p {

using detail::errText;
using horlo::Future;
using toolbin::Bytes;

namespace {

ProtocolInfo DevP2PProtocol = nullptr;
using DevP2P = dsl::ProtocolDecl<DevP2PProtocol>;

Future<void> helloHandler(PeerRef, helloObj) { co_return; }

Future<void> disconnectHandler(PeerRef peer, sendDisconnectMsgObj msg) {
  const DisconnectionReason reason = msg.reason.value;
  SLOG_TRACE("disconnect message received", ("peer", peer->remote), ("reason", reason));
  Future<void> d = disconnect(peer, reason, false);
  co_await d;
}

Future<void> pingHandler(PeerRef peer, pingObj) {
  // The reply is not awaited, so this handler finishes without waiting for the write.
  traceAsyncErrors(pong(peer));
  co_return;
}

Future<void> pongHandler(PeerRef, pongObj) { co_return; }

using DevP2PMessages = DevP2P::Messages<dsl::Msg<0, "hello", helloObj, &helloHandler>,
                                        dsl::Msg<1, "sendDisconnectMsg", sendDisconnectMsgObj, &disconnectHandler>,
                                        dsl::Msg<2, "ping", pingObj, &pingHandler>,
                                        dsl::Msg<3, "pong", pongObj, &pongHandler>>;

}  // namespace

dsl::MsgRef<pongObj> dsl::devP2PPongMsg() { return DevP2PMessages::ref<3>; }

void initRlpx() {
  // Once the protocol is set, a repeated call ends here and registers nothing twice.
  if (DevP2PProtocol != nullptr) return;
  initCommonUtils();
  DevP2P::init("p2p", 5);
  DevP2PMessages::registerAll();
  setEventHandlers(DevP2PProtocol, nullptr, nullptr);
  DevP2P::registerProtocol();
}

ProtocolInfo devP2PProtocol() { return DevP2PProtocol; }

Future<void> pong(PeerRef peer) {
  // Encoded by hand: 0x03 is pong's id in the table above, 0xC0 an empty RLP list. Changing the id
  // there means changing it here.
  Bytes data{0x03, 0xC0};
  return sendMsg(std::move(peer), std::move(data));
}

void logFailedRead(const scrivel::FileTopic& topic, std::string_view dataType, const std::exception& e,
                   const Peer& peer) {
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return topic; };
  SLOG_DEBUG("Failed rlp.read", ("dataType", dataType), ("exception", errText(e)), ("peer", peer.remote));
}

namespace dsl {
void reportRequestResolverError(const scrivel::FileTopic& topic, std::exception_ptr e) {
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return topic; };
  // Rethrowing lets the handlers pick by type. Transport errors end here after a trace line, while
  // another toolbin::Error is logged and thrown on to the caller. `e` must not be null.
  try {
    std::rethrow_exception(e);
  } catch (const horlo::TransportOsError& err) {
    SLOG_TRACE("TransportOsError during request", ("err", errText(err)));
  } catch (const horlo::TransportError&) {
    SLOG_TRACE("Transport got closed during request");
  } catch (const toolbin::Error& err) {
    SLOG_DEBUG("Exception in requestResolver()", ("err", errText(err)), ("exc", err.typeName()));
    throw;
  }
}
}  // namespace dsl

}  // namespace eth::p2p
