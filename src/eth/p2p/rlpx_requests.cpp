// Awaited messages, request tracking and sub-protocol handshakes.
#include "eth/p2p/rlpx.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using horlo::Future;
using horlo::FutureBase;
using horlo::Rc;

namespace {

struct WithinState : horlo::FutureStateT<bool> {
  FutureBase fut;
  horlo::Moment at;
  bool timerSet = false;

  static void onFinished(void* env, void*) {
    auto* st = static_cast<WithinState*>(env);
    if (st->finished()) return;
    if (st->timerSet) horlo::removeTimer(st->at, horlo::CallbackProc{&onTimer, st}, nullptr);
    Future<bool>(Rc<horlo::FutureStateT<bool>>(st)).complete(true);
  }
  static void onTimer(void* env, void*) {
    auto* st = static_cast<WithinState*>(env);
    if (st->finished()) return;
    st->timerSet = false;
    Rc<horlo::FutureStateBase> hold(st);
    st->fut.removeCallback(horlo::CallbackProc{&onFinished, st}, st->fut.get());
    Future<bool>(Rc<horlo::FutureStateT<bool>>(st)).complete(false);
  }
};

}  // namespace

Future<bool> waitWithin(const FutureBase& fut, horlo::Duration timeout) {
  auto* st = new WithinState();
  st->initState(horlo::SrcLoc{"p2p.waitWithin", __FILE__, __LINE__});
  Future<bool> ret{Rc<horlo::FutureStateT<bool>>(st)};
  st->fut = fut;
  if (fut.finished()) {
    ret.complete(true);
    return ret;
  }
  if (!timeout.isInfinite()) {
    st->at = horlo::fromNow(timeout);
    st->timerSet = true;
    horlo::addTimer(st->at, horlo::CallbackProc{&WithinState::onTimer, st}, nullptr, ret.rc());
  }
  fut.addCallback(horlo::CallbackProc{&WithinState::onFinished, st}, fut.get(), ret.rc());
  return ret;
}

namespace {

struct SendReport : horlo::RcObject {
  PeerRef peer;
  FutureBase sent;
  scrivel::FileTopic topic;
};

void handshakeSendDone(void* env, void*) {
  auto* rep = static_cast<SendReport*>(env);
  if (!rep->sent.failed()) return;
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return rep->topic; };
  SLOG_DEBUG("Handshake message not delivered", ("peer", rep->peer->remote));
}

}  // namespace

void attachHandshakeSendDone(const Future<void>& sendFut, const PeerRef& peer, const scrivel::FileTopic& topic) {
  auto* rep = new SendReport();
  Rc<horlo::RcObject> keep(rep);
  rep->peer = peer;
  rep->sent = sendFut;
  rep->topic = topic;
  sendFut.addCallback(horlo::CallbackProc{&handshakeSendDone, rep}, sendFut.get(), keep);
}

FutureBase nextMsgSlot(Peer& peer, int64_t perPeerId, FutureBase (*make)()) {
  if (perPeerId >= 0 && perPeerId < static_cast<int64_t>(peer.awaitedMessages.size())) {
    FutureBase& slot = peer.awaitedMessages[static_cast<size_t>(perPeerId)];
    if (!slot) slot = make();
    return slot;
  }
  return make();
}

std::vector<OutstandingRequest>& requestQueue(Peer& peer, int64_t msgId) {
  TB_ASSERT(peer.dispatcher && msgId >= 0 && msgId < static_cast<int64_t>(peer.dispatcher->messages.size()),
            "a request queue for a message id of this connection");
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
      q[i] = std::move(q.back());
      q.pop_back();
      continue;
    }
    if (q[i].id == reqId) {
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
