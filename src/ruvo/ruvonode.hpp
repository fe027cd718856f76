// The ruvonode start-up flow: the node object with its sub-protocols, the
// network start, the static dials, the RPC server and the event loop.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eth/p2p.hpp"
#include "ruvo/config.hpp"

namespace ruvo {

inline constexpr const char* kClientId = "ethmill-p2p/0.2.0";
inline constexpr uint64_t kNetworkId = 1;
inline constexpr int64_t kMinPeers = 10;
inline constexpr uint32_t kRuvoMaxMsgSize = 0x100000;
inline constexpr double kWhisperPow = 0.002;

// The built-in peer sets: placeholder URLs on documentation addresses.
struct FleetNodes {
  std::span<const std::string_view> bootNodes;
  std::span<const std::string_view> staticNodes;
};
FleetNodes fleetNodes(Fleet fleet);

// Parses each text in order; ENodeException with the parser's message for a
// text that does not parse.
std::vector<eth::p2p::ENode> setBootNodes(const std::vector<std::string>& nodes);
// Makes each text's node a static node of the pool (dialled now and again
// after every session end or failed dial), in order; a bad text raises
// ENodeException after the nodes of the texts before it were added.
void connectToNodes(const eth::p2p::EthereumNodeRef& node, const std::vector<std::string>& nodes);

// Module set-up in the documented order; before the command line is read.
void initModules();

// Everything up to the event loop; the caller then runs the loop. Raises what
// a bad node text or an RPC port that cannot be bound raises.
eth::p2p::EthereumNodeRef startNode(const RuvoNodeConf& conf);

// startNode, then the event loop for the rest of the process's life.
[[noreturn]] void run(const RuvoNodeConf& conf);

// The program entry: initialises the modules, loads the command line and runs
// the node; every error that escapes is reported with its kind and message
// and gives the exit status 1.
int ruvonodeMain(int argc, char** argv);

}  // namespace ruvo
