// The node's JSON-RPC API: the 23 shh_ methods over the node's Ruvo protocol
// and the RPC key store.
//
// The node program creates the key store and the server, calls setupRuvoRPC
// once and then starts the server:
//
//   auto server = json_rpc::newRpcHttpServer({address});
//   ostrel::setupRuvoRPC(node, ostrel::newRuvoKeys(), *server);
//   json_rpc::start(server);
//
// Methods that need the Ruvo state answer {"code": -32000, "message": "Ruvo
// protocol not enabled"} on a node without the Ruvo capability.
#pragma once

#include <cstddef>

#include "eth/p2p.hpp"
#include "eth/p2p/rlpx_protocols/relay_common.hpp"
#include "json_rpc/server.hpp"
#include "ostrel/rpc/key_hexstrings.hpp"
#include "ostrel/rpc/rpc_types.hpp"
#include "ostrel/rpc/ruvo_keys.hpp"

namespace ostrel {

// What the node's handlers share: the node and the key store.
class RuvoRpcContext : public horlo::RcObject {
public:
  eth::p2p::EthereumNodeRef node;
  WhisperKeysRef keys;
};

// The longest topic list shh_newMessageFilter lets a node in RuvoChan mode
// ask its peers for: peers keep no more than this many of a peer's topics,
// so a longer list would silently lose topics at every one of them.
inline constexpr size_t maxRuvoChanTopics = eth::p2p::maxPeerTopics;

// Registers the 23 shh_ methods on the server's router; the node and the key
// store must outlive the server (the node program keeps both until it ends).
void setupRuvoRPC(eth::p2p::EthereumNodeRef node, WhisperKeysRef keys, json_rpc::RpcServer& rpcsrv);

// The option check of shh_newMessageFilter and shh_post: exactly one of the
// asymmetric and the symmetric key, and a topic with a symmetric key. Raises
// ValueError.
void validateOptions(bool asym, bool sym, bool topic);

// The limits shh_post puts on powTime (seconds, at most what sealing allows)
// and powTarget: finite and not negative. Raises ValueError.
void checkPowParameters(double powTime, double powTarget);

}  // namespace ostrel
