/*
 * Carries an RLPx session from its first handshake byte to its removal from the pool. rlpxConnect
 * and rlpxAccept exchange auth and ack, trade hellos, lay out the session's message ids and start
 * the dispatch loop. That loop then reads one frame at a time, runs its handler and wakes whoever
 * awaits that id. What the steps share lives in Peer: the cipher state, which moves on with each
 * frame and so ties encryption to write order, and connectionState, through which disconnect runs
 * once per session. initRlpx must run before a session is set up, because the id table points into
 * the base protocol's messages.
 */
#include "eth/p2p/rlpx.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "eth/async_utils.hpp"
#include "eth/common/utils.hpp"
#include "eth/p2p/p2p_protocol_dsl.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using horlo::Future;
using horlo::FutureBase;
using horlo::Rc;
using toolbin::Bytes;

// ---- enumerations -----------------------------------------------------------

const char* name(ConnectionState s) noexcept {
  switch (s) {
    case ConnectionState::None: return "None";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "";
}

void formatLogValue(std::string& out, ConnectionState s) {
  scrivel::appendEnumText(out, name(s), static_cast<uint8_t>(s));
}

// readDisconnectReason casts a whole byte from the wire to this enum, so a value without a case
// can arrive here. It yields the empty text, and formatLogValue hands the number to the log along
// with it.
const char* name(DisconnectionReason r) noexcept {
  switch (r) {
    case DisconnectionReason::DisconnectRequested: return "DisconnectRequested";
    case DisconnectionReason::TcpError: return "TcpError";
    case DisconnectionReason::BreachOfProtocol: return "BreachOfProtocol";
    case DisconnectionReason::UselessPeer: return "UselessPeer";
    case DisconnectionReason::TooManyPeers: return "TooManyPeers";
    case DisconnectionReason::AlreadyConnected: return "AlreadyConnected";
    case DisconnectionReason::IncompatibleProtocolVersion: return "IncompatibleProtocolVersion";
    case DisconnectionReason::NullNodeIdentityReceived: return "NullNodeIdentityReceived";
    case DisconnectionReason::ClientQuitting: return "ClientQuitting";
    case DisconnectionReason::UnexpectedIdentity: return "UnexpectedIdentity";
    case DisconnectionReason::SelfConnection: return "SelfConnection";
    case DisconnectionReason::MessageTimeout: return "MessageTimeout";
    case DisconnectionReason::SubprotocolReason: return "SubprotocolReason";
  }
  return "";
}

void formatLogValue(std::string& out, DisconnectionReason r) {
  scrivel::appendEnumText(out, name(r), static_cast<uint8_t>(r));
}

std::string toString(DisconnectionReason r) {
  std::string out;
  formatLogValue(out, r);
  return out;
}

// Joins name and version with a slash: the name "p2p" with version 5 gives "p2p/5".
void formatLogValue(std::string& out, const Capability& c) {
  out += c.name;
  out.push_back('/');
  scrivel::appendSigned(out, c.version);
}

// ---- base protocol ----------------------------------------------------------

namespace {

// Null until initRlpx has run, which also uses it as its "already done" mark.
ProtocolInfo DevP2PProtocol = nullptr;
using DevP2P = dsl::ProtocolDecl<DevP2PProtocol>;

// Gives this file's log topic as a value, for helpers such as logFailedRead that log under the
// topic their caller passes.
const scrivel::FileTopic& rlpxTopic() { return scrivelFileTopic(scrivel::detail::FileTag{}); }

std::string errText(const std::exception& e) { return errorMessage(e); }

// The hello that matters is read by waitSingleMsg before the dispatch loop starts, so one that
// arrives through the loop has nothing left to do.
Future<void> helloHandler(PeerRef, helloObj) { co_return; }

// The remote is already leaving, so it is sent no message in return. Once disconnect has run, the
// state is Disconnected and the loop that called this handler stops at its next check of ending().
Future<void> disconnectHandler(PeerRef peer, sendDisconnectMsgObj msg) {
  const DisconnectionReason reason = msg.reason.value;
  SLOG_TRACE("disconnect message received", ("peer", peer->remote), ("reason", reason));
  Future<void> d = disconnect(peer, reason, false);
  co_await d;
}

Future<void> pingHandler(PeerRef peer, pingObj) {
  // The pong is not awaited, so a remote that reads slowly does not hold up the dispatch loop. The
  // pongs that pile up meanwhile are bounded by the unsent limit in sendMsg.
  traceAsyncErrors(pong(peer));
  co_return;
}

Future<void> pongHandler(PeerRef, pongObj) { co_return; }

}  // namespace

// The ids 0 to 3 given here are relied on elsewhere: getDispatcher copies the first four messages
// into each session's table, pong, hello and sendDisconnectMsg write their id by hand, and
// waitSingleMsg compares against 0 and 1. A repeated call returns at once.
void initRlpx() {
  if (DevP2PProtocol != nullptr) return;
  initCommonUtils();
  DevP2P::init("p2p", 5);
  DevP2P::message<helloObj, &helloHandler>(0, "hello");
  DevP2P::message<sendDisconnectMsgObj, &disconnectHandler>(1, "sendDisconnectMsg");
  DevP2P::message<pingObj, &pingHandler>(2, "ping");
  DevP2P::message<pongObj, &pongHandler>(3, "pong");
  setEventHandlers(DevP2PProtocol, nullptr, nullptr);
  DevP2P::registerProtocol();
}

ProtocolInfo devP2PProtocol() { return DevP2PProtocol; }

Future<void> pong(PeerRef peer) {
  // The message id 3 followed by 0xC0, which is the empty RLP list: a pong has no fields.
  Bytes data{0x03, 0xC0};
  return sendMsg(std::move(peer), std::move(data));
}

void logFailedRead(const scrivel::FileTopic& topic, std::string_view dataType, const std::exception& e,
                   const Peer& peer) {
  // This lambda hides the file's own scrivelFileTopic, the name the log macros use to find their
  // topic, so the line appears under the caller's topic.
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return topic; };
  SLOG_DEBUG("Failed rlp.read", ("dataType", dataType), ("exception", errText(e)), ("peer", peer.remote));
}

namespace dsl {
// Transport errors are an ordinary end for a request whose session closes, so they are traced and
// swallowed. Other toolbin errors are logged and raised again for the caller. The pointer must
// hold an exception, as rethrowing a null one is undefined.
void reportRequestResolverError(const scrivel::FileTopic& topic, std::exception_ptr e) {
  auto scrivelFileTopic = [&](scrivel::detail::FileTag) -> const scrivel::FileTopic& { return topic; };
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

// ---- dispatcher -------------------------------------------------------------

std::unique_ptr<Dispatcher> getDispatcher(const EthereumNode& node,
                                          const std::vector<Capability>& otherPeerCapabilities) {
  // Ids below 16 are kept for the base protocol; shared protocols follow in the order of
  // node.protocols, each taking as many ids as it has messages. With a first protocol of 17
  // messages and a second of 8, the offsets are 16 and 33 and the table has 41 entries. The remote
  // works out its own layout without being told this one, so changing the order or a message count
  // changes what goes over the wire.
  auto d = std::make_unique<Dispatcher>();
  // Indexed by the protocol's global index, not by its place in node.protocols. The value -1 means
  // "not shared with this remote", which perPeerMsgId and removePeer also test for.
  d->protocolOffsets.assign(gProtocols().size(), -1);
  int64_t nextId = 16;
  for (ProtocolInfo p : node.protocols) {
    for (const Capability& c : otherPeerCapabilities) {
      // Name and version must both match exactly. The break below makes a capability that the
      // remote lists twice take just one range of ids.
      if (c.name == p->name && c.version == p->version) {
        d->protocolOffsets[static_cast<size_t>(p->index)] = nextId;
        nextId += static_cast<int64_t>(p->messages.size());
        break;
      }
    }
  }
  // Entries that stay null, such as ids 4 to 15, are ids without a handler; invokeThunk and
  // getMsgName check for them.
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

// Each registered protocol gets a slot, so a state is found by the protocol's global index. The
// slot stays empty for a protocol that is not active here or has no initializer.
void initProtocolStates(Peer& peer, const std::vector<ProtocolInfo>& protocols) {
  peer.protocolStates.assign(gProtocols().size(), ProtocolStateRef());
  for (ProtocolInfo p : protocols)
    if (p->peerStateInitializer != nullptr)
      peer.protocolStates[static_cast<size_t>(p->index)] = p->peerStateInitializer(peer);
}

// Must run before the protocol handshakes and the dispatch loop, which use the dispatcher and the
// tables sized from it. A remote that shares no protocol is turned away here, before any
// per-message state is built.
void initPeerState(Peer& peer, const std::vector<Capability>& capabilities) {
  peer.dispatcher = getDispatcher(*peer.network, capabilities);
  if (peer.dispatcher->activeProtocols.empty()) throw UselessPeerError("Useless peer");
  const size_t n = peer.dispatcher->messages.size();
  peer.outstandingRequests.clear();  // made on first use (requestQueue)
  peer.awaitedMessages.assign(n, FutureBase());
  peer.lastReqId = 0;
  initProtocolStates(peer, peer.dispatcher->activeProtocols);
}

// Turns a protocol's own message number into the id used on this connection: local id 2 of a
// protocol at offset 33 goes out as 35. Base messages keep their number, and so does a protocol
// that is not shared or a session that has no dispatcher yet.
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

}  // namespace

// Accepts only the shortest RLP form of an integer of up to four bytes, and leaves r standing at
// the message body. Id 0 is the empty string 0x80 and id 16 the byte 0x10, while 0x00, 0x81 0x10
// and 0x82 0x00 0x10 are refused.
int32_t readMsgId(rlp::Rlp& r) {
  if (!r.hasData() || r.isList()) raiseIdError();
  const int64_t len = r.payloadBytesCount();
  if (len > 4) raiseIdError();
  // A multi-byte integer must not start with a zero byte, and a single byte
  // below 0x80 must stand alone.
  const uint8_t* p = r.bytes.baseAddr() + r.position + r.payloadOffset();
  if (len >= 1 && p[0] == 0) raiseIdError();
  if (len == 1 && !r.isSingleByte() && p[0] < 0x80) raiseIdError();
  // An id above 0x7FFFFFFF turns negative here, which is why code that indexes with an id tests
  // for msgId >= 0 first.
  const auto id = static_cast<int32_t>(r.toInt<uint32_t>());
  r.skipElem();
  return id;
}

// Lets the buffer at most double per step after a first piece of 64 KiB, so memory follows the
// bytes that have arrived rather than the size the header claims. For a total of 200000 the reads
// are 65536, 65536 and 68928 bytes.
int64_t bodyReadSize(int64_t total, int64_t got) {
  constexpr int64_t firstPiece = 64 * 1024;
  return std::min(total - got, std::max(firstPiece, got));
}

// Reads one whole frame for the set-up, before the dispatch loop exists. The two must not run at
// once on a session: both take bytes from the same transport and advance the same cipher state.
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
    // disconnectAndRaise ends by throwing, so the co_await does not return and the code below can
    // rely on a decrypted size. The same holds for the other uses in this function.
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot decrypt RLPx frame header");
    co_await d;
  }
  const int64_t limit = peer->network ? peer->network->settings.maxMessageSize : int64_t(MaxRlpxMessageSize);
  // Tested before a byte of the body is allocated or read. It also keeps the size small enough for
  // the signed arithmetic that follows.
  if (size > static_cast<uint64_t>(limit)) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "RLPx message exceeds maximum size");
    co_await d;
  }
  // On the wire the body is padded to a multiple of 16 and followed by its MAC: a message of 20
  // bytes takes 32 bytes plus RlpxMacLength.
  const auto total = static_cast<int64_t>(roundup16(size) + RlpxMacLength);
  Bytes body;
  int64_t got = 0;
  while (got < total) {
    const int64_t chunk = bodyReadSize(total, got);
    // Growing the buffer may move it, so the read position is computed afresh from body.data() in
    // each round, and the buffer must not be resized while a read is under way.
    body.resize(static_cast<size_t>(got + chunk));
    Future<void> rb = horlo::readExactly(peer->transport, body.data() + got, chunk);
    co_await rb;
    got += chunk;
  }
  std::size_t outlen = 0;
  // CTR decryption runs in place: the MAC is checked over the ciphertext first.
  if (decryptBody(peer->secretsState, body, size, std::span<uint8_t>(body.data(), body.size()), outlen) !=
      RlpxStatus::Success) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot decrypt RLPx frame body");
    co_await d;
  }
  // Cuts off the padding and the MAC, leaving the message id and its body.
  body.resize(outlen);
  ReceivedMsg msg;
  msg.data = rlp::Rlp(toolbin::toImmutableRange(std::move(body)));
  // C++ does not allow co_await inside a catch block, so the handler only sets a flag and the
  // disconnect happens after it. The same pattern recurs in the functions below.
  bool badId = false;
  try {
    msg.id = readMsgId(msg.data);
  } catch (const rlp::RlpError&) {
    badId = true;
  }
  if (badId) {
    Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Cannot read RLPx message id");
    co_await d;
  }
  // The tighter limit for base messages can be applied only now, because the id is inside the
  // encrypted body. The length compared includes the bytes of the id itself.
  const int64_t baseLimit =
      peer->network ? peer->network->settings.maxBaseMessageSize : P2pSettings{}.maxBaseMessageSize;
  if (msg.id >= 0 && msg.id < 4 && static_cast<int64_t>(outlen) > baseLimit) {
    Future<void> d =
        disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "RLPx base protocol message exceeds maximum size");
    co_await d;
  }
  co_return msg;
}

// An id without a handler is reported through a failed future instead of a throw, so a caller
// meets this error where it awaits the result. The info pointer leads into the protocol's own
// message list, not into the session.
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

// Also works during set-up, when there is no dispatcher yet: the four base ids have fixed names
// here, and other ids are shown as their number.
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

bool ending(const Peer& peer) {
  return peer.connectionState == ConnectionState::Disconnecting ||
         peer.connectionState == ConnectionState::Disconnected;
}

// What the loop does after a catch block, carried out of it because the disconnect has to be
// awaited outside.
enum class LoopStep : uint8_t { Next, EndQuietly, DropConnection, Breach, Fail };

}  // namespace

// Handles messages strictly one after another: the handler's future is awaited before the next
// frame is read, and the waiter for that id is woken after the handler. A handler future that
// itself waits for a later message of the same session would therefore never finish.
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
    ReceivedMsg msg;
    LoopStep step = LoopStep::Next;
    try {
      // The wait for the next frame is awaited here, not inside recvMsg: a
      // body already buffered then completes in the same turn.
      Future<void> rh = horlo::readExactly(peer->transport, header.data(), int64_t(header.size()));
      co_await rh;
      Future<ReceivedMsg> r = recvMsgAfterHeader(peer, header);
      msg = co_await r;
    } catch (const horlo::TransportError&) {
      // Before the session is Connected its set-up still owns it: postHelloSteps sees
      // dispatchLoopEnded and ends the session itself. If a disconnect is already running, there
      // is nothing to add either. Only an established session has to be ended from here.
      step = peer->connectionState == ConnectionState::Connected ? LoopStep::DropConnection : LoopStep::EndQuietly;
    } catch (const PeerDisconnected&) {
      step = LoopStep::EndQuietly;
    }
    if (step == LoopStep::DropConnection) {
      SLOG_TRACE("Dropped connection", ("peer", peer->remote));
      Future<void> d = disconnect(peer, DisconnectionReason::ClientQuitting, false);
      co_await d;
      co_return;
    }
    if (step == LoopStep::EndQuietly) co_return;

    const int64_t msgId = msg.id;
    try {
      // The thunk gets its own copy of the Rlp, so msg.data still stands at the start of the body
      // when nextMsgResolver reads it below.
      Future<void> h = invokeThunk(peer, msgId, msg.data);
      co_await h;
    } catch (const rlp::RlpError&) {
      step = LoopStep::Breach;
    } catch (const toolbin::CatchableError& e) {
      // A handler's failure does not end the session: it is logged, and the waiter for this
      // message is still served. Only malformed RLP counts as a breach.
      SLOG_WARN("Error while handling RLPx message", ("err", errText(e)), ("msg", getMsgName(*peer, msgId)),
                ("peer", peer->remote));
    }
    if (step == LoopStep::Breach) {
      SLOG_DEBUG("RlpError, ending dispatchMessages loop", ("msg", getMsgName(*peer, msgId)), ("peer", peer->remote));
      Future<void> d = disconnect(peer, DisconnectionReason::BreachOfProtocol, true);
      co_await d;
      co_return;
    }

    // The size test also covers a handler that ended the session: disconnect empties
    // awaitedMessages, so the block is skipped.
    if (msgId >= 0 && msgId < static_cast<int64_t>(peer->awaitedMessages.size())) {
      FutureBase awaited = peer->awaitedMessages[static_cast<size_t>(msgId)];
      if (awaited) {
        // The slot is emptied before the resolver runs, so a wait registered from then on gets a
        // new future for the next message instead of this one.
        peer->awaitedMessages[static_cast<size_t>(msgId)] = FutureBase();
        const MessageInfo* info = peer->dispatcher->messages[static_cast<size_t>(msgId)];
        std::string err;
        try {
          if (info != nullptr && info->nextMsgResolver != nullptr) info->nextMsgResolver(msg.data, awaited);
        } catch (const toolbin::CatchableError& e) {
          err = errText(e);
          step = LoopStep::Breach;
        }
        if (step == LoopStep::Breach) {
          SLOG_DEBUG("nextMsg resolver failed, ending dispatchMessages loop", ("err", err), ("peer", peer->remote));
          Future<void> d = disconnect(peer, DisconnectionReason::BreachOfProtocol, true);
          co_await d;
          co_return;
        }
      }
    }
  }
}

namespace {

// The completion record: holds the peer and the loop's future until the
// callback has run (the loop's frame may be gone by then otherwise).
struct LoopEnd : horlo::RcObject {
  PeerRef peer;
  FutureBase loop;
};

// Runs when the loop's future finishes. A loop that returned normally has either disconnected
// already or left the session to others, so only an error is acted on here. If a disconnect is
// already under way, the one started below returns at once.
void dispatchLoopEnded(void* env, void*) {
  auto* rec = static_cast<LoopEnd*>(env);
  Peer& peer = *rec->peer;
  peer.dispatchLoopEnded = true;
  if (!rec->loop.failed()) return;
  std::string err;
  try {
    std::rethrow_exception(rec->loop.get()->error);
  } catch (const std::exception& e) {
    err = errText(e);
  } catch (...) {
  }
  SLOG_DEBUG("Ending dispatchMessages loop", ("err", err), ("peer", peer.remote));
  traceAsyncErrors(disconnect(rec->peer, DisconnectionReason::ClientQuitting, false));
}

}  // namespace

void startDispatchLoop(const PeerRef& peer) {
  Future<void> loop = dispatchMessages(peer);
  auto* rec = new LoopEnd();
  // The callback receives the record as a bare pointer, which owns nothing; this reference is
  // handed over with it to keep the record alive.
  Rc<horlo::RcObject> keep(rec);
  rec->peer = peer;
  rec->loop = loop;
  loop.setCallback(horlo::CallbackProc{&dispatchLoopEnded, rec}, loop.get(), keep);
}

// ---- sending and ending -----------------------------------------------------

namespace {
// What a frame waiting to be written holds besides its bytes: its send's
// coroutine, futures and queue entry, about a kilobyte. A peer that pings and
// never reads piles up tiny pongs, so each frame counts this much against
// settings.maxUnsentBytes as well (32 MiB of bare pongs held some 630 MB).
constexpr int64_t kPendingSendCost = 1024;
}  // namespace

// Encrypts, queues and awaits one frame, and ends the session when that fails. A frame of 64 bytes
// counts as 1088 against maxUnsentBytes until its write has finished.
Future<void> sendMsg(PeerRef peer, Bytes data) {
  std::exception_ptr failure;
  Future<int64_t> written;
  int64_t frameLen = 0;
  try {
    // Encrypting moves the session's cipher state on, so there must be no wait between this and
    // the write: frames have to leave in the order they were encrypted. It also means that a frame
    // refused by the limit below leaves a gap the remote could not decrypt past, so a refusal has
    // to end the session like a failed write.
    Bytes frame = encryptMsg(data, peer->secretsState);
    frameLen = static_cast<int64_t>(frame.size());
    const int64_t limit = peer->network ? peer->network->settings.maxUnsentBytes : INT64_MAX;
    if (peer->unsentBytes + frameLen + kPendingSendCost > limit)
      throw horlo::TransportLimitError("Peer does not read: unsent bytes above the limit");
    written = horlo::write(peer->transport, std::move(frame));
    peer->unsentBytes += frameLen + kPendingSendCost;
  } catch (const toolbin::CatchableError&) {
    failure = std::current_exception();
    frameLen = 0;
  }
  int64_t n = 0;
  if (!failure) {
    try {
      n = co_await written;
    } catch (const toolbin::CatchableError&) {
      failure = std::current_exception();
    }
    // Given back whether the write succeeded or failed. When the first block already failed,
    // nothing was added, and this line is not reached.
    peer->unsentBytes -= frameLen + kPendingSendCost;
  }
  if (failure) {
    // When the failed frame is itself a disconnect message, the state is already Disconnecting and
    // this call returns at once, so the two functions do not call each other endlessly. The sender
    // still gets the original error.
    Future<void> d = disconnect(peer, DisconnectionReason::TcpError, false);
    co_await d;
    std::rethrow_exception(failure);
  }
  if (n != frameLen) {
    Future<void> d = disconnect(peer, DisconnectionReason::TcpError, false);
    co_await d;
  }
}

// Writes id 1 and a list holding just the reason, the form readDisconnectReason expects. Reason 4
// becomes the bytes 0x01 0xC1 0x04.
Future<void> sendDisconnectMsg(PeerRef peer, DisconnectionReason reason) {
  rlp::RlpWriter w;
  w.appendInt(1);
  w.startList(1);
  w.appendInt(static_cast<uint8_t>(reason));
  return sendMsg(std::move(peer), w.takeOutput());
}

// Starts the handlers of the active protocols without waiting between them; the result finishes
// when they have. A session that ends before its dispatcher exists has no handlers to call.
Future<void> callDisconnectHandlers(PeerRef peer, DisconnectionReason reason) {
  std::vector<Future<void>> futs;
  futs.reserve(gProtocols().size());
  if (peer->dispatcher)
    for (ProtocolInfo p : peer->dispatcher->activeProtocols)
      if (p->disconnectHandler != nullptr) futs.push_back(p->disconnectHandler(peer, reason));
  return horlo::all(futs);
}

// The pause gives the remote time to read the disconnect message before the connection closes
// under it.
Future<void> waitAndClose(PeerRef peer, horlo::Duration time) {
  Future<void> s = horlo::sleepAsync(time);
  co_await s;
  Future<void> c = horlo::closeWait(peer->transport);
  co_await c;
}

// The state is tested and changed with no wait in between, so just one caller carries out the
// steps. A second caller returns at once, even while the first is still waiting for handlers, so
// its return does not mean that the session is fully ended.
Future<void> disconnect(PeerRef peer, DisconnectionReason reason, bool notifyOtherPeer) {
  if (ending(*peer)) co_return;
  peer->connectionState = ConnectionState::Disconnecting;
  if (peer->dispatcher) {
    Future<void> handlers = callDisconnectHandlers(peer, reason);
    // waitWithin reports only that the handlers finished and does not raise their error, so one
    // that fails cannot stop the remaining steps by throwing here; the failure is read from the
    // future afterwards.
    Future<bool> done = waitWithin(handlers, horlo::InfiniteDuration);
    co_await done;
    if (handlers.failed()) catchOrQuit(handlers.get()->error);
  }
  // Looked up only after the handlers have run, since the transport may have closed while they
  // were awaited.
  const bool open = peer->transport && !horlo::closed(peer->transport);
  if (notifyOtherPeer && open) {
    Future<void> sent = sendDisconnectMsg(peer, reason);
    Future<bool> done = waitWithin(sent, horlo::InfiniteDuration);
    co_await done;
    if (sent.failed()) SLOG_DEBUG("Failed to deliver disconnect message", ("peer", peer->remote));
    const horlo::Duration delay = peer->network ? peer->network->settings.closeDelay : horlo::seconds(2);
    // Not awaited: the session becomes Disconnected and leaves the pool right away, while its
    // transport stays open for closeDelay. Disconnected therefore does not imply a closed
    // transport.
    traceAsyncErrors(waitAndClose(peer, delay));
  } else if (open) {
    horlo::close(peer->transport);
  }
  peer->connectionState = ConnectionState::Disconnected;
  // What waits on this session refers back to it: release it.
  peer->awaitedMessages.clear();
  peer->outstandingRequests.clear();
  if (peer->network) removePeer(*peer->network, *peer);
}

// Never completes normally. If the session is already ending, disconnect does nothing, but the
// error is raised all the same, so callers may treat the co_await as an exit.
Future<void> disconnectAndRaise(PeerRef peer, DisconnectionReason reason, std::string msg) {
  Future<void> d = disconnect(peer, reason, false);
  co_await d;
  throw PeerDisconnected(std::move(msg), reason);
}

void removePeer(EthereumNode& network, Peer& peer) {
  PeerPool* pool = network.peerPool.get();
  if (pool == nullptr || !peer.remote) return;
  auto it = pool->connectedNodes.find(peer.remote);
  // Only this very session leaves: a duplicate refused at set-up shares the key.
  if (it == pool->connectedNodes.end() || it->second.get() != &peer) return;
  // The table's entry may be the last owner of the session, and the observers below still use it
  // after the erase.
  PeerRef keep = it->second;
  pool->connectedNodes.erase(it);
  metrics::decGauge(connectedPeers(), 1);
  if (!peer.dispatcher) return;
  // An observer without a protocol hears of each session that leaves; one with a protocol hears
  // only of sessions where that protocol was shared, that is, where its offset is not -1.
  for (const auto& [id, obs] : pool->observers) {
    if (obs.onPeerDisconnected == nullptr) continue;
    if (obs.protocol == nullptr ||
        peer.dispatcher->protocolOffsets[static_cast<size_t>(obs.protocol->index)] != -1)
      obs.onPeerDisconnected(obs.context, peer);
  }
}

// ---- awaited messages, requests, handshakes ---------------------------------

namespace {

// A race between a future and a timer. Whichever callback runs first withdraws the other and
// completes the result, so it is completed once.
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
    // Withdrawing the callback can release the reference that was registered with it, so this one
    // keeps the state alive until the result is completed.
    Rc<horlo::FutureStateBase> hold(st);
    st->fut.removeCallback(horlo::CallbackProc{&onFinished, st}, st->fut.get());
    Future<bool>(Rc<horlo::FutureStateT<bool>>(st)).complete(false);
  }
};

}  // namespace

// Completes with true once fut has finished, also when it failed, and with false when the time
// runs out. It neither raises the error of fut nor cancels it on time-out, so the caller must
// inspect fut itself. With an infinite timeout no timer is set.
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

// Watches a handshake's send so that its failure is logged even if nobody awaits it. The record
// holds the peer, the future and a copy of the topic, because the caller may be gone by the time
// the send ends.
void attachHandshakeSendDone(const Future<void>& sendFut, const PeerRef& peer, const scrivel::FileTopic& topic) {
  auto* rep = new SendReport();
  Rc<horlo::RcObject> keep(rep);
  rep->peer = peer;
  rep->sent = sendFut;
  rep->topic = topic;
  sendFut.addCallback(horlo::CallbackProc{&handshakeSendDone, rep}, sendFut.get(), keep);
}

// Waiters for the same id share one future until dispatchMessages empties the slot. The slot has
// no type of its own, so callers for an id must pass a make that fits its nextMsgResolver. An id
// outside the table gets a future that is kept in no slot.
FutureBase nextMsgSlot(Peer& peer, int64_t perPeerId, FutureBase (*make)()) {
  if (perPeerId >= 0 && perPeerId < static_cast<int64_t>(peer.awaitedMessages.size())) {
    FutureBase& slot = peer.awaitedMessages[static_cast<size_t>(perPeerId)];
    if (!slot) slot = make();
    return slot;
  }
  return make();
}

// Creates the queues for the whole id table on first use, so a session without requests pays
// nothing. The reference must not be kept across a wait: disconnect clears the outer vector.
std::vector<OutstandingRequest>& requestQueue(Peer& peer, int64_t msgId) {
  TB_ASSERT(peer.dispatcher && msgId >= 0 && msgId < static_cast<int64_t>(peer.dispatcher->messages.size()),
            "a request queue for a message id of this connection");
  if (peer.outstandingRequests.empty()) peer.outstandingRequests.resize(peer.dispatcher->messages.size());
  return peer.outstandingRequests[static_cast<size_t>(msgId)];
}

// Matches a reply to its request in one of two ways. With reqId -1 the protocol carries no request
// ids, and replies answer requests in the order they were queued; otherwise the id decides and the
// order is irrelevant.
void resolveResponseFuture(Peer& peer, int64_t msgId, const void* msg, int64_t reqId) {
  if (!peer.dispatcher || msgId < 0 || msgId >= static_cast<int64_t>(peer.dispatcher->messages.size())) return;
  const MessageInfo* info = peer.dispatcher->messages[static_cast<size_t>(msgId)];
  const std::string msgName = info ? info->name : getMsgName(peer, msgId);
  const std::string contents = info && info->printer ? info->printer(msg) : std::string();
  // Stands in for the queue while this session has not made any request, so the code below needs
  // no separate case.
  std::vector<OutstandingRequest> none;
  auto& q = static_cast<size_t>(msgId) < peer.outstandingRequests.size()
                ? peer.outstandingRequests[static_cast<size_t>(msgId)]
                : none;
  if (reqId == -1) {
    // Requests at the front that are already finished, for example by a time-out, no longer wait
    // for a reply and are dropped first.
    size_t done = 0;
    while (done < q.size() && q[done].future.finished()) ++done;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(done));
    if (!q.empty()) {
      // A copy, so the future stays alive if the queue changes while the resolver runs. The entry
      // itself stays at the front and is dropped as finished when the next reply arrives.
      OutstandingRequest first = q.front();
      if (info && info->requestResolver) info->requestResolver(msg, first.future);
    } else {
      SLOG_TRACE("late or duplicate reply for a RLPx request", ("msg", msgName), ("msgContents", contents),
                 ("receivedReqId", reqId), ("remotePeer", peer.remote));
    }
    return;
  }
  // An id above the last one given out was never asked for, which is worth a warning; a lower one
  // without an entry is merely late or repeated.
  if (reqId > peer.lastReqId) {
    SLOG_WARN("RLPx response without a matching request", ("msg", msgName), ("msgContents", contents),
              ("receivedReqId", reqId), ("remotePeer", peer.remote));
    return;
  }
  // Order does not matter here, so an entry is removed by moving the last one into its place, and
  // i stays put to test the one moved in. Finished entries are cleared on the way. With ids 1
  // (finished), 2 and 3 and a reply to 3, the queue becomes 3, 2 and then just 2.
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
      // Taken out before the entry is removed, so the resolver runs against a queue that no longer
      // holds this request.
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

// ---- session set-up ---------------------------------------------------------

void check(AuthStatus status) {
  if (status != AuthStatus::Success) throw toolbin::CatchableError(std::string("Error: ") + name(status));
}

namespace {

const char* const kTimeoutText = "Protocol handshake was not received in time.";

void setNoDelay(const Rc<horlo::StreamTransport>& t) {
  // Small frames in a row (pong then ping, hello then status) must not wait
  // for the peer's delayed ACK.
  int one = 1;
  if (t && t->fd >= 0) ::setsockopt(t->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

horlo::Duration remaining(horlo::Moment deadline) {
  // A deadline that has passed, or is about to, still yields one millisecond, so the caller never
  // passes on a zero or negative time.
  const horlo::Duration left = deadline - horlo::now();
  return left < horlo::milliseconds(1) ? horlo::milliseconds(1) : left;
}

// Exactly n bytes into buf before the set-up's deadline; the outcome is
// raised as the error the set-up's failure table classifies.
Future<void> readBefore(Rc<horlo::StreamTransport> t, uint8_t* buf, int64_t n, horlo::Moment deadline) {
  Future<horlo::ReadResult> r = horlo::timedReadExactly(t, buf, n, deadline);
  horlo::ReadResult res = co_await r;
  switch (res.outcome) {
    case horlo::ReadOutcome::Done: co_return;
    case horlo::ReadOutcome::Timeout: throw PeerDisconnected(kTimeoutText, DisconnectionReason::MessageTimeout);
    case horlo::ReadOutcome::Eof: throw horlo::TransportIncompleteError("Data incomplete!");
    case horlo::ReadOutcome::OsError: throw horlo::TransportOsError(res.message, res.code);
    default: throw horlo::TransportError(res.message);
  }
}

// Reads the auth or ack: the legacy length first, then the rest of a
// size-prefixed message; decodes it with `decode`.
Future<Bytes> readHandshakeMsg(Rc<horlo::StreamTransport> t, Handshake* h,
                               AuthStatus (*decode)(Handshake&, toolbin::ByteView), horlo::Moment deadline) {
  // The first decode tells whether more is needed: if expectedLength starts at 307 and decoding
  // raises it to 400, the second read takes the remaining 93 bytes and the whole message is
  // decoded again. The bytes are returned exactly as received, because the session keys depend on
  // them.
  Bytes buf;
  buf.reserve(1024);
  const int64_t initialSize = h->expectedLength;
  buf.resize(static_cast<size_t>(initialSize));
  Future<void> r1 = readBefore(t, buf.data(), initialSize, deadline);
  co_await r1;
  AuthStatus st = decode(*h, buf);
  if (st == AuthStatus::IncompleteError && h->expectedLength > initialSize) {
    const int64_t full = h->expectedLength;
    buf.resize(static_cast<size_t>(full));
    Future<void> r2 = readBefore(t, buf.data() + initialSize, full - initialSize, deadline);
    co_await r2;
    st = decode(*h, buf);
  }
  check(st);
  co_return buf;
}

// Both ends derive the keys from the same two messages, so each must be passed exactly as it went
// over the wire, with auth before ack whichever side this node is on. The secret is wiped once the
// cipher state has been built from it.
void initSessionSecrets(const Handshake& h, const Bytes& authMsg, const Bytes& ackMsg, Peer& peer) {
  ConnectionSecret secret;
  check(getSecrets(h, authMsg, ackMsg, secret));
  initSecretState(secret, peer.secretsState);
  burnMem(secret);
}

Future<void> writeAuthMsg(Rc<horlo::StreamTransport> t, Bytes msg) {
  // Taken before the buffer is moved into the write, as its size can no longer be relied on
  // afterwards.
  const auto len = static_cast<int64_t>(msg.size());
  Future<int64_t> w = horlo::write(t, std::move(msg));
  const int64_t n = co_await w;
  if (n != len) throw PeerDisconnected("Unexpected disconnect while authenticating", DisconnectionReason::TcpError);
}

// Ends a set-up that would take the node past its live-session cap, the way
// other nodes answer: a disconnect message right after the handshake.
Future<void> refuseBeyondCap(PeerRef peer) {
  const EthereumNode& node = *peer->network;
  if (!node.peerPool) co_return;
  if (static_cast<int64_t>(node.peerPool->connectedNodes.size()) < maxLiveSessions(node)) co_return;
  Future<void> d = disconnect(peer, DisconnectionReason::TooManyPeers, true);
  co_await d;
  throw PeerDisconnected("Too many peers", DisconnectionReason::TooManyPeers);
}

// The hello exchange within what is left of the set-up's time.
Future<helloObj> exchangeHello(PeerRef peer, uint64_t listenPort, horlo::Moment deadline) {
  const EthereumNode& node = *peer->network;
  // The hello is on its way before the remote's is awaited, so two nodes that greet each other at
  // the same moment do not block one another.
  Future<void> sent = hello(peer, 4, node.clientId, node.capabilities, listenPort, keys::getRaw(node.keys.pubkey));
  Future<helloObj> theirs = waitSingleMsg(peer);
  Future<helloObj> h = handshakeImpl(peer, sent, theirs, remaining(deadline), rlpxTopic());
  helloObj result = co_await h;
  co_return result;
}

// Reasons that are ordinary while peers are sought: a full remote, a duplicate or a slow one. They
// are logged at TRACE, others at DEBUG.
bool isTimeoutLike(DisconnectionReason r) {
  return r == DisconnectionReason::TooManyPeers || r == DisconnectionReason::AlreadyConnected ||
         r == DisconnectionReason::MessageTimeout;
}

// Sorts a failure by its type to choose level and text; what no earlier case claims ends up at
// ERROR. For an accept that failed before its hello exchange was over, who is still null.
void logSetupFailure(bool dialling, const std::exception_ptr& e, const Node& who) {
  try {
    std::rethrow_exception(e);
  } catch (const PeerDisconnected& err) {
    if (isTimeoutLike(err.reason)) {
      SLOG_TRACE(dialling ? "Disconnect during rlpxConnect" : "Disconnect during rlpxAccept", ("peer", who),
                 ("reason", err.reason));
    } else {
      SLOG_DEBUG(dialling ? "Unexpected disconnect during rlpxConnect" : "Unexpected disconnect during rlpxAccept",
                 ("msg", errText(err)), ("peer", who), ("reason", err.reason));
    }
  } catch (const horlo::TransportIncompleteError&) {
    SLOG_TRACE(dialling ? "Connection dropped in rlpxConnect" : "Connection dropped in rlpxAccept", ("remote", who));
  } catch (const UselessPeerError&) {
    SLOG_TRACE("Disconnecting useless peer", ("peer", who));
  } catch (const rlp::RlpTypeMismatch&) {
    SLOG_DEBUG(dialling ? "Rlp error in rlpxConnect" : "Rlp error in rlpxAccept");
  } catch (const horlo::TransportOsError& err) {
    SLOG_TRACE("TransportOsError", ("err", errText(err)));
  } catch (const toolbin::CatchableError& err) {
    if (dialling) {
      SLOG_ERROR("Unexpected exception in rlpxConnect", ("err", errText(err)), ("exc", err.typeName()),
                 ("remote", who));
    } else {
      SLOG_ERROR("Unexpected exception in rlpxAccept", ("err", errText(err)), ("exc", err.typeName()));
    }
  }
}

// A failed set-up closes its transport, unless a disconnect already closed
// it or scheduled its close.
void closeFailedSetup(Peer& peer) {
  // In a set-up only disconnect or its success moves the state away from None, so None means that
  // nobody else has dealt with the transport.
  if (peer.connectionState == ConnectionState::None && peer.transport && !horlo::closed(peer.transport))
    horlo::close(peer.transport);
}

Future<void> connectSteps(PeerRef peer, horlo::Moment deadline) {
  EthereumNode& node = *peer->network;
  const Address& a = peer->remote->node.address;
  Future<Rc<horlo::StreamTransport>> c =
      horlo::connect(horlo::initTAddress(a.ip, a.tcpPort), node.settings.streamBufferSize);
  // Cancelling the dial on time-out closes its socket.
  Future<bool> within = horlo::withTimeout(c, deadline - horlo::now());
  const bool inTime = co_await within;
  if (!inTime) throw PeerDisconnected(kTimeoutText, DisconnectionReason::MessageTimeout);
  // The dial has finished by now, so this does not wait: it yields the transport or raises the
  // error of the dial.
  peer->transport = co_await c;
  setNoDelay(peer->transport);

  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8}, HandshakeVersion);
  h.host = node.keys;
  Bytes authMsg(MaxAuthMessageLength);
  std::size_t authLen = 0;
  check(authMessageEIP8(h, peer->remote->node.pubkey, authMsg, authLen));
  // Cut to the length actually written, since these exact bytes are sent and also go into the key
  // derivation.
  authMsg.resize(authLen);
  Future<void> w = writeAuthMsg(peer->transport, authMsg);
  co_await w;
  Future<Bytes> ack = readHandshakeMsg(peer->transport, &h, &decodeAckMessage, deadline);
  Bytes ackMsg = co_await ack;
  initSessionSecrets(h, authMsg, ackMsg, *peer);
  // The handshake holds a copy of the node's own key pair, so it is wiped as soon as the session
  // keys exist.
  burnMem(h);

  // Placed after the secrets on purpose: the refusal is an encrypted frame and could not be sent
  // any earlier.
  Future<void> cap = refuseBeyondCap(peer);
  co_await cap;
  Future<helloObj> hf = exchangeHello(peer, node.address.tcpPort, deadline);
  helloObj theirs = co_await hf;
  // A mismatch is only logged. The session stays bound to the key used in the handshake, not to
  // the id the hello claims.
  if (!validatePubKeyInHello(theirs, peer->remote->node.pubkey)) SLOG_WARN("Remote nodeId is not its public key");
  SLOG_TRACE("DevP2P handshake completed", ("clientId", theirs.clientId), ("peer", peer->remote));
  Future<void> post = postHelloSteps(peer, theirs);
  co_await post;
  SLOG_TRACE("Peer fully connected", ("clientId", theirs.clientId), ("peer", peer->remote));
}

// The remote is unknown at first: its key comes from the auth message, and peer->remote is set
// only after the hello. enteredConnecting tells rlpxAccept whether this set-up put the node into
// connectingNodes and so has to take it out again.
Future<void> acceptSteps(PeerRef peer, horlo::Moment deadline, bool* enteredConnecting) {
  EthereumNode& node = *peer->network;
  Handshake h = newHandshake({HandshakeFlag::Responder}, HandshakeVersion);
  h.host = node.keys;
  Future<Bytes> auth = readHandshakeMsg(peer->transport, &h, &decodeAuthMessage, deadline);
  Bytes authMsg = co_await auth;
  h.version = HandshakeVersion;
  Bytes ackMsg(MaxAckMessageLength);
  std::size_t ackLen = 0;
  check(ackMessage(h, ackMsg, ackLen));
  ackMsg.resize(ackLen);
  Future<void> w = writeAuthMsg(peer->transport, ackMsg);
  co_await w;
  initSessionSecrets(h, authMsg, ackMsg, *peer);
  // Copied now because the next line wipes the handshake.
  const keys::PublicKey remoteKey = h.remoteHPubkey;
  burnMem(h);

  Future<void> cap = refuseBeyondCap(peer);
  co_await cap;
  const uint16_t listenPort = horlo::localAddress(peer->transport).port;
  Future<helloObj> hf = exchangeHello(peer, listenPort, deadline);
  helloObj theirs = co_await hf;
  SLOG_TRACE("Received Hello", ("id", theirs.clientId), ("version", theirs.version));
  if (!validatePubKeyInHello(theirs, remoteKey)) SLOG_WARN("A Remote nodeId is not its public key");
  const horlo::TransportAddress ra = horlo::remoteAddress(peer->transport);
  Address addr;
  addr.ip = horlo::address(ra);
  addr.tcpPort = ra.port;
  addr.udpPort = ra.port;
  peer->remote = newNode(remoteKey, addr);
  SLOG_TRACE("devp2p handshake completed", ("clientId", theirs.clientId), ("peer", peer->remote));
  PeerPool* pool = node.peerPool.get();
  if (pool != nullptr) {
    // Test and insert happen with no wait between them, so two set-ups of the same node cannot
    // both get past. On a duplicate enteredConnecting is still false, and the entry that belongs
    // to the other set-up stays.
    if (pool->connectedNodes.count(peer->remote) != 0 || pool->connectingNodes.count(peer->remote) != 0) {
      SLOG_TRACE("Duplicate connection in rlpxAccept");
      throw PeerDisconnected("Peer already connecting or connected", DisconnectionReason::AlreadyConnected);
    }
    pool->connectingNodes.insert(peer->remote);
    *enteredConnecting = true;
  }
  Future<void> post = postHelloSteps(peer, theirs);
  co_await post;
  SLOG_TRACE("Peer fully connected", ("clientId", theirs.clientId), ("peer", peer->remote));
}

}  // namespace

Future<void> hello(PeerRef peer, uint64_t version, std::string clientId, std::vector<Capability> capabilities,
                   uint64_t listenPort, toolbin::ByteArray<64> nodeId) {
  helloObj h;
  h.version = version;
  h.clientId = std::move(clientId);
  h.capabilities = std::move(capabilities);
  h.listenPort = listenPort;
  h.nodeId = nodeId;
  rlp::RlpWriter w;
  w.appendInt(0);
  rlp::appendMessage(w, h);
  return sendMsg(std::move(peer), w.takeOutput());
}

// Reads frames directly, as there is no dispatcher before the hello. It returns on a hello, raises
// on a disconnect and drops other messages with a warning; the time limit has to come from the
// caller.
Future<helloObj> waitSingleMsg(PeerRef peer) {
  for (;;) {
    Future<ReceivedMsg> r = recvMsg(peer);
    ReceivedMsg msg = co_await r;
    if (msg.id == 0) {
      helloObj h;
      bool bad = false;
      try {
        rlp::Rlp data = msg.data;
        h = rlp::readMessage<helloObj>(data);
      } catch (const rlp::RlpError& e) {
        logFailedRead(rlpxTopic(), rlp::typeText<helloObj>(), e, *peer);
        bad = true;
      }
      if (bad) {
        Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Invalid RLPx message body");
        co_await d;
      }
      co_return h;
    }
    if (msg.id == 1) {
      const DisconnectionReason reason = readDisconnectReason(msg.data);
      Future<void> d = disconnect(peer, reason, false);
      co_await d;
      SLOG_TRACE("disconnect message received in waitSingleMsg", ("peer", peer->remote), ("reason", reason));
      throw PeerDisconnected("Unexpected disconnect", reason);
    }
    SLOG_WARN("Dropped RLPX message", ("msg", getMsgName(*peer, msg.id)));
  }
}

// Expects the list written by sendDisconnectMsg. The value is read wider than a byte so that 0x104
// is refused instead of being cut down to 4.
DisconnectionReason readDisconnectReason(const rlp::Rlp& data) {
  if (!data.isList()) throw rlp::RlpTypeMismatch("List expected, but the source RLP is not a list.");
  const uint32_t value = data.listElem(0).toInt<uint32_t>();
  // Reasons are one byte on the wire; a wider value is no reason at all.
  if (value > 0xFF) throw rlp::RlpTypeMismatch("Disconnect reason out of range");
  return static_cast<DisconnectionReason>(value);
}

// Also false when the id in the hello is not a valid public key at all.
bool validatePubKeyInHello(const helloObj& msg, const keys::PublicKey& pubKey) {
  keys::PublicKey pk;
  if (keys::recoverPublicKey(msg.nodeId, pk) != keys::EthKeysStatus::Success) return false;
  return pk.data == pubKey.data;
}

// Turns a greeted peer into a Connected one. The handshakes are started before the loop, so that a
// wait they register at their start is in place when the first frame is read.
Future<void> postHelloSteps(PeerRef peer, helloObj h) {
  initPeerState(*peer, h.capabilities);
  std::vector<Future<void>> handshakes;
  for (ProtocolInfo p : peer->dispatcher->activeProtocols)
    if (p->handshake != nullptr) handshakes.push_back(p->handshake(peer));
  startDispatchLoop(peer);
  Future<void> all = horlo::all(handshakes);
  co_await all;
  // The remote may have gone while the handshakes ran, and the loop then leaves the session for
  // this check to end. There is no wait between it and the change to Connected, so a loop that has
  // ended cannot slip through.
  if (peer->dispatchLoopEnded) {
    Future<void> d =
        disconnectAndRaise(peer, DisconnectionReason::ClientQuitting, "messageProcessingLoop ended while connecting");
    co_await d;
  }
  peer->connectionState = ConnectionState::Connected;
}

// Reports a failed dial as a null peer after logging it, not as an error. The single deadline
// covers dialling, auth, ack and hello together. On success the session is not entered into the
// pool here; that is left to the caller.
Future<PeerRef> rlpxConnect(EthereumNodeRef node, Node remote) {
  PeerRef peer = horlo::makeRc<Peer>();
  peer->remote = remote;
  peer->network = node;
  const horlo::Moment deadline = horlo::fromNow(node->settings.helloTimeout);
  bool ok = false;
  std::exception_ptr failure;
  try {
    Future<void> steps = connectSteps(peer, deadline);
    co_await steps;
    ok = true;
  } catch (const toolbin::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) logSetupFailure(true, failure, remote);
  if (!ok) {
    closeFailedSetup(*peer);
    co_return PeerRef();
  }
  co_return peer;
}

// Like rlpxConnect for a connection the listener took, with a null peer on failure. On success the
// node is still in connectingNodes, and the caller has to end that entry.
Future<PeerRef> rlpxAccept(EthereumNodeRef node, Rc<horlo::StreamTransport> transport) {
  PeerRef peer = horlo::makeRc<Peer>();
  peer->transport = transport;
  peer->network = node;
  setNoDelay(transport);
  const horlo::Moment deadline = horlo::fromNow(node->settings.helloTimeout);
  bool ok = false;
  bool enteredConnecting = false;
  std::exception_ptr failure;
  try {
    Future<void> steps = acceptSteps(peer, deadline, &enteredConnecting);
    co_await steps;
    ok = true;
  } catch (const toolbin::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) logSetupFailure(false, failure, peer->remote);
  if (!ok) {
    closeFailedSetup(*peer);
    // Only an entry made by this set-up is removed. After a duplicate was refused, the entry
    // belongs to the other set-up, which still needs it.
    if (enteredConnecting && node->peerPool) node->peerPool->connectingNodes.erase(peer->remote);
    co_return PeerRef();
  }
  co_return peer;
}

}  // namespace eth::p2p
