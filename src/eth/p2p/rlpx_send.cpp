// Sending frames and ending sessions.
#include "eth/p2p/peer_pool.hpp"
#include "eth/p2p/private/rlpx_session.hpp"
#include "eth/p2p/rlpx.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using detail::ending;
using horlo::Future;
using toolbin::Bytes;

namespace {
// What a frame waiting to be written holds besides its bytes: its send's
// coroutine, futures and queue entry, about a kilobyte. A peer that pings and
// never reads piles up tiny pongs, so each frame counts this much against
// settings.maxUnsentBytes as well (32 MiB of bare pongs held some 630 MB).
constexpr int64_t kPendingSendCost = 1024;

// A frame handed to the transport: the write's future (failed when framing
// or queueing failed), the frame's length and what it counts against the
// unsent limit until the write has finished.
struct QueuedFrame {
  Future<int64_t> written;
  int64_t length = 0;
  int64_t counted = 0;
};

QueuedFrame queueFrame(Peer& peer, const Bytes& data) {
  QueuedFrame q;
  try {
    Bytes frame = encryptMsg(data, peer.secretsState);
    const auto length = static_cast<int64_t>(frame.size());
    const int64_t limit = peer.network ? peer.network->settings.maxUnsentBytes : INT64_MAX;
    if (peer.unsentBytes + length + kPendingSendCost > limit)
      throw horlo::TransportLimitError("Peer does not read: unsent bytes above the limit");
    q.written = horlo::write(peer.transport, std::move(frame));
    q.length = length;
    q.counted = length + kPendingSendCost;
    peer.unsentBytes += q.counted;
  } catch (const toolbin::CatchableError&) {
    q.written = horlo::newFuture<int64_t>("p2p.sendMsg");
    q.written.fail(std::current_exception());
  }
  return q;
}

}  // namespace

Future<void> sendMsg(PeerRef peer, Bytes data) {
  QueuedFrame q = queueFrame(*peer, data);
  horlo::Outcome<int64_t> sent = co_await horlo::settle(q.written);
  peer->unsentBytes -= q.counted;
  switch (sent.kind()) {
    case horlo::OutcomeKind::Ok:
      if (sent.value() != q.length) {
        Future<void> d = disconnect(peer, DisconnectionReason::TcpError, false);
        co_await d;
      }
      co_return;
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error: {
      Future<void> d = disconnect(peer, DisconnectionReason::TcpError, false);
      co_await d;
      sent.rethrow();
    }
    case horlo::OutcomeKind::Defect: sent.rethrow();
  }
}

Future<void> sendDisconnectMsg(PeerRef peer, DisconnectionReason reason) {
  rlp::RlpWriter w;
  w.appendInt(1);
  w.startList(1);
  w.appendInt(static_cast<uint8_t>(reason));
  return sendMsg(std::move(peer), w.takeOutput());
}

Future<void> callDisconnectHandlers(PeerRef peer, DisconnectionReason reason) {
  std::vector<Future<void>> futs;
  futs.reserve(gProtocols().size());
  if (peer->dispatcher)
    for (ProtocolInfo p : peer->dispatcher->activeProtocols)
      if (p->disconnectHandler != nullptr) futs.push_back(p->disconnectHandler(peer, reason));
  return horlo::all(futs);
}

Future<void> waitAndClose(PeerRef peer, horlo::Duration time) {
  // The close needs the transport alone: the ended session is not held for
  // the delay.
  const horlo::Rc<horlo::StreamTransport> transport = peer->transport;
  peer = nullptr;
  if (!transport) co_return;
  // A transport closed meanwhile (the other side hung up, the owner closed
  // it) ends the wait at once. A plain sleep would keep this task, and what
  // it holds, waiting on nothing but its timer, and only that timer would
  // keep the two alive: a loop that goes with the timer armed leaks them.
  Future<void> closedMeanwhile = horlo::join(transport);
  Future<bool> within = horlo::waitWithin(closedMeanwhile, time);
  co_await within;
  Future<void> c = horlo::closeWait(transport);
  co_await c;
}

Future<void> disconnect(PeerRef peer, DisconnectionReason reason, bool notifyOtherPeer) {
  if (ending(*peer)) co_return;
  peer->connectionState = ConnectionState::Disconnecting;
  if (peer->dispatcher) {
    Future<void> handlers = callDisconnectHandlers(peer, reason);
    // A cancelled handler or send is no failure of the disconnect: it goes on
    // to close and release the session.
    horlo::Outcome<void> handled = co_await horlo::settle(handlers);
    switch (handled.kind()) {
      case horlo::OutcomeKind::Ok:
      case horlo::OutcomeKind::Cancelled: break;
      case horlo::OutcomeKind::Error:
      case horlo::OutcomeKind::Defect: catchOrQuit(handled.error()); break;
    }
  }
  const bool open = peer->transport && !horlo::closed(peer->transport);
  if (notifyOtherPeer && open) {
    const horlo::Duration delay = peer->network ? peer->network->settings.closeDelay : horlo::seconds(2);
    Future<void> sent = sendDisconnectMsg(peer, reason);
    // A peer that does not read holds the message back, and the session with
    // it, for as long as it likes: the close delay bounds that wait as well.
    Future<bool> within = horlo::waitWithin(sent, delay);
    const bool left = co_await within;
    if (left) {
      const horlo::Outcome<void> delivered = horlo::outcomeOf(sent);
      switch (delivered.kind()) {
        case horlo::OutcomeKind::Ok:
        case horlo::OutcomeKind::Cancelled: break;
        case horlo::OutcomeKind::Error:
        case horlo::OutcomeKind::Defect:
          SLOG_DEBUG("Failed to deliver disconnect message", ("peer", peer->remote));
          break;
      }
      traceAsyncErrors(waitAndClose(peer, delay));
    } else {
      // Its delay is over already: close now, which fails the stuck write.
      SLOG_DEBUG("Failed to deliver disconnect message", ("peer", peer->remote));
      horlo::close(peer->transport);
    }
  } else if (open) {
    horlo::close(peer->transport);
  }
  peer->connectionState = ConnectionState::Disconnected;
  // What waits on this session refers back to it: release it.
  peer->awaitedMessages.clear();
  peer->outstandingRequests.clear();
  if (peer->network) removePeer(*peer->network, *peer, reason);
}

Future<void> disconnectAndRaise(PeerRef peer, DisconnectionReason reason, std::string msg) {
  Future<void> d = disconnect(peer, reason, false);
  co_await d;
  throw PeerDisconnected(std::move(msg), reason);
}

void removePeer(EthereumNode& network, Peer& peer, DisconnectionReason reason) {
  if (network.peerPool) releaseSession(*network.peerPool, peer, reason);
}

}  // namespace eth::p2p
