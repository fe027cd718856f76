// Node addresses and enode URLs: "enode://<128 hex key>@<ip>:<tcp>[?discport=<udp>]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "eth/keys.hpp"
#include "horlo/transports/common.hpp"
#include "toolbin/errors.hpp"

namespace eth::p2p {

// Where a node is reached: discovery over UDP, sessions over TCP (0: none known).
struct Address {
  horlo::IpAddress ip;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;

  friend bool operator==(const Address&, const Address&) = default;
};

enum class ENodeStatus : uint8_t {
  Success = 0,
  InvalidNodeId = 1,
  InvalidScheme = 2,
  InvalidIpAddress = 3,
  InvalidPort = 4,
  InvalidDiscoveryPort = 5,
  InvalidUri = 6,
  IncompleteNode = 7,
};
const char* name(ENodeStatus s) noexcept;

// A bad enode text. Not recoverable: a handler of CatchableError lets it pass.
TB_DECLARE_ERROR(ENodeException, toolbin::Error);

struct ENode {
  keys::PublicKey pubkey;  // all zero bytes: no key, the enode is incomplete
  Address address;
};

// Parses `e` into `node`; never raises. Only a key or IP failure touches `node`
// (its key is then all zero), so a failed parse is never mistaken for a node.
ENodeStatus initENode(std::string_view e, ENode& node);
// Raising form: ENodeException with the status's message.
ENode initENode(std::string_view uri);
ENode initENode(const keys::PublicKey& pubkey, const Address& address);

bool isCorrect(const ENode& n) noexcept;
void raiseENodeError(ENodeStatus status);

// The canonical enode URL; an incomplete ENode raises "Incomplete enode".
std::string toString(const ENode& n);
std::string toString(const Address& a);

// Log texts.
void formatLogValue(std::string& out, const ENode& n);
void formatLogValue(std::string& out, const Address& a);
void formatLogValue(std::string& out, ENodeStatus s);

}  // namespace eth::p2p
