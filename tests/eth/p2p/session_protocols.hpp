// Two small sub-protocols for the session tests, declared the way Ruvo and
// Whisper declare themselves: "demo" version 1 (states, a status handshake,
// 128 messages) and "zed" version 2 (no state, 128 messages).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "eth/p2p/p2p_protocol_dsl.hpp"

namespace p2ptest {

struct DemoPeer : eth::p2p::ProtocolState {
  bool initialised = false;
  int64_t notes = 0;
  uint64_t lastNote = 0;
  void initProtocolState(eth::p2p::Peer&) { initialised = true; }
};
struct DemoNetwork : eth::p2p::ProtocolState {
  int64_t notes = 0;
};

struct demoStatusObj {
  uint64_t value = 0;
  std::string name;
  static constexpr auto fields = std::tuple{&demoStatusObj::value, &demoStatusObj::name};
  static constexpr std::string_view rlpTypeName = "demoStatusObj";
};
struct noteObj {
  uint64_t value = 0;
  static constexpr auto fields = std::tuple{&noteObj::value};
  static constexpr std::string_view rlpTypeName = "noteObj";
};

extern eth::p2p::ProtocolInfo DemoProtocol;
extern eth::p2p::ProtocolInfo ZedProtocol;
using Demo = eth::p2p::dsl::ProtocolDecl<DemoProtocol, DemoPeer, DemoNetwork>;
using Zed = eth::p2p::dsl::ProtocolDecl<ZedProtocol>;

horlo::Future<void> onStatus(eth::p2p::PeerRef peer, demoStatusObj msg);
horlo::Future<void> onNote(eth::p2p::PeerRef peer, noteObj msg);
horlo::Future<void> onFail(eth::p2p::PeerRef peer, noteObj msg);  // raises a ValueError
horlo::Future<void> onZed(eth::p2p::PeerRef peer, noteObj msg);

using DemoMessages = Demo::Messages<eth::p2p::dsl::Msg<0, "status", demoStatusObj, &onStatus>,
                                    eth::p2p::dsl::Msg<1, "note", noteObj, &onNote>,
                                    eth::p2p::dsl::Msg<2, "fail", noteObj, &onFail>,
                                    eth::p2p::dsl::Msg<127, "last", noteObj, &onNote>>;
using ZedMessages =
    Zed::Messages<eth::p2p::dsl::Msg<0, "zping", noteObj, &onZed>, eth::p2p::dsl::Msg<127, "zlast", noteObj, &onZed>>;

inline constexpr auto DemoStatus = DemoMessages::ref<0>;
inline constexpr auto DemoNote = DemoMessages::ref<1>;
// Its handler raises a ValueError.
inline constexpr auto DemoFail = DemoMessages::ref<2>;
inline constexpr auto DemoLast = DemoMessages::ref<127>;
inline constexpr auto ZedNote = ZedMessages::ref<0>;

// How the demo handshake behaves: Off returns at once; Exchange sends a
// status with `demoStatusValue` and awaits the peer's (a peer's 0 is refused
// as useless); Silent awaits without sending.
enum class DemoHandshake : uint8_t { Off, Exchange, Silent };
inline DemoHandshake demoHandshake = DemoHandshake::Off;
inline uint64_t demoStatusValue = 1;

// Registers the base protocol, then demo and zed (once per process).
void registerTestProtocols();

}  // namespace p2ptest
