// The per-connection dispatcher, frame reading and the receive loop.
#include <algorithm>
#include <optional>
#include <string>

#include "eth/p2p/private/rlpx_session.hpp"
#include "eth/p2p/rlpx.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using detail::ending;
using detail::errText;
using horlo::Future;
using horlo::FutureBase;
using horlo::Rc;
using toolbin::Bytes;

std::unique_ptr<Dispatcher> getDispatcher(const EthereumNode& node,
                                          const std::vector<Capability>& otherPeerCapabilities) {
  auto d = std::make_unique<Dispatcher>();
  d->protocolOffsets.assign(gProtocols().size(), -1);
  int64_t nextId = 16;
  for (ProtocolInfo p : node.protocols) {
    for (const Capability& c : otherPeerCapabilities) {
      if (c.name == p->name && c.version == p->version) {
        d->protocolOffsets[static_cast<size_t>(p->index)] = nextId;
        nextId += static_cast<int64_t>(p->messages.size());
        break;
      }
    }
  }
  d->messages.assign(static_cast<size_t>(nextId), nullptr);
  const ProtocolInfo base = devP2PProtocol();
  for (size_t i = 0; i < 4 && i < base->messages.size(); ++i) d->messages[i] = &base->messages[i];
  for (ProtocolInfo p : node.protocols) {
    const int64_t offset = d->protocolOffsets[static_cast<size_t>(p->index)];
    if (offset == -1) continue;
    // A protocol added twice to a node is activated once.
    if (std::find(d->activeProtocols.begin(), d->activeProtocols.end(), p) != d->activeProtocols.end()) continue;
    d->activeProtocols.push_back(p);
    for (size_t j = 0; j < p->messages.size(); ++j) d->messages[static_cast<size_t>(offset) + j] = &p->messages[j];
  }
  return d;
}

void initProtocolStates(Peer& peer, const std::vector<ProtocolInfo>& protocols) {
  peer.protocolStates.assign(gProtocols().size(), ProtocolStateRef());
  for (ProtocolInfo p : protocols)
    if (p->peerStateInitializer != nullptr)
      peer.protocolStates[static_cast<size_t>(p->index)] = p->peerStateInitializer(peer);
}

void initPeerState(Peer& peer, const std::vector<Capability>& capabilities) {
  peer.dispatcher = getDispatcher(*peer.network, capabilities);
  if (peer.dispatcher->activeProtocols.empty()) throw UselessPeerError("Useless peer");
  const size_t n = peer.dispatcher->messages.size();
  peer.outstandingRequests.clear();  // made on first use (requestQueue)
  peer.awaitedMessages.assign(n, FutureBase());
  peer.lastReqId = 0;
  initProtocolStates(peer, peer.dispatcher->activeProtocols);
}

int64_t perPeerMsgId(const Peer& peer, const ProtocolInfoObj& protocol, int64_t localId) {
  if (!peer.dispatcher || &protocol == devP2PProtocol()) return localId;
  const auto i = static_cast<size_t>(protocol.index);
  if (i >= peer.dispatcher->protocolOffsets.size()) return localId;
  const int64_t offset = peer.dispatcher->protocolOffsets[i];
  return offset < 0 ? localId : offset + localId;
}

// ---- frames -----------------------------------------------------------------

namespace {

[[noreturn]] void raiseIdError() { throw rlp::RlpTypeMismatch("message id"); }

// readMsgId without the error: nothing when the frame has no valid id.
std::optional<int32_t> tryReadMsgId(rlp::Rlp& r) {
  try {
    return readMsgId(r);
  } catch (const rlp::RlpError&) {
    return std::nullopt;
  }
}

// A body read that did not bring its bytes, as the transport error an
// untimed read raises: every caller already ends the session on those. A
// body that stalls past its limit counts as such a failure.
[[noreturn]] void raiseBodyReadFailure(const horlo::ReadResult& r) {
  switch (r.outcome) {
    case horlo::ReadOutcome::Timeout: throw horlo::TransportError("Frame body not received in time");
    case horlo::ReadOutcome::Eof: throw horlo::TransportIncompleteError("Data incomplete!");
    case horlo::ReadOutcome::OsError: throw horlo::TransportOsError(r.message, r.code);
    default: throw horlo::TransportError(r.message);
  }
}

}  // namespace

int32_t readMsgId(rlp::Rlp& r) {
  if (!r.hasData() || r.isList()) raiseIdError();
  const int64_t len = r.payloadBytesCount();
  if (len > 4) raiseIdError();
  // A multi-byte integer must not start with a zero byte, and a single byte
  // below 0x80 must stand alone.
  const uint8_t* p = r.bytes.baseAddr() + r.position + r.payloadOffset();
  if (len >= 1 && p[0] == 0) raiseIdError();
  if (len == 1 && !r.isSingleByte() && p[0] < 0x80) raiseIdError();
  const auto id = static_cast<int32_t>(r.toInt<uint32_t>());
  r.skipElem();
  return id;
}

int64_t bodyReadSize(int64_t total, int64_t got) {
  constexpr int64_t firstPiece = 64 * 1024;
  return std::min(total - got, std::max(firstPiece, got));
}

Future<ReceivedMsg> recvMsg(PeerRef peer) {
  FrameHeader header;
  Future<void> rh = horlo::readExactly(peer->transport, header.data(), int64_t(header.size()));
  co_await rh;
  Future<ReceivedMsg> rest = recvMsgAfterHeader(peer, header);
  ReceivedMsg msg = co_await rest;
  co_return msg;
}

Future<ReceivedMsg> recvMsgAfterHeader(PeerRef peer, FrameHeader header) {
  uint64_t size = 0;
  if (decryptHeaderAndGetMsgSize(peer->secretsState, toolbin::ByteView(header.data(), header.size()), size) !=
      RlpxStatus::Success) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot decrypt RLPx frame header");
    co_await d;
  }
  const int64_t limit = peer->network ? peer->network->settings.maxMessageSize : int64_t(MaxRlpxMessageSize);
  if (size > static_cast<uint64_t>(limit)) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "RLPx message exceeds maximum size");
    co_await d;
  }
  const auto total = static_cast<int64_t>(roundup16(size) + RlpxMacLength);
  // The whole body shares one deadline from the header's arrival: a peer
  // trickling a byte now and then cannot stretch it.
  const horlo::Duration bodyLimit =
      peer->network ? peer->network->settings.frameBodyTimeout : P2pSettings{}.frameBodyTimeout;
  const horlo::Moment deadline = horlo::fromNow(bodyLimit);
  Bytes body;
  int64_t got = 0;
  while (got < total) {
    const int64_t chunk = bodyReadSize(total, got);
    body.resize(static_cast<size_t>(got + chunk));
    Future<horlo::ReadResult> rb = horlo::timedReadExactly(peer->transport, body.data() + got, chunk, deadline);
    horlo::ReadResult piece = co_await rb;
    if (!piece.done()) raiseBodyReadFailure(piece);
    got += chunk;
  }
  std::size_t outlen = 0;
  // CTR decryption runs in place: the MAC is checked over the ciphertext first.
  if (decryptBody(peer->secretsState, body, size, std::span<uint8_t>(body.data(), body.size()), outlen) !=
      RlpxStatus::Success) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot decrypt RLPx frame body");
    co_await d;
  }
  body.resize(outlen);
  ReceivedMsg msg;
  msg.data = rlp::Rlp(toolbin::toImmutableRange(std::move(body)));
  const std::optional<int32_t> id = tryReadMsgId(msg.data);
  if (!id) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot read RLPx message id");
    co_await d;
  }
  msg.id = id.value_or(0);
  const int64_t baseLimit =
      peer->network ? peer->network->settings.maxBaseMessageSize : P2pSettings{}.maxBaseMessageSize;
  if (msg.id >= 0 && msg.id < 4 && static_cast<int64_t>(outlen) > baseLimit) {
    Future<void> d =
        disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "RLPx base protocol message exceeds maximum size");
    co_await d;
  }
  co_return msg;
}

Future<void> invokeThunk(PeerRef peer, int64_t msgId, rlp::Rlp msgData) {
  const Dispatcher* d = peer->dispatcher.get();
  const MessageInfo* info = nullptr;
  if (d != nullptr && msgId >= 0 && msgId < static_cast<int64_t>(d->messages.size()))
    info = d->messages[static_cast<size_t>(msgId)];
  if (info == nullptr || info->thunk == nullptr) {
    Future<void> f = horlo::newFuture<void>("p2p.invokeThunk");
    f.fail(UnsupportedMessageError("RLPx message with an invalid id " + std::to_string(msgId) +
                                   " on a connection supporting " + (d ? describeProtocols(*d) : std::string())));
    return f;
  }
  return info->thunk(std::move(peer), msgId, std::move(msgData));
}

std::string getMsgName(const Peer& peer, int64_t msgId) {
  if (peer.dispatcher && msgId >= 0 && msgId < static_cast<int64_t>(peer.dispatcher->messages.size())) {
    const MessageInfo* info = peer.dispatcher->messages[static_cast<size_t>(msgId)];
    if (info != nullptr) return info->name;
  }
  switch (msgId) {
    case 0: return "hello";
    case 1: return "disconnect";
    case 2: return "ping";
    case 3: return "pong";
    default: return std::to_string(msgId);
  }
}

namespace {

// What the loop does after a frame read that did not bring a message.
enum class ReadEnd : uint8_t { DropConnection, EndQuietly };

// A transport error ends the loop (with a disconnect while Connected), so
// does a frame the reader already refused; anything else fails the loop.
ReadEnd readEnd(const Peer& peer, const horlo::OutcomeBase& r) {
  if (r.kind() == horlo::OutcomeKind::Error) {
    if (r.as<horlo::TransportError>() != nullptr)
      return peer.connectionState == ConnectionState::Connected ? ReadEnd::DropConnection : ReadEnd::EndQuietly;
    if (r.as<PeerDisconnected>() != nullptr) return ReadEnd::EndQuietly;
  }
  r.rethrow();
}

// Hands an awaited message to its waiter; the resolver's error text when it
// could not decode it.
std::optional<std::string> resolveAwaited(Peer& peer, int64_t msgId, const rlp::Rlp& data) {
  if (msgId < 0 || msgId >= static_cast<int64_t>(peer.awaitedMessages.size())) return std::nullopt;
  FutureBase awaited = peer.awaitedMessages[static_cast<size_t>(msgId)];
  if (!awaited) return std::nullopt;
  peer.awaitedMessages[static_cast<size_t>(msgId)] = FutureBase();
  const MessageInfo* info = peer.dispatcher->messages[static_cast<size_t>(msgId)];
  try {
    if (info != nullptr && info->nextMsgResolver != nullptr) info->nextMsgResolver(data, awaited);
  } catch (const toolbin::CatchableError& e) {
    return errText(e);
  }
  return std::nullopt;
}

}  // namespace

Future<void> dispatchMessages(PeerRef peer) {
  // Marked in the very step the loop ends (also by an error): set-up checks
  // it before it declares the peer Connected, and a mark that came a turn
  // later would let a dead session into the pool.
  struct EndMark {
    Peer& peer;
    ~EndMark() { peer.dispatchLoopEnded = true; }
  } endMark{*peer};
  FrameHeader header;
  while (!ending(*peer)) {
    // The wait for the next frame is awaited here, not inside recvMsg: a
    // body already buffered then completes in the same turn.
    Future<void> rh = horlo::readExactly(peer->transport, header.data(), int64_t(header.size()));
    horlo::Outcome<void> headerIn = co_await horlo::settle(rh);
    std::optional<ReadEnd> end;
    ReceivedMsg msg;
    if (headerIn.ok()) {
      Future<ReceivedMsg> r = recvMsgAfterHeader(peer, header);
      horlo::Outcome<ReceivedMsg> received = co_await horlo::settle(r);
      if (received.ok()) {
        msg = std::move(received).value();
      } else {
        end = readEnd(*peer, received);
      }
    } else {
      end = readEnd(*peer, headerIn);
    }
    if (end) {
      switch (*end) {
        case ReadEnd::DropConnection: {
          SLOG_TRACE("Dropped connection", ("peer", peer->remote));
          Future<void> d = disconnect(peer, DisconnectionReason::ClientQuitting, false);
          co_await d;
          co_return;
        }
        case ReadEnd::EndQuietly: co_return;
      }
    }

    const int64_t msgId = msg.id;
    Future<void> h = invokeThunk(peer, msgId, msg.data);
    horlo::Outcome<void> handled = co_await horlo::settle(h);
    switch (handled.kind()) {
      case horlo::OutcomeKind::Ok: break;
      case horlo::OutcomeKind::Cancelled:
      case horlo::OutcomeKind::Error:
        if (handled.as<rlp::RlpError>() != nullptr) {
          SLOG_DEBUG("RlpError, ending dispatchMessages loop", ("msg", getMsgName(*peer, msgId)),
                     ("peer", peer->remote));
          Future<void> d = disconnect(peer, DisconnectionReason::BreachOfProtocol, true);
          co_await d;
          co_return;
        }
        SLOG_WARN("Error while handling RLPx message", ("err", errText(*handled.exception())),
                  ("msg", getMsgName(*peer, msgId)), ("peer", peer->remote));
        break;
      case horlo::OutcomeKind::Defect: handled.rethrow();
    }

    if (std::optional<std::string> err = resolveAwaited(*peer, msgId, msg.data)) {
      SLOG_DEBUG("nextMsg resolver failed, ending dispatchMessages loop", ("err", *err), ("peer", peer->remote));
      Future<void> d = disconnect(peer, DisconnectionReason::BreachOfProtocol, true);
      co_await d;
      co_return;
    }
  }
}

namespace {

void dispatchLoopEnded(const PeerRef& peer, const Future<void>& loop) {
  peer->dispatchLoopEnded = true;
  if (!loop.failed()) return;
  const horlo::Outcome<void> ended = horlo::outcomeOf(loop);
  const std::string err = ended.exception() != nullptr ? errText(*ended.exception()) : std::string();
  SLOG_DEBUG("Ending dispatchMessages loop", ("err", err), ("peer", peer->remote));
  traceAsyncErrors(disconnect(peer, DisconnectionReason::ClientQuitting, false));
}

}  // namespace

void startDispatchLoop(const PeerRef& peer) {
  Future<void> loop = dispatchMessages(peer);
  // The callback keeps the peer and the loop's future until it has run.
  horlo::whenFinished<&dispatchLoopEnded>(loop, peer);
}

}  // namespace eth::p2p
