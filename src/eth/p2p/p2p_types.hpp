// The records of the devp2p node: sessions (Peer), their dispatchers, the
// protocol registry's descriptors, the node object and its peer pool, and the
// settings that hold every time limit and bound of the node.
//
// Lifetimes: descriptors and the registry live for the whole process; the
// node object and its pool live as long as the program (or the test) keeps
// them; peers are shared and refer to their node. A peer drops everything
// that points back at it (awaited futures, requests) when its session ends,
// so ended sessions never keep each other alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "eth/keys.hpp"
#include "eth/p2p/discovery.hpp"
#include "eth/p2p/kademlia.hpp"
#include "eth/p2p/rlpxcrypt.hpp"
#include "eth/rlp.hpp"
#include "horlo/asyncfutures2.hpp"
#include "horlo/rc.hpp"
#include "horlo/transports/stream.hpp"
#include "scrivel/scrivel.hpp"
#include "toolbin/errors.hpp"

namespace eth {
class AbstractChainDB;
}

namespace eth::p2p {

class Peer;
class EthereumNode;
class PeerPool;
struct ProtocolInfoObj;
using PeerRef = horlo::Rc<Peer>;
using ProtocolInfo = ProtocolInfoObj*;

// ---- settings ---------------------------------------------------------------

// Every time limit and bound of the sessions, the pool and the node object.
// A node copies it at creation; tests shorten the limits instead of waiting.
struct P2pSettings {
  // Whole session set-up, from TCP connect or accept until the peer's hello:
  // auth and ack reads included.
  horlo::Duration helloTimeout = horlo::Duration{10'000'000'000};
  // Time between sending a disconnect message and closing the transport.
  horlo::Duration closeDelay = horlo::Duration{2'000'000'000};
  // The sub-protocols' status handshakes.
  horlo::Duration statusTimeout = horlo::Duration{500'000'000};
  // The peer pool: pause after each pass, and the seconds that must have
  // passed (strictly) since the last lookup ended before a pass starts one.
  horlo::Duration poolPause = horlo::Duration{2'000'000'000};
  double lookupInterval = 5.0;
  // The network start checks this often whether a session is live.
  horlo::Duration peerWaitInterval = horlo::Duration{500'000'000};
  // Incoming set-ups under way at once; further connections are closed.
  int64_t maxIncomingSetups = 32;
  // Live sessions are capped at this many times the pool's minPeers; a set-up
  // beyond the cap ends with Disconnect TooManyPeers after the handshake.
  int64_t sessionsPerMinPeer = 4;
  // The part of the cap that incoming sessions may take: the rest stays free
  // for the node's own dials, so peers that connect and then say nothing
  // cannot lock it out. Sessions with static nodes are never refused for the
  // cap.
  double incomingShare = 2.0 / 3.0;
  // A pass dials no discovered node whose IPv4 /24 (IPv6 /48) holds this
  // many of the node's own live sessions and dials under way already, so
  // endpoints of one stranger's address take few of its own dials. Static
  // nodes are never held back and do not count.
  int64_t ownDialsPerSubnet = 2;
  // Loopback, private and link-local addresses count towards no such limit:
  // test networks on one machine or one LAN dial as they like.
  bool exemptLocalAddresses = true;
  // A static node that is neither connected nor being dialled is dialled
  // again after this delay, doubled after each failed dial up to the maximum
  // (each wait varies by up to a fifth, so restarted nodes do not dial in
  // step); a session with it resets the delay.
  horlo::Duration staticRedialDelay = horlo::Duration{1'000'000'000};
  horlo::Duration staticRedialMaxDelay = horlo::Duration{30'000'000'000};
  // A session whose frames waiting to be written exceed this is ended.
  int64_t maxUnsentBytes = 32 * 1024 * 1024;
  // Largest frame body accepted from a peer.
  int64_t maxMessageSize = static_cast<int64_t>(MaxRlpxMessageSize);
  // Once a frame's header has arrived, its body must follow within this
  // time; past it the session ends as on a failed read. A peer could
  // otherwise announce a large body, stop, and hold its session for ever.
  // Between frames a session may stay idle without limit.
  horlo::Duration frameBodyTimeout = horlo::Duration{30'000'000'000};
  // Largest hello, disconnect, ping or pong body accepted from a peer. Real
  // ones take a few hundred bytes; a hello of frame size holds millions of
  // capabilities, a quarter GiB and a second of the loop to decode.
  int64_t maxBaseMessageSize = 16 * 1024;
  // Stream buffer of session sockets and the listener's backlog.
  int64_t streamBufferSize = 4096;
  int listenBacklog = 100;
  // Set-up failure lines of one text written per window; the rest are
  // counted into one line at the window's end. Peers cause these failures at
  // will (a garbage auth costs them 512 bytes), so they must not flood the log.
  int setupLogLinesPerWindow = 10;
  horlo::Duration setupLogWindow = horlo::Duration{1'000'000'000};
};

// ---- enumerations -----------------------------------------------------------

enum class ConnectionState : uint8_t { None = 0, Connecting = 1, Connected = 2, Disconnecting = 3, Disconnected = 4 };
const char* name(ConnectionState s) noexcept;
void formatLogValue(std::string& out, ConnectionState s);

// Travels as an RLP integer; a peer may send any byte, so every value prints.
enum class DisconnectionReason : uint8_t {
  DisconnectRequested = 0,
  TcpError = 1,
  BreachOfProtocol = 2,
  UselessPeer = 3,
  TooManyPeers = 4,
  AlreadyConnected = 5,
  IncompatibleProtocolVersion = 6,
  NullNodeIdentityReceived = 7,
  ClientQuitting = 8,
  UnexpectedIdentity = 9,
  SelfConnection = 10,
  MessageTimeout = 11,
  SubprotocolReason = 16,
};
// The member's name; "" for a value without one.
const char* name(DisconnectionReason r) noexcept;
// The name, or "N (invalid data!)".
void formatLogValue(std::string& out, DisconnectionReason r);
std::string toString(DisconnectionReason r);

// ---- errors -----------------------------------------------------------------

// The peer shares no sub-protocol, or a sub-protocol handshake refused it.
TB_DECLARE_ERROR(UselessPeerError, toolbin::CatchableError);
// A received message id has no handler on this connection.
TB_DECLARE_ERROR(UnsupportedMessageError, toolbin::CatchableError);

// A session ended under a running operation.
class PeerDisconnected : public toolbin::CatchableError {
public:
  PeerDisconnected(std::string message, DisconnectionReason reason)
      : CatchableError(std::move(message)), reason(reason) {}
  const char* typeName() const noexcept override { return "PeerDisconnected"; }
  DisconnectionReason reason;
};

// ---- base protocol records --------------------------------------------------

struct Capability {
  std::string name;
  int64_t version = 0;
  static constexpr auto fields = std::tuple{&Capability::name, &Capability::version};
  static constexpr std::string_view rlpTypeName = "Capability";
  friend bool operator==(const Capability&, const Capability&) = default;
};
void formatLogValue(std::string& out, const Capability& c);

// The lower-case record names (helloObj, pingObj, ...) are the system's own.
struct EmptyList {
  static constexpr auto fields = std::tuple{};
  static constexpr std::string_view rlpTypeName = "EmptyList";
};

struct helloObj {
  uint64_t version = 0;
  std::string clientId;
  std::vector<Capability> capabilities;
  uint64_t listenPort = 0;
  toolbin::ByteArray<64> nodeId{};
  static constexpr auto fields = std::tuple{&helloObj::version, &helloObj::clientId, &helloObj::capabilities,
                                            &helloObj::listenPort, &helloObj::nodeId};
  static constexpr std::string_view rlpTypeName = "helloObj";
};

struct DisconnectionReasonList {
  DisconnectionReason value = DisconnectionReason::DisconnectRequested;
  static constexpr auto fields = std::tuple{&DisconnectionReasonList::value};
  static constexpr std::string_view rlpTypeName = "DisconnectionReasonList";
};
struct sendDisconnectMsgObj {
  DisconnectionReasonList reason;
  static constexpr auto fields = std::tuple{&sendDisconnectMsgObj::reason};
  static constexpr std::string_view rlpTypeName = "sendDisconnectMsgObj";
};
struct pingObj {
  EmptyList emptyList;
  static constexpr auto fields = std::tuple{&pingObj::emptyList};
  static constexpr std::string_view rlpTypeName = "pingObj";
};
struct pongObj {
  EmptyList emptyList;
  static constexpr auto fields = std::tuple{&pongObj::emptyList};
  static constexpr std::string_view rlpTypeName = "pongObj";
};

// ---- registry descriptors ---------------------------------------------------

// The base of every per-peer and per-node protocol state; the typed layer
// (p2p_protocol_dsl.hpp) casts to the protocol's own type in one place.
class ProtocolState : public horlo::RcObject {};
using ProtocolStateRef = horlo::Rc<ProtocolState>;

// Plain function pointers, generated per message by the typed layer.
using ThunkProc = horlo::Future<void> (*)(PeerRef peer, int64_t msgId, rlp::Rlp payload);
using PrinterProc = std::string (*)(const void* msg);
using RequestResolverProc = void (*)(const void* msg, const horlo::FutureBase& future);
using NextMsgResolverProc = void (*)(const rlp::Rlp& payload, const horlo::FutureBase& future);
using PeerStateInitializer = ProtocolStateRef (*)(Peer& peer);
using NetworkStateInitializer = ProtocolStateRef (*)(EthereumNode& node);
using HandshakeProc = horlo::Future<void> (*)(PeerRef peer);
using DisconnectProc = horlo::Future<void> (*)(PeerRef peer, DisconnectionReason reason);

struct MessageInfo {
  int64_t id = 0;
  std::string name;
  ThunkProc thunk = nullptr;
  PrinterProc printer = nullptr;
  RequestResolverProc requestResolver = nullptr;
  NextMsgResolverProc nextMsgResolver = nullptr;
};

struct ProtocolInfoObj {
  std::string name;  // at least three characters
  int64_t version = 0;
  std::vector<MessageInfo> messages;  // by local id; unregistered ids are empty entries
  int64_t index = 0;                  // position in the registry; 0 for "p2p"
  PeerStateInitializer peerStateInitializer = nullptr;
  NetworkStateInitializer networkStateInitializer = nullptr;
  HandshakeProc handshake = nullptr;
  DisconnectProc disconnectHandler = nullptr;
  // The protocol's log topic (request resolvers, handshake send reports) and
  // the topic under which its decoding failures are logged.
  scrivel::FileTopic logTopic;
  scrivel::FileTopic readTopic;
};

// ---- sessions ---------------------------------------------------------------

struct OutstandingRequest {
  int64_t id = 0;
  horlo::FutureBase future;
  horlo::Moment timeoutAt;
};

// The per-connection message-id map, built from both sides' capabilities.
struct Dispatcher {
  std::vector<int64_t> protocolOffsets;        // by registry index; -1: not active
  std::vector<const MessageInfo*> messages;    // by per-connection id; null: none
  std::vector<ProtocolInfo> activeProtocols;   // in activation order
};

class Peer : public horlo::RcObject {
public:
  Node remote;
  horlo::Rc<EthereumNode> network;
  horlo::Rc<horlo::StreamTransport> transport;
  std::unique_ptr<Dispatcher> dispatcher;
  int64_t lastReqId = 0;
  SecretState secretsState;
  ConnectionState connectionState = ConnectionState::None;
  std::vector<ProtocolStateRef> protocolStates;  // by registry index
  // By per-connection id; empty until the first request (requestQueue).
  std::vector<std::vector<OutstandingRequest>> outstandingRequests;
  std::vector<horlo::FutureBase> awaitedMessages;

  // Bytes of frames handed to the transport and not yet written, each frame
  // with a fixed cost for the state its send holds.
  int64_t unsentBytes = 0;
  // Set when the receive loop has ended (it is not held here: the loop holds
  // the peer, not the other way round).
  bool dispatchLoopEnded = false;
  // Accepted by the listener rather than dialled by this node; set when the
  // pool admits the session.
  bool incoming = false;
};

// ---- the node and its pool --------------------------------------------------

struct PeerObserver {
  void (*onPeerConnected)(void* context, Peer& peer) = nullptr;
  void (*onPeerDisconnected)(void* context, Peer& peer) = nullptr;
  void* context = nullptr;
  ProtocolInfo protocol = nullptr;  // null: every peer
};

// A static node's redial state.
struct StaticNodeState {
  horlo::Duration nextDelay{};
  // A dial failed since the last session: the next failure is not logged.
  bool failing = false;
  // A redial is waiting for its delay.
  bool scheduled = false;
  // The last dial's failure, as the set-up reported it.
  std::string lastFailure{};
};

// Fields keep the system's own names (connectedNodes, connectingNodes, ...).
// Only the admission functions of peer_pool.hpp write connectedNodes,
// connectingNodes, ownDials and incomingSessions.
class PeerPool : public horlo::RcObject {
public:
  EthereumNode* network = nullptr;  // the owner; it outlives its pool
  keys::KeyPair keyPair{};
  uint64_t networkId = 0;
  int64_t minPeers = 0;
  std::string clientId;
  DiscoveryRef discovery;
  double lastLookupTime = 0;
  std::unordered_map<Node, PeerRef, NodeHash> connectedNodes;
  NodeSet connectingNodes;
  // The entries of connectingNodes that are this node's own dials (the
  // others are accepted set-ups).
  NodeSet ownDials;
  bool running = false;
  uint16_t listenPort = 0;
  std::map<int64_t, PeerObserver> observers;
  // Incoming set-ups under way (bounded by settings.maxIncomingSetups).
  int64_t incomingSetups = 0;
  // Entries of connectedNodes whose session is incoming.
  int64_t incomingSessions = 0;
  // The nodes the node keeps a session with, redialled whenever they are
  // neither connected nor being dialled.
  std::unordered_map<Node, StaticNodeState, NodeHash> staticNodes;
  // ETH_DEBUG_ENODE, read once when the pool is made: when set, passes dial
  // only this node instead of discovered ones.
  std::optional<Node> debugNode;
};
using PeerPoolRef = horlo::Rc<PeerPool>;

class EthereumNode : public horlo::RcObject {
public:
  uint64_t networkId = 0;
  std::shared_ptr<AbstractChainDB> chain;
  std::string clientId;
  ConnectionState connectionState = ConnectionState::None;
  keys::KeyPair keys{};
  Address address;
  PeerPoolRef peerPool;
  std::vector<Capability> capabilities;  // same order as protocols
  std::vector<ProtocolInfo> protocols;   // kept in cmp order
  horlo::Rc<horlo::StreamServer> listeningServer;
  std::vector<ProtocolStateRef> protocolStates;  // by registry index
  DiscoveryRef discovery;
  P2pSettings settings;
  // The set-up failure lines' limiter, made from the settings on first use.
  std::unique_ptr<RepeatedLineLimiter> setupLog;
};
using EthereumNodeRef = horlo::Rc<EthereumNode>;

// Live sessions a node allows at once.
inline int64_t maxLiveSessions(const EthereumNode& node) {
  const int64_t minPeers = node.peerPool ? node.peerPool->minPeers : 0;
  return node.settings.sessionsPerMinPeer * minPeers;
}

// Of those, the incoming sessions it allows.
inline int64_t maxIncomingSessions(const EthereumNode& node) {
  return static_cast<int64_t>(static_cast<double>(maxLiveSessions(node)) * node.settings.incomingShare);
}

}  // namespace eth::p2p
