/*
 * Makes one queue serve both protocols by a single pointer assignment, made once both states are
 * known to exist.
 */
#include "eth/p2p/rlpx_protocols/ruvo_bridge.hpp"

#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"

namespace eth::p2p {

void shareMessageQueue(EthereumNode& node) {
  // The descriptor stays null until its capability is registered, so it is tested first.
  RuvoNetwork* ruvo = RuvoProtocol ? getNetworkState<RuvoNetwork>(node) : nullptr;
  WhisperNetwork* whisper = WhisperProtocol ? getNetworkState<WhisperNetwork>(node) : nullptr;
  if (ruvo == nullptr || whisper == nullptr) {
    throw toolbin::ValueError("sharing the message queue needs both the Ruvo and the Whisper capability");
  }
  ruvo->queue = whisper->queue;
}

}  // namespace eth::p2p
