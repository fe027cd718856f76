// The protocol registry as plain run-time data: descriptors, their message
// tables and the process-wide list of sub-protocols.
//
// Module initialisers fill it (initProtocol, registerMessages,
// setEventHandlers, registerProtocol), then the first node object freezes it:
// dispatchers point into the message tables, so the tables never move
// afterwards. Protocols declare themselves through the typed layer in
// p2p_protocol_dsl.hpp, whose message tables call registerMessages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eth/p2p/p2p_types.hpp"

namespace eth::p2p {

// A new descriptor with no messages; either initialiser may be null.
ProtocolInfo initProtocol(std::string_view name, int64_t version, PeerStateInitializer peerInit,
                          NetworkStateInitializer networkInit);
// Stores a protocol's whole message table, indexed by local id (ids without
// a message are empty entries); once per protocol.
void registerMessages(ProtocolInfo protocol, std::vector<MessageInfo> messages);
void setEventHandlers(ProtocolInfo protocol, HandshakeProc handshake, DisconnectProc disconnectHandler);
// "p2p" becomes the base protocol; any other name joins gProtocols (in
// registration order) and every entry's index is renumbered.
void registerProtocol(ProtocolInfo protocol);

// The log topics of a protocol (default: "rlpx" for both).
void setProtocolTopics(ProtocolInfo protocol, std::string_view logTopic, std::string_view readTopic);

// The registered sub-protocols (never the base protocol), by index.
const std::vector<ProtocolInfo>& gProtocols();
// The base protocol's descriptor, or null before the session module set up.
ProtocolInfo gDevp2pInfo();

// Ends the filling phase; later registrations fail an assertion. Node
// creation calls it; calling it again does nothing.
void freezeProtocolRegistry();
bool protocolRegistryFrozen();

Capability asCapability(const ProtocolInfoObj& protocol);
// Compares the first three bytes of the names; 0 when they agree.
int cmp(const ProtocolInfoObj& lhs, const ProtocolInfoObj& rhs);
// Names of the active protocols joined by ",".
std::string describeProtocols(const Dispatcher& d);

// The protocol's state on the peer / node, or null.
ProtocolState* getState(const Peer& peer, const ProtocolInfoObj& protocol);
ProtocolState* getNetworkState(const EthereumNode& node, const ProtocolInfoObj& protocol);

}  // namespace eth::p2p
