// Session set-up: dialling, accepting, the handshake and the hello exchange.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "eth/p2p/peer_pool.hpp"
#include "eth/p2p/private/rlpx_session.hpp"
#include "eth/p2p/rlpx.hpp"

SLOG_TOPIC("rlpx");

namespace eth::p2p {

using detail::errText;
using horlo::Future;
using horlo::Rc;
using toolbin::Bytes;

void check(AuthStatus status) {
  if (status != AuthStatus::Success) throw toolbin::CatchableError(std::string("Error: ") + name(status));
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

void initSessionSecrets(const Handshake& h, const Bytes& authMsg, const Bytes& ackMsg, Peer& peer) {
  ConnectionSecret secret;
  check(getSecrets(h, authMsg, ackMsg, secret));
  initSecretState(secret, peer.secretsState);
  burnMem(secret);
}

Future<void> writeAuthMsg(Rc<horlo::StreamTransport> t, Bytes msg) {
  const auto len = static_cast<int64_t>(msg.size());
  Future<int64_t> w = horlo::write(t, std::move(msg));
  const int64_t n = co_await w;
  if (n != len) throw PeerDisconnected("Unexpected disconnect while authenticating", DisconnectionReason::TcpError);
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
        std::make_unique<RepeatedLineLimiter>(node.settings.setupLogLinesPerWindow, node.settings.setupLogWindow);
  return *node.setupLog;
}

// A set-up failure line, held back while its text repeats too often.
#define SETUP_FAILURE_LOG(node, level, text, ...)                                  \
  do {                                                                            \
    if (setupLog(node).pass(level, text)) SLOG(level, text __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

bool isTimeoutLike(DisconnectionReason r) {
  return r == DisconnectionReason::TooManyPeers || r == DisconnectionReason::AlreadyConnected ||
         r == DisconnectionReason::MessageTimeout;
}

void logSetupFailure(EthereumNode& node, bool dialling, const std::exception_ptr& e, const Node& who) {
  using scrivel::LogLevel;
  try {
    std::rethrow_exception(e);
  } catch (const PeerDisconnected& err) {
    if (isTimeoutLike(err.reason)) {
      SETUP_FAILURE_LOG(node, LogLevel::TRACE,
                        dialling ? "Disconnect during rlpxConnect" : "Disconnect during rlpxAccept", ("peer", who),
                        ("reason", err.reason));
    } else {
      SETUP_FAILURE_LOG(node, LogLevel::DEBUG,
                        dialling ? "Unexpected disconnect during rlpxConnect" : "Unexpected disconnect during rlpxAccept",
                        ("msg", errText(err)), ("peer", who), ("reason", err.reason));
    }
  } catch (const horlo::TransportIncompleteError&) {
    SETUP_FAILURE_LOG(node, LogLevel::TRACE,
                      dialling ? "Connection dropped in rlpxConnect" : "Connection dropped in rlpxAccept",
                      ("remote", who));
  } catch (const UselessPeerError&) {
    SETUP_FAILURE_LOG(node, LogLevel::TRACE, "Disconnecting useless peer", ("peer", who));
  } catch (const rlp::RlpTypeMismatch&) {
    SETUP_FAILURE_LOG(node, LogLevel::DEBUG, dialling ? "Rlp error in rlpxConnect" : "Rlp error in rlpxAccept");
  } catch (const horlo::TransportOsError& err) {
    SETUP_FAILURE_LOG(node, LogLevel::TRACE, "TransportOsError", ("err", errText(err)));
  } catch (const toolbin::CatchableError& err) {
    if (dialling) {
      SETUP_FAILURE_LOG(node, LogLevel::ERROR, "Unexpected exception in rlpxConnect", ("err", errText(err)),
                        ("exc", err.typeName()), ("remote", who));
    } else {
      SETUP_FAILURE_LOG(node, LogLevel::ERROR, "Unexpected exception in rlpxAccept", ("err", errText(err)),
                        ("exc", err.typeName()));
    }
  }
}

// A failed set-up closes its transport, unless a disconnect already closed
// it or scheduled its close.
void closeFailedSetup(Peer& peer) {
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
  peer->transport = co_await c;
  setNoDelay(peer->transport);

  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8}, HandshakeVersion);
  h.host = node.keys;
  Bytes authMsg(MaxAuthMessageLength);
  std::size_t authLen = 0;
  check(authMessageEIP8(h, peer->remote->node.pubkey, authMsg, authLen));
  authMsg.resize(authLen);
  Future<void> w = writeAuthMsg(peer->transport, authMsg);
  co_await w;
  Future<Bytes> ack = readHandshakeMsg(peer->transport, &h, &decodeAckMessage, deadline);
  Bytes ackMsg = co_await ack;
  initSessionSecrets(h, authMsg, ackMsg, *peer);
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
}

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
  bool ok = false;
  std::exception_ptr failure;
  try {
    Future<void> steps = connectSteps(peer, deadline);
    co_await steps;
    ok = true;
  } catch (const toolbin::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) logSetupFailure(*node, true, failure, remote);
  if (failure && node->peerPool) noteDialFailure(*node->peerPool, remote, failure);
  if (!ok) {
    closeFailedSetup(*peer);
    co_return PeerRef();
  }
  co_return peer;
}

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
  if (failure) logSetupFailure(*node, false, failure, peer->remote);
  if (!ok) {
    closeFailedSetup(*peer);
    if (enteredConnecting && node->peerPool) releaseReservation(*node->peerPool, peer->remote);
    co_return PeerRef();
  }
  co_return peer;
}

}  // namespace eth::p2p
