// RLPx sessions: the base protocol "p2p", the per-connection dispatcher and
// receive loop, sending and ending sessions, session set-up (dialling,
// accepting, hello), awaited messages, requests and handshakes.
//
// Message ids on a connection: 0..3 hello, disconnect, ping, pong; 4..15
// unused; from 16 on, each sub-protocol both sides announce (same name and
// version) takes a block as long as its message table, in the node's
// protocol order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eth/p2p/p2p_backends_helpers.hpp"
#include "eth/p2p/p2p_types.hpp"

namespace eth::p2p {

// Registers the base protocol "p2p" version 5 (once; later calls do nothing).
void initRlpx();
// The base protocol's descriptor (valid after initRlpx).
ProtocolInfo devP2PProtocol();

// ---- dispatcher and receive loop --------------------------------------------

std::unique_ptr<Dispatcher> getDispatcher(const EthereumNode& node, const std::vector<Capability>& otherPeerCapabilities);
// Dispatcher, request lists, awaited slots and protocol states; raises
// UselessPeerError "Useless peer" when no sub-protocol is shared.
void initPeerState(Peer& peer, const std::vector<Capability>& capabilities);
void initProtocolStates(Peer& peer, const std::vector<ProtocolInfo>& protocols);

struct ReceivedMsg {
  int32_t id = 0;
  rlp::Rlp data;  // positioned on the payload
};
// Reads and decrypts one frame. An unreadable frame, and a base-protocol
// message (ids 0..3) above settings.maxBaseMessageSize, end the session with
// BreachOfProtocol (no disconnect message) and raise PeerDisconnected;
// transport errors pass unchanged. A body not in within
// settings.frameBodyTimeout of its header raises TransportError.
horlo::Future<ReceivedMsg> recvMsg(PeerRef peer);
// The message id at the start of a frame body: a canonical RLP integer of at
// most 4 bytes, read as signed 32 bits; raises an RlpError otherwise.
int32_t readMsgId(rlp::Rlp& r);
// The header ciphertext and its MAC, as read from the wire.
using FrameHeader = std::array<uint8_t, 32>;
// recvMsg once the 32 header bytes are in.
horlo::Future<ReceivedMsg> recvMsgAfterHeader(PeerRef peer, FrameHeader header);
// The next piece of a frame body to read when `got` of `total` bytes are in:
// the buffer grows with what has arrived (64 KiB first, then doubling), so a
// header announcing a large body pins only about twice what actually came.
int64_t bodyReadSize(int64_t total, int64_t got);
// UnsupportedMessageError for an id without a handler on this connection.
horlo::Future<void> invokeThunk(PeerRef peer, int64_t msgId, rlp::Rlp msgData);
std::string getMsgName(const Peer& peer, int64_t msgId);
horlo::Future<void> dispatchMessages(PeerRef peer);
// Starts dispatchMessages with its completion callback (disconnect with
// ClientQuitting when the loop failed).
void startDispatchLoop(const PeerRef& peer);

// The per-connection id of a protocol's local message id.
int64_t perPeerMsgId(const Peer& peer, const ProtocolInfoObj& protocol, int64_t localId);

// ---- sending and ending sessions --------------------------------------------

// Frames `data` (RLP message id, then the payload) and writes it. Frames
// leave in call order. A short write ends the session with TcpError and
// completes; a recoverable framing or write error ends it and fails.
horlo::Future<void> sendMsg(PeerRef peer, toolbin::Bytes data);
horlo::Future<void> sendDisconnectMsg(PeerRef peer, DisconnectionReason reason);
horlo::Future<void> callDisconnectHandlers(PeerRef peer, DisconnectionReason reason);
// Runs once per peer: disconnect handlers, an optional disconnect message
// (the transport then closes after settings.closeDelay), removal from the pool.
horlo::Future<void> disconnect(PeerRef peer, DisconnectionReason reason, bool notifyOtherPeer = false);
// disconnect without a message, then PeerDisconnected(msg, reason).
horlo::Future<void> disconnectAndRaise(PeerRef peer, DisconnectionReason reason, std::string msg);
// The session leaves the pool (releaseSession), if it is there.
void removePeer(EthereumNode& network, Peer& peer, DisconnectionReason reason);
// Message 3 with an empty list: the frame body 03 c0.
horlo::Future<void> pong(PeerRef peer);
// Sleeps, then closes the peer's transport and waits for the close.
horlo::Future<void> waitAndClose(PeerRef peer, horlo::Duration time);

// ---- session set-up ---------------------------------------------------------

// Both answer the connected peer, or null after a logged failure; neither
// adds the peer to the pool. The whole set-up, from connect or accept until
// the peer's hello, is bounded by settings.helloTimeout.
horlo::Future<PeerRef> rlpxConnect(EthereumNodeRef node, Node remote);
horlo::Future<PeerRef> rlpxAccept(EthereumNodeRef node, horlo::Rc<horlo::StreamTransport> transport);

// Raises CatchableError "Error: <status>" unless Success.
void check(AuthStatus status);
horlo::Future<void> hello(PeerRef peer, uint64_t version, std::string clientId, std::vector<Capability> capabilities,
                          uint64_t listenPort, toolbin::ByteArray<64> nodeId);
horlo::Future<helloObj> waitSingleMsg(PeerRef peer);
// The reason of a disconnect message received before the peer's hello;
// RlpError when the payload holds none.
DisconnectionReason readDisconnectReason(const rlp::Rlp& data);
bool validatePubKeyInHello(const helloObj& msg, const keys::PublicKey& pubKey);
horlo::Future<void> postHelloSteps(PeerRef peer, helloObj h);

// ---- awaited messages, requests, handshakes ---------------------------------

// waitWithin(fut, timeout): true when `fut` finished within `timeout`, else
// false; never cancels `fut` and leaves its other callbacks alone.
using horlo::waitWithin;

// Logs DEBUG "Handshake message not delivered" under `topic` when `sendFut` fails.
void attachHandshakeSendDone(const horlo::Future<void>& sendFut, const PeerRef& peer, const scrivel::FileTopic& topic);

// Sends nothing itself: attaches the send report to `sendFut`, waits for
// `responseFut` at most `timeout` (at least 1 ms), and on time-out ends the
// session with MessageTimeout and fails with PeerDisconnected.
template <class T>
horlo::Future<T> handshakeImpl(PeerRef peer, horlo::Future<void> sendFut, horlo::Future<T> responseFut,
                               horlo::Duration timeout, scrivel::FileTopic topic) {
  attachHandshakeSendDone(sendFut, peer, topic);
  TB_ASSERT(horlo::toMilliseconds(timeout) > 0, "a handshake time-out of at least 1 ms");
  horlo::Future<bool> within = waitWithin(responseFut, timeout);
  const bool inTime = co_await within;
  if (!inTime) {
    horlo::Future<void> d =
        disconnectAndRaise(peer, DisconnectionReason::MessageTimeout, "Protocol handshake was not received in time.");
    co_await d;
  }
  T value = co_await responseFut;
  co_return value;
}

// The queue of requests answered by a per-connection message id. The lists
// are made on first use: a session that never makes a request pays nothing.
std::vector<OutstandingRequest>& requestQueue(Peer& peer, int64_t msgId);

// Matches a response with an outstanding request (reqId -1: the oldest).
void resolveResponseFuture(Peer& peer, int64_t msgId, const void* msg, int64_t reqId);

// The awaited-message slot for a per-connection id: the future already
// waiting there, or `make()` stored in the slot.
horlo::FutureBase nextMsgSlot(Peer& peer, int64_t perPeerId, horlo::FutureBase (*make)());

struct ResponderWithId {
  PeerRef peer;
  int64_t reqId = 0;
};
// `init` is the system's own name for making a responder.
inline ResponderWithId init(PeerRef peer, int64_t reqId) { return ResponderWithId{std::move(peer), reqId}; }

// DEBUG "Failed rlp.read" under `topic` for any decoding failure, then the
// error again.
void logFailedRead(const scrivel::FileTopic& topic, std::string_view dataType, const std::exception& e, const Peer& peer);

}  // namespace eth::p2p
