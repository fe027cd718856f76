// Helpers shared by the session files (rlpx_*.cpp) and nothing else.
#pragma once

#include <exception>
#include <string>

#include "eth/async_utils.hpp"
#include "eth/p2p/rlpx.hpp"

namespace eth::p2p::detail {

inline std::string errText(const std::exception& e) { return errorMessage(e); }

// A session past its last step: a disconnect has begun or ended.
inline bool ending(const Peer& peer) {
  return peer.connectionState == ConnectionState::Disconnecting ||
         peer.connectionState == ConnectionState::Disconnected;
}

}  // namespace eth::p2p::detail
