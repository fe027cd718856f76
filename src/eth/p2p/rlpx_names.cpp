// Log texts of the session enumerations and capabilities.
#include "eth/p2p/rlpx.hpp"

namespace eth::p2p {

// Turns session states, disconnection reasons and capabilities into text for logs. The name
// overloads map an enumerator to a string literal, so the result needs no freeing and stays valid.
// The formatLogValue overloads append to the caller's string without clearing it, and toString
// wraps one of them to return a fresh string.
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
  // Reached only by a value with no case above, such as an unassigned number cast to the
  // enumeration. formatLogValue still passes that number on beside the empty name.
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

// Joins name and version with a slash: name "p2p" with version 5 appends "p2p/5".
void formatLogValue(std::string& out, const Capability& c) {
  out += c.name;
  out.push_back('/');
  scrivel::appendSigned(out, c.version);
}

}  // namespace eth::p2p
