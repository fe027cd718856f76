// The node's role in topic-restricted relaying, shared by the Ruvo protocol
// and the node's configuration. Kept in its own header so the configuration
// can name it without depending on the protocol's code.
#pragma once

#include <cstdint>
#include <string_view>

namespace eth::p2p {

enum class RuvoMode : uint8_t {
  None = 0,      // no role: relays everything that passes the other tests
  RuvoChan = 1,  // wants only envelopes of its own topics
  RuvoSan = 2,   // relays to each RuvoChan peer only the topics it asked for
};

// The member's name; peers may announce values outside the named set.
constexpr std::string_view name(RuvoMode mode) noexcept {
  switch (mode) {
    case RuvoMode::None: return "None";
    case RuvoMode::RuvoChan: return "RuvoChan";
    case RuvoMode::RuvoSan: return "RuvoSan";
  }
  return "unknown RuvoMode";
}

}  // namespace eth::p2p
