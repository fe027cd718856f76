// The ruvonode start-up flow: the node object with its sub-protocols, the
// network start, the static dials, the RPC server and the event loop.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eth/p2p.hpp"
#include "ruvo/config.hpp"
#include "toolbin/errors.hpp"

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

// A start-up step that failed: the message names what failed (the option and
// its text, the port, the RPC address) and why; the kind stays the cause's, so
// the exit report reads as the cause's own would.
class StartupError : public toolbin::Error {
public:
  StartupError(std::string message, std::string kind) : Error(std::move(message)), kind_(std::move(kind)) {}
  const char* typeName() const noexcept override { return kind_.c_str(); }

private:
  std::string kind_;
};

// Parses every text as an enode URL; StartupError of kind ENodeException
// naming `source` (an option or variable), the text (control bytes escaped)
// and the parser's message for the first that does not parse.
void checkNodeTexts(std::string_view source, const std::vector<std::string>& texts);

// Module set-up in the documented order; before the command line is read.
void initModules();

// Everything up to the event loop; the caller then runs the loop. The enode
// texts (options and ETH_DEBUG_ENODE) are checked before anything is bound,
// and every port is bound before anything is announced; a bad text, a TCP,
// UDP or RPC port that cannot be bound raises StartupError.
eth::p2p::EthereumNodeRef startNode(const RuvoNodeConf& conf);

// startNode, then the event loop for the rest of the process's life.
[[noreturn]] void run(const RuvoNodeConf& conf);

// The program entry: initialises the modules, loads the command line and runs
// the node; every error that escapes is reported with its kind and message
// and gives the exit status 1.
int ruvonodeMain(int argc, char** argv);

}  // namespace ruvo
