// Session set-up: dialling, accepting, the handshake and the hello exchange.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <optional>

#include "eth/p2p/peer_pool.hpp"
#include "eth/p2p/private/rlpx_session.hpp"
#include "eth/p2p/rlpx.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using detail::errText;
using horlo::Future;
using horlo::Rc;
using toolbin::Bytes;

namespace {

std::string statusText(AuthStatus status) { return std::string("Error: ") + name(status); }

}  // namespace

void check(AuthStatus status) {
  if (status != AuthStatus::Success) throw toolbin::CatchableError(statusText(status));
}

namespace {

const scrivel::FileTopic& rlpxTopic() { return scrivelFileTopic(scrivel::detail::FileTag{}); }

const char* const kTimeoutText = "Protocol handshake was not received in time.";

void setNoDelay(const Rc<horlo::StreamTransport>& t) {
  // Small frames in a row (pong then ping, hello then status) must not wait
  // for the peer's delayed ACK.
  int one = 1;
  if (t && t->fd >= 0) ::setsockopt(t->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

horlo::Duration remaining(horlo::Moment deadline) {
  const horlo::Duration left = deadline - horlo::now();
  return left < horlo::milliseconds(1) ? horlo::milliseconds(1) : left;
}

// ---- how a set-up ends --------------------------------------------------------
//
// A set-up ends in one of these, whether its own step saw the failure (a
// timed read's outcome, a handshake status, a short write) or a step it
// awaits raised it (the hello exchange, the sub-protocol handshakes); the
// log line then comes from one table.

enum class SetupEnd : uint8_t {
  Connected = 0,
  Disconnect = 1,            // PeerDisconnected: TooManyPeers, AlreadyConnected or MessageTimeout
  UnexpectedDisconnect = 2,  // PeerDisconnected: any other reason
  Dropped = 3,               // the stream ended during a read
  Useless = 4,               // UselessPeerError
  RlpMismatch = 5,           // RlpTypeMismatch
  OsError = 6,               // TransportOsError (a refused dial, a failed receive)
  Unexpected = 7,            // any other recoverable error (a failed status check included)
};

struct SetupResult {
  SetupEnd end = SetupEnd::Connected;
  DisconnectionReason reason = DisconnectionReason::DisconnectRequested;  // for the disconnects
  std::string err;       // the error's message
  const char* exc = "";  // Unexpected: the error's type name
  bool failed() const { return end != SetupEnd::Connected; }
};

bool isTimeoutLike(DisconnectionReason r) {
  return r == DisconnectionReason::TooManyPeers || r == DisconnectionReason::AlreadyConnected ||
         r == DisconnectionReason::MessageTimeout;
}

SetupResult disconnected(DisconnectionReason reason, std::string msg) {
  return {isTimeoutLike(reason) ? SetupEnd::Disconnect : SetupEnd::UnexpectedDisconnect, reason, std::move(msg)};
}

SetupResult unexpected(std::string err, const char* exc) {
  return {SetupEnd::Unexpected, DisconnectionReason::DisconnectRequested, std::move(err), exc};
}

// A failed handshake status, reported as check() would raise it.
SetupResult statusFailure(AuthStatus status) { return unexpected(statusText(status), "CatchableError"); }

// A timed read that did not bring its bytes.
SetupResult readFailure(const horlo::ReadResult& r) {
  switch (r.outcome) {
    case horlo::ReadOutcome::Done: return {};
    case horlo::ReadOutcome::Timeout: return disconnected(DisconnectionReason::MessageTimeout, kTimeoutText);
    case horlo::ReadOutcome::Eof: return {SetupEnd::Dropped, DisconnectionReason::DisconnectRequested, "Data incomplete!"};
    case horlo::ReadOutcome::OsError: return {SetupEnd::OsError, DisconnectionReason::DisconnectRequested, r.message};
    case horlo::ReadOutcome::Limit:
    case horlo::ReadOutcome::Error: break;
  }
  return unexpected(r.message, "TransportError");
}

// How the set-up's steps ended: their own result, or what they raised,
// sorted here once (the first matching kind applies). A cancellation is a
// recoverable error like any other; non-recoverable errors pass on.
SetupResult setupResult(horlo::Outcome<SetupResult>& steps) {
  switch (steps.kind()) {
    case horlo::OutcomeKind::Ok: return steps.value();
    case horlo::OutcomeKind::Cancelled:
    case horlo::OutcomeKind::Error: break;
    case horlo::OutcomeKind::Defect: steps.rethrow();
  }
  constexpr auto none = DisconnectionReason::DisconnectRequested;
  const std::string err = errText(*steps.exception());
  if (const auto* e = steps.as<PeerDisconnected>()) return disconnected(e->reason, err);
  if (steps.as<horlo::TransportIncompleteError>() != nullptr) return {SetupEnd::Dropped, none, err};
  if (steps.as<UselessPeerError>() != nullptr) return {SetupEnd::Useless, none, err};
  if (steps.as<rlp::RlpTypeMismatch>() != nullptr) return {SetupEnd::RlpMismatch, none, err};
  if (steps.as<horlo::TransportOsError>() != nullptr) return {SetupEnd::OsError, none, err};
  return unexpected(err, steps.typeName());
}

// The auth or ack as read, or why it could not be.
struct HandshakeMsg {
  SetupResult failure;
  Bytes bytes;
};

// Reads the auth or ack: the legacy length first, then the rest of a
// size-prefixed message; decodes it with `decode`.
Future<HandshakeMsg> readHandshakeMsg(Rc<horlo::StreamTransport> t, Handshake* h,
                                      AuthStatus (*decode)(Handshake&, toolbin::ByteView), horlo::Moment deadline) {
  HandshakeMsg msg;
  Bytes& buf = msg.bytes;
  buf.reserve(1024);
  const int64_t initialSize = h->expectedLength;
  buf.resize(static_cast<size_t>(initialSize));
  Future<horlo::ReadResult> r1 = horlo::timedReadExactly(t, buf.data(), initialSize, deadline);
  const horlo::ReadResult first = co_await r1;
  if (!first.done()) {
    msg.failure = readFailure(first);
    co_return msg;
  }
  AuthStatus st = decode(*h, buf);
  if (st == AuthStatus::IncompleteError && h->expectedLength > initialSize) {
    const int64_t full = h->expectedLength;
    buf.resize(static_cast<size_t>(full));
    Future<horlo::ReadResult> r2 = horlo::timedReadExactly(t, buf.data() + initialSize, full - initialSize, deadline);
    const horlo::ReadResult rest = co_await r2;
    if (!rest.done()) {
      msg.failure = readFailure(rest);
      co_return msg;
    }
    st = decode(*h, buf);
  }
  if (st != AuthStatus::Success) msg.failure = statusFailure(st);
  co_return msg;
}

SetupResult initSessionSecrets(const Handshake& h, const Bytes& authMsg, const Bytes& ackMsg, Peer& peer) {
  ConnectionSecret secret;
  const AuthStatus st = getSecrets(h, authMsg, ackMsg, secret);
  if (st != AuthStatus::Success) return statusFailure(st);
  initSecretState(secret, peer.secretsState);
  burnMem(secret);
  return {};
}

Future<SetupResult> writeAuthMsg(Rc<horlo::StreamTransport> t, Bytes msg) {
  const auto len = static_cast<int64_t>(msg.size());
  Future<int64_t> w = horlo::write(t, std::move(msg));
  const int64_t n = co_await w;
  if (n != len) co_return disconnected(DisconnectionReason::TcpError, "Unexpected disconnect while authenticating");
  co_return SetupResult{};
}

// Ends a set-up that the pool would refuse for the cap or the incoming
// share, the way other nodes answer: a disconnect message right after the
// handshake. A duplicate is settled once the hello has named the remote.
Future<void> refuseBeyondCap(PeerRef peer, Node remote, SessionSide side) {
  const PeerPool* pool = peer->network->peerPool.get();
  if (pool == nullptr) co_return;
  const bool reserved = side == SessionSide::Ours;
  switch (admissionRefusal(*pool, remote, sessionOrigin(*pool, remote, side), reserved)) {
    case Refusal::None:
    case Refusal::AlreadyConnected: co_return;
    case Refusal::TooManyPeers: break;
  }
  Future<void> d = disconnect(peer, DisconnectionReason::TooManyPeers, true);
  co_await d;
  throw PeerDisconnected("Too many peers", DisconnectionReason::TooManyPeers);
}

// The hello exchange within what is left of the set-up's time.
Future<helloObj> exchangeHello(PeerRef peer, uint64_t listenPort, horlo::Moment deadline) {
  const EthereumNode& node = *peer->network;
  Future<void> sent = hello(peer, 4, node.clientId, node.capabilities, listenPort, keys::getRaw(node.keys.pubkey));
  Future<helloObj> theirs = waitSingleMsg(peer);
  Future<helloObj> h = handshakeImpl(peer, sent, theirs, remaining(deadline), rlpxTopic());
  helloObj result = co_await h;
  co_return result;
}

RepeatedLineLimiter& setupLog(EthereumNode& node) {
  if (!node.setupLog)
    node.setupLog =
        std::make_unique<RepeatedLineLimiter>(node.settings.setupLogLinesPerWindow, node.settings.setupLogWindow,
                                              SLOG_FILE_TOPIC());
  return *node.setupLog;
}

struct SetupLine {
  scrivel::LogLevel level = scrivel::LogLevel::NONE;
  const char* dialling = "";
  const char* accepting = "";
};

// By SetupEnd; Connected has no line.
constexpr std::array<SetupLine, 8> kSetupLines = {{
    {},
    {scrivel::LogLevel::TRACE, "Disconnect during rlpxConnect", "Disconnect during rlpxAccept"},
    {scrivel::LogLevel::DEBUG, "Unexpected disconnect during rlpxConnect", "Unexpected disconnect during rlpxAccept"},
    {scrivel::LogLevel::TRACE, "Connection dropped in rlpxConnect", "Connection dropped in rlpxAccept"},
    {scrivel::LogLevel::TRACE, "Disconnecting useless peer", "Disconnecting useless peer"},
    {scrivel::LogLevel::DEBUG, "Rlp error in rlpxConnect", "Rlp error in rlpxAccept"},
    {scrivel::LogLevel::TRACE, "TransportOsError", "TransportOsError"},
    {scrivel::LogLevel::ERROR, "Unexpected exception in rlpxConnect", "Unexpected exception in rlpxAccept"},
}};

// One line per failed set-up, held back while its text repeats too often:
// peers cause these failures at will.
void logSetupFailure(EthereumNode& node, bool dialling, const SetupResult& r, const Node& who) {
  if (!r.failed()) return;
  const SetupLine& line = kSetupLines[static_cast<size_t>(r.end)];
  const char* text = dialling ? line.dialling : line.accepting;
  if (!setupLog(node).pass(line.level, text)) return;
  switch (r.end) {
    case SetupEnd::Connected: break;
    case SetupEnd::Disconnect: SLOG(line.level, text, ("peer", who), ("reason", r.reason)); break;
    case SetupEnd::UnexpectedDisconnect:
      SLOG(line.level, text, ("msg", r.err), ("peer", who), ("reason", r.reason));
      break;
    case SetupEnd::Dropped: SLOG(line.level, text, ("remote", who)); break;
    case SetupEnd::Useless: SLOG(line.level, text, ("peer", who)); break;
    case SetupEnd::RlpMismatch: SLOG(line.level, text); break;
    case SetupEnd::OsError: SLOG(line.level, text, ("err", r.err)); break;
    case SetupEnd::Unexpected:
      if (dialling) {
        SLOG(line.level, text, ("err", r.err), ("exc", r.exc), ("remote", who));
      } else {
        SLOG(line.level, text, ("err", r.err), ("exc", r.exc));
      }
      break;
  }
}

// The text a static node's dial failure is reported with.
std::string failureText(const SetupResult& r) {
  switch (r.end) {
    case SetupEnd::Disconnect:
    case SetupEnd::UnexpectedDisconnect: return r.err + " (" + toString(r.reason) + ")";
    default: return r.err;
  }
}

// A failed set-up closes its transport, unless a disconnect already closed
// it or scheduled its close.
void closeFailedSetup(Peer& peer) {
  if (peer.connectionState == ConnectionState::None && peer.transport && !horlo::closed(peer.transport))
    horlo::close(peer.transport);
}

Future<SetupResult> connectSteps(PeerRef peer, horlo::Moment deadline) {
  EthereumNode& node = *peer->network;
  const Address& a = peer->remote->node.address;
  Future<Rc<horlo::StreamTransport>> c =
      horlo::connect(horlo::initTAddress(a.ip, a.tcpPort), node.settings.streamBufferSize);
  // Cancelling the dial on time-out closes its socket.
  Future<bool> within = horlo::withTimeout(c, deadline - horlo::now());
  const bool inTime = co_await within;
  if (!inTime) co_return disconnected(DisconnectionReason::MessageTimeout, kTimeoutText);
  peer->transport = co_await c;
  setNoDelay(peer->transport);

  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8}, HandshakeVersion);
  h.host = node.keys;
  Bytes authMsg(MaxAuthMessageLength);
  std::size_t authLen = 0;
  const AuthStatus built = authMessageEIP8(h, peer->remote->node.pubkey, authMsg, authLen);
  if (built != AuthStatus::Success) co_return statusFailure(built);
  authMsg.resize(authLen);
  Future<SetupResult> w = writeAuthMsg(peer->transport, authMsg);
  SetupResult written = co_await w;
  if (written.failed()) co_return written;
  Future<HandshakeMsg> ack = readHandshakeMsg(peer->transport, &h, &decodeAckMessage, deadline);
  HandshakeMsg ackMsg = co_await ack;
  if (ackMsg.failure.failed()) co_return ackMsg.failure;
  SetupResult secrets = initSessionSecrets(h, authMsg, ackMsg.bytes, *peer);
  if (secrets.failed()) co_return secrets;
  burnMem(h);

  Future<void> cap = refuseBeyondCap(peer, peer->remote, SessionSide::Ours);
  co_await cap;
  Future<helloObj> hf = exchangeHello(peer, node.address.tcpPort, deadline);
  helloObj theirs = co_await hf;
  if (!validatePubKeyInHello(theirs, peer->remote->node.pubkey)) SLOG_WARN("Remote nodeId is not its public key");
  SLOG_TRACE("DevP2P handshake completed", ("clientId", theirs.clientId), ("peer", peer->remote));
  Future<void> post = postHelloSteps(peer, theirs);
  co_await post;
  SLOG_TRACE("Peer fully connected", ("clientId", theirs.clientId), ("peer", peer->remote));
  co_return SetupResult{};
}

Future<SetupResult> acceptSteps(PeerRef peer, horlo::Moment deadline, bool* enteredConnecting) {
  EthereumNode& node = *peer->network;
  Handshake h = newHandshake({HandshakeFlag::Responder}, HandshakeVersion);
  h.host = node.keys;
  Future<HandshakeMsg> auth = readHandshakeMsg(peer->transport, &h, &decodeAuthMessage, deadline);
  HandshakeMsg authMsg = co_await auth;
  if (authMsg.failure.failed()) co_return authMsg.failure;
  h.version = HandshakeVersion;
  Bytes ackMsg(MaxAckMessageLength);
  std::size_t ackLen = 0;
  const AuthStatus built = ackMessage(h, ackMsg, ackLen);
  if (built != AuthStatus::Success) co_return statusFailure(built);
  ackMsg.resize(ackLen);
  Future<SetupResult> w = writeAuthMsg(peer->transport, ackMsg);
  SetupResult written = co_await w;
  if (written.failed()) co_return written;
  SetupResult secrets = initSessionSecrets(h, authMsg.bytes, ackMsg, *peer);
  if (secrets.failed()) co_return secrets;
  const keys::PublicKey remoteKey = h.remoteHPubkey;
  burnMem(h);

  Future<void> cap = refuseBeyondCap(peer, newNode(remoteKey, Address{}), SessionSide::Incoming);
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
    if (!reserveAccepted(*pool, peer->remote)) {
      SLOG_TRACE("Duplicate connection in rlpxAccept");
      throw PeerDisconnected("Peer already connecting or connected", DisconnectionReason::AlreadyConnected);
    }
    *enteredConnecting = true;
  }
  Future<void> post = postHelloSteps(peer, theirs);
  co_await post;
  SLOG_TRACE("Peer fully connected", ("clientId", theirs.clientId), ("peer", peer->remote));
  co_return SetupResult{};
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

namespace {

// The hello in a message's payload, or nothing (logged) when it does not decode.
std::optional<helloObj> readHello(const rlp::Rlp& payload, const Peer& peer) {
  try {
    rlp::Rlp data = payload;
    return rlp::readMessage<helloObj>(data);
  } catch (const rlp::RlpError& e) {
    logFailedRead(rlpxTopic(), rlp::typeText<helloObj>(), e, peer);
    return std::nullopt;
  }
}

}  // namespace

Future<helloObj> waitSingleMsg(PeerRef peer) {
  for (;;) {
    Future<ReceivedMsg> r = recvMsg(peer);
    ReceivedMsg msg = co_await r;
    if (msg.id == 0) {
      std::optional<helloObj> h = readHello(msg.data, *peer);
      if (!h) {
        Future<void> d = disconnectAndRaise(peer, DisconnectionReason::BreachOfProtocol, "Invalid RLPx message body");
        co_await d;
      }
      co_return std::move(h).value_or(helloObj{});
    }
    if (msg.id == 1) {
      const DisconnectionReason reason = readDisconnectReason(msg.data);
      Future<void> d = disconnect(peer, reason, false);
      co_await d;
      SLOG_TRACE("disconnect message received in waitSingleMsg", ("peer", peer->remote), ("reason", reason));
      throw PeerDisconnected("Unexpected disconnect", reason);
    }
    // A peer repeats frames before its hello at will: the line is held back
    // like the set-up failure lines.
    if (setupLog(*peer->network).pass(scrivel::LogLevel::WARN, "Dropped RLPX message")) {
      SLOG_WARN("Dropped RLPX message", ("msg", getMsgName(*peer, msg.id)));
    }
  }
}

DisconnectionReason readDisconnectReason(const rlp::Rlp& data) {
  if (!data.isList()) throw rlp::RlpTypeMismatch("List expected, but the source RLP is not a list.");
  const uint32_t value = data.listElem(0).toInt<uint32_t>();
  // Reasons are one byte on the wire; a wider value is no reason at all.
  if (value > 0xFF) throw rlp::RlpTypeMismatch("Disconnect reason out of range");
  return static_cast<DisconnectionReason>(value);
}

bool validatePubKeyInHello(const helloObj& msg, const keys::PublicKey& pubKey) {
  keys::PublicKey pk;
  if (keys::recoverPublicKey(msg.nodeId, pk) != keys::EthKeysStatus::Success) return false;
  return pk.data == pubKey.data;
}

Future<void> postHelloSteps(PeerRef peer, helloObj h) {
  initPeerState(*peer, h.capabilities);
  std::vector<Future<void>> handshakes;
  for (ProtocolInfo p : peer->dispatcher->activeProtocols)
    if (p->handshake != nullptr) handshakes.push_back(p->handshake(peer));
  startDispatchLoop(peer);
  Future<void> all = horlo::all(handshakes);
  co_await all;
  if (peer->dispatchLoopEnded) {
    Future<void> d =
        disconnectAndRaise(peer, DisconnectionReason::ClientQuitting, "messageProcessingLoop ended while connecting");
    co_await d;
  }
  peer->connectionState = ConnectionState::Connected;
}

Future<PeerRef> rlpxConnect(EthereumNodeRef node, Node remote) {
  PeerRef peer = horlo::makeRc<Peer>();
  peer->remote = remote;
  peer->network = node;
  const horlo::Moment deadline = horlo::fromNow(node->settings.helloTimeout);
  Future<SetupResult> steps = connectSteps(peer, deadline);
  horlo::Outcome<SetupResult> settled = co_await horlo::settle(steps);
  const SetupResult result = setupResult(settled);
  if (!result.failed()) co_return peer;
  logSetupFailure(*node, true, result, remote);
  if (node->peerPool) noteDialFailure(*node->peerPool, remote, failureText(result));
  closeFailedSetup(*peer);
  co_return PeerRef();
}

Future<PeerRef> rlpxAccept(EthereumNodeRef node, Rc<horlo::StreamTransport> transport) {
  PeerRef peer = horlo::makeRc<Peer>();
  peer->transport = transport;
  peer->network = node;
  setNoDelay(transport);
  const horlo::Moment deadline = horlo::fromNow(node->settings.helloTimeout);
  bool enteredConnecting = false;
  Future<SetupResult> steps = acceptSteps(peer, deadline, &enteredConnecting);
  horlo::Outcome<SetupResult> settled = co_await horlo::settle(steps);
  const SetupResult result = setupResult(settled);
  if (!result.failed()) co_return peer;
  logSetupFailure(*node, false, result, peer->remote);
  closeFailedSetup(*peer);
  if (enteredConnecting && node->peerPool) releaseReservation(*node->peerPool, peer->remote);
  co_return PeerRef();
}

}  // namespace eth::p2p
