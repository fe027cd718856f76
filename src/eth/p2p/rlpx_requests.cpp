// Awaited messages, request tracking and sub-protocol handshakes.
#include "eth/p2p/rlpx.hpp"

// Pairs incoming replies with the requests waiting for them, lets callers await the next message
// of a given id, and logs handshake sends that fail. Request queues live in the peer, one per
// message id, and are sized from the dispatcher's message table on first use. A reply is matched
// by its request id, or by age when that id is -1. Entries whose future has already finished are
// dropped while a queue is scanned.
SLOG_TOPIC("rlpx");

namespace eth::p2p {

using horlo::Future;
using horlo::FutureBase;
using horlo::Rc;

namespace {

struct SendReport {
  PeerRef peer;
  scrivel::FileTopic topic;
};

void handshakeSendDone(SendReport& rep, const Future<void>& sent) {
  if (!sent.failed()) return;
  // The log macro looks this name up, so the local lambda makes the line use the caller's topic
  // instead of this file's.
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return rep.topic; };
  SLOG_DEBUG("Handshake message not delivered", ("peer", rep.peer->remote));
}

}  // namespace

void attachHandshakeSendDone(const Future<void>& sendFut, const PeerRef& peer, const scrivel::FileTopic& topic) {
  horlo::whenFinished<&handshakeSendDone>(sendFut, SendReport{peer, topic});
}

FutureBase nextMsgSlot(Peer& peer, int64_t perPeerId, FutureBase (*make)()) {
  if (perPeerId >= 0 && perPeerId < static_cast<int64_t>(peer.awaitedMessages.size())) {
    FutureBase& slot = peer.awaitedMessages[static_cast<size_t>(perPeerId)];
    // Waiters for the same id share one stored future; an id outside the table gets a fresh future
    // that is not stored.
    if (!slot) slot = make();
    return slot;
  }
  return make();
}

std::vector<OutstandingRequest>& requestQueue(Peer& peer, int64_t msgId) {
  TB_ASSERT(peer.dispatcher && msgId >= 0 && msgId < static_cast<int64_t>(peer.dispatcher->messages.size()),
            "a request queue for a message id of this connection");
  // Sizing for all ids at once keeps a returned reference valid when another id's queue is
  // requested later.
  if (peer.outstandingRequests.empty()) peer.outstandingRequests.resize(peer.dispatcher->messages.size());
  return peer.outstandingRequests[static_cast<size_t>(msgId)];
}

void resolveResponseFuture(Peer& peer, int64_t msgId, const void* msg, int64_t reqId) {
  if (!peer.dispatcher || msgId < 0 || msgId >= static_cast<int64_t>(peer.dispatcher->messages.size())) return;
  const MessageInfo* info = peer.dispatcher->messages[static_cast<size_t>(msgId)];
  const std::string msgName = info ? info->name : getMsgName(peer, msgId);
  const std::string contents = info && info->printer ? info->printer(msg) : std::string();
  std::vector<OutstandingRequest> none;
  auto& q = static_cast<size_t>(msgId) < peer.outstandingRequests.size()
                ? peer.outstandingRequests[static_cast<size_t>(msgId)]
                : none;
  // Without an id the oldest unfinished request takes the reply: in [finished, finished, pending]
  // two entries are erased and the third is resolved.
  if (reqId == -1) {
    size_t done = 0;
    while (done < q.size() && q[done].future.finished()) ++done;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(done));
    if (!q.empty()) {
      OutstandingRequest first = q.front();
      if (info && info->requestResolver) info->requestResolver(msg, first.future);
    } else {
      SLOG_TRACE("late or duplicate reply for a RLPx request", ("msg", msgName), ("msgContents", contents),
                 ("receivedReqId", reqId), ("remotePeer", peer.remote));
    }
    return;
  }
  if (reqId > peer.lastReqId) {
    SLOG_WARN("RLPx response without a matching request", ("msg", msgName), ("msgContents", contents),
              ("receivedReqId", reqId), ("remotePeer", peer.remote));
    return;
  }
  size_t i = 0;
  while (i < q.size()) {
    if (q[i].future.finished()) {
      if (i == q.size() - 1) {
        q.pop_back();
        return;
      }
      // The last entry fills the gap and i stays put, so the moved entry is checked next: [done,
      // B, C] becomes [C, B].
      q[i] = std::move(q.back());
      q.pop_back();
      continue;
    }
    if (q[i].id == reqId) {
      // The future is copied out because its entry is removed before the resolver runs.
      FutureBase f = q[i].future;
      if (i == q.size() - 1) {
        q.pop_back();
      } else {
        q[i] = std::move(q.back());
        q.pop_back();
      }
      if (info && info->requestResolver) info->requestResolver(msg, f);
      return;
    }
    ++i;
  }
  SLOG_DEBUG("late or duplicate reply for a RLPx request", ("msg", msgName), ("msgContents", contents),
             ("receivedReqId", reqId), ("remotePeer", peer.remote));
}

}  // namespace eth::p2p
