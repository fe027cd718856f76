// The peer pool: the node's live sessions (at most one per remote node), the
// nodes whose set-up is under way, and the loop that keeps the node connected.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "eth/p2p/p2p_types.hpp"

namespace eth::p2p {

// The node named by ETH_DEBUG_ENODE, read once: nothing when unset or empty.
// A malformed text raises ENodeException naming the variable, so a bad value
// stops the program at start instead of at some later pass.
std::optional<Node> readDebugENode();

PeerPoolRef newPeerPool(EthereumNode* network, uint64_t networkId, const keys::KeyPair& keyPair,
                        DiscoveryRef discovery, std::string clientId, uint16_t listenPort, int64_t minPeers);

// ---- admission ----------------------------------------------------------------
//
// The only code that writes connectedNodes, connectingNodes and the incoming
// count: dials reserve their node, accepts reserve theirs once the hello has
// named it, a finished set-up is admitted (or refused) and a session's end
// releases it. Each check-and-mark runs in one step, with no wait inside.

// Who started a session: the listener accepted it, or this node dialled it.
enum class SessionSide : uint8_t { Incoming = 0, Ours = 1 };
struct SessionOrigin {
  SessionSide side = SessionSide::Ours;
  bool staticNode = false;  // the remote is one of the pool's static nodes
};
SessionOrigin sessionOrigin(const PeerPool& pool, const Node& remote, SessionSide side);

enum class Refusal : uint8_t { None = 0, AlreadyConnected = 1, TooManyPeers = 2 };
const char* name(Refusal r) noexcept;
void formatLogValue(std::string& out, Refusal r);

// Why a session with `remote` may not enter the pool now, from every check
// in one place: a live session with the same node, or (unless `reserved`:
// the entry is this set-up's own) a set-up of it under way; the live-session
// cap; the incoming share of the cap. Sessions with static nodes are never
// refused for the cap.
Refusal admissionRefusal(const PeerPool& pool, const Node& remote, SessionOrigin origin, bool reserved);

// A dial's check-and-mark: false, marking nothing, when the node is connected
// (TRACE "skipping_connection_to_already_connected_peer") or connecting.
bool reserveDial(PeerPool& pool, const Node& remote);
// An accepted set-up's check-and-mark once the hello named its remote: false
// when that node is connected or connecting.
bool reserveAccepted(PeerPool& pool, const Node& remote);
// Ends a reservation that yields no session.
void releaseReservation(PeerPool& pool, const Node& remote);

// Enters a finished set-up's session under its remote node, in the same step
// as its reservation ends; observers hear of it; DEBUG "Peer connected". A
// session that ended before it got here (Disconnecting or Disconnected) is not
// entered: it would stay in the table as a zombie, as nothing would remove it
// again. A refused session (see admissionRefusal) is ended with a disconnect
// message naming the refusal. Completes with whether the session entered.
horlo::Future<bool> admitSession(PeerPoolRef pool, PeerRef peer, SessionSide side);
// A session's end: only this very session leaves connectedNodes (a duplicate
// refused at set-up shares the key); observers hear of it; DEBUG "Peer
// disconnected"; a static node is dialled again after its delay.
void releaseSession(PeerPool& pool, Peer& peer, DisconnectionReason reason);

// ---- static nodes -------------------------------------------------------------

// Keeps a session with `node`: dials it now and again whenever it is neither
// connected nor being dialled (settings.staticRedialDelay, doubling up to
// staticRedialMaxDelay, reset by a session). A failed dial is logged at INFO
// with the node's address and the reason: the first of a run of failures only.
void addStaticNode(const PeerPoolRef& pool, const Node& node);
// The set-up's report of a failed dial (the error's message, with the
// reason in parentheses for a disconnect), for a static node's INFO line.
void noteDialFailure(PeerPool& pool, const Node& remote, std::string failure);

// ---- dials and passes ---------------------------------------------------------

// The guarded dial. A dial that yields a session leaves its node in
// connectingNodes: the caller moves it to connectedNodes (connectToNode) in the
// same step, so an accept of the same node never finds it in neither set.
horlo::Future<PeerRef> connect(PeerPoolRef pool, Node remote);
horlo::Future<void> connectToNode(PeerPoolRef pool, Node node);
// Starts one dial per node and completes at once.
horlo::Future<void> connectToNodes(PeerPoolRef pool, std::vector<Node> nodes);

// The live sessions that passes count towards minPeers: those this node
// dialled, and those with its static nodes whichever side started them (the
// node wants them either way). Incoming sessions do not count, so peers that
// connect and then say nothing cannot stop the node's own lookups and dials.
int64_t ownSessions(const PeerPool& pool);

// The candidates a pass may dial: those whose subnet (see subnetOf) holds
// fewer than settings.ownDialsPerSubnet of the node's own live sessions and
// dials under way, counting the candidates taken before them; static nodes
// are never held back and do not count, nor do incoming sessions.
std::vector<Node> withinSubnetLimit(const PeerPool& pool, const std::vector<Node>& candidates);

std::optional<Node> getRandomBootnode(const PeerPool& pool);
horlo::Future<void> lookupRandomNode(PeerPoolRef pool);
// One pass of the loop: below minPeers own sessions (see ownSessions), a
// lookup when one is due and dials of discovered nodes (or the debug node);
// a boot node's dial while none of the own sessions is live.
horlo::Future<void> maybeConnectToMorePeers(PeerPoolRef pool);
horlo::Future<void> run(PeerPoolRef pool);
horlo::Future<void> stopAllPeers(PeerPoolRef pool);
// Starts the loop once; a running pool is left alone.
void start(const PeerPoolRef& pool);

}  // namespace eth::p2p
