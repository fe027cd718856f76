// The node's configuration record, its 18 command-line options, and the value
// parsers of the node's own types (node key, IP address).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/p2p/rlpx_protocols/ruvo_mode.hpp"
#include "optkit/optkit.hpp"
#include "eth/keys.hpp"
#include "horlo/transports/common.hpp"
#include "scrivel/log_level.hpp"

namespace ruvo {

using eth::keys::KeyPair;

// The built-in peer sets the node can join.
enum class Fleet : uint8_t { none = 0, beta = 1, staging = 2 };
std::string_view name(Fleet fleet) noexcept;

using horlo::IpAddress;

// Field order is the option order: the loader indexes both by position.
struct RuvoNodeConf {
  scrivel::LogLevel logLevel{};
  uint16_t tcpPort = 0;
  uint16_t udpPort = 0;
  uint16_t portsShift = 0;
  bool discovery = false;
  bool noListen = false;
  Fleet fleet{};
  std::vector<std::string> bootnodes;
  std::vector<std::string> staticnodes;
  bool whisper = false;
  bool whisperBridge = false;
  KeyPair nodekey{};
  bool bootnodeOnly = false;
  bool rpc = false;
  IpAddress rpcAddress{};
  uint16_t rpcPort = 0;
  eth::p2p::RuvoMode ruvoMode{};
  double ruvoPow = 0;
};

using ConfValue = std::optional<std::string_view>;

// One setter per field: no value stores the default, a value is parsed (a
// failure throws and leaves the field as it was).
void logLevelSetter(RuvoNodeConf& c, ConfValue v);
void tcpPortSetter(RuvoNodeConf& c, ConfValue v);
void udpPortSetter(RuvoNodeConf& c, ConfValue v);
void portsShiftSetter(RuvoNodeConf& c, ConfValue v);
void discoverySetter(RuvoNodeConf& c, ConfValue v);
void noListenSetter(RuvoNodeConf& c, ConfValue v);
void fleetSetter(RuvoNodeConf& c, ConfValue v);
void bootnodesSetter(RuvoNodeConf& c, ConfValue v);
void staticnodesSetter(RuvoNodeConf& c, ConfValue v);
void whisperSetter(RuvoNodeConf& c, ConfValue v);
void whisperBridgeSetter(RuvoNodeConf& c, ConfValue v);
void nodekeySetter(RuvoNodeConf& c, ConfValue v);
void bootnodeOnlySetter(RuvoNodeConf& c, ConfValue v);
void rpcSetter(RuvoNodeConf& c, ConfValue v);
void rpcAddressSetter(RuvoNodeConf& c, ConfValue v);
void rpcPortSetter(RuvoNodeConf& c, ConfValue v);
void ruvoModeSetter(RuvoNodeConf& c, ConfValue v);
void ruvoPowSetter(RuvoNodeConf& c, ConfValue v);

// The node key: a secp256k1 secret key in hex (any non-alphanumeric
// characters ignored, optional 0x) and its public key. ConfigurationError
// "Invalid private key" for anything else; the text is never echoed.
KeyPair parseKeyPair(std::string_view text);
// IPv4 dotted decimal or IPv6 text; ConfigurationError "Invalid IP address".
IpAddress parseIpAddress(std::string_view text);

// The option and setter tables of RuvoNodeConf, in field order, with the
// check that shifted ports stay ports.
const optkit::ConfTables<RuvoNodeConf>& ruvoNodeConfTables();

}  // namespace ruvo
