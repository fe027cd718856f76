/*
 * Defines the node's command line options: how each one is named, parsed, completed and defaulted,
 * and which combinations are refused. Every option has a setter that receives the configuration
 * and an optional value; a present value is parsed into its field, an absent one gives the
 * default, or leaves a list as it is. ruvoNodeConfTables joins these setters with the option
 * descriptions into one shared table, built on first use. Its final check compares several fields,
 * so it is meaningful only after the setters have run.
 */
#include "ruvo/config.hpp"

#include "optkit/parsers.hpp"

namespace ruvo {

namespace {

using optkit::ConfigurationError;
using eth::p2p::RuvoMode;
using scrivel::LogLevel;

// The position is the value: fleetSetter casts the index of the matched name to Fleet, and name()
// indexes back with it. The order must therefore follow the enumerators.
constexpr std::array<std::string_view, 3> kFleetNames{"none", "beta", "staging"};

// Built on the first call and then shared. Entry i is the name of LogLevel(i), which lets
// logLevelSetter cast a matched index straight back to a level.
const std::array<std::string_view, 8>& logLevelNames() {
  static const std::array<std::string_view, 8> names = [] {
    std::array<std::string_view, 8> n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = scrivel::name(LogLevel(i));
    return n;
  }();
  return names;
}

// Taken from the protocol's own name function, so option texts and mode names can't drift apart.
// The order must equal the numeric order of RuvoMode, because ruvoModeSetter casts the index.
constexpr std::array<std::string_view, 3> kRuvoModeNames{
    eth::p2p::name(RuvoMode::None), eth::p2p::name(RuvoMode::RuvoChan), eth::p2p::name(RuvoMode::RuvoSan)};

std::vector<std::string> completeLogLevel(std::string_view prefix) {
  return optkit::completeEnum(logLevelNames(), prefix);
}
std::vector<std::string> completeFleet(std::string_view prefix) { return optkit::completeEnum(kFleetNames, prefix); }
std::vector<std::string> completeRuvoMode(std::string_view prefix) {
  return optkit::completeEnum(kRuvoModeNames, prefix);
}

// The field and its default are template arguments, so each option's setter is a single line. The
// default applies only when no value is given; a value that is present always goes through the
// parser.
template <uint16_t RuvoNodeConf::*Field, uint16_t Default>
void setUInt16(RuvoNodeConf& c, ConfValue v) {
  c.*Field = v ? optkit::parseUInt16(*v) : Default;
}

template <bool RuvoNodeConf::*Field, bool Default>
void setBool(RuvoNodeConf& c, ConfValue v) {
  c.*Field = v ? optkit::parseBool(*v) : Default;
}

// Each value is a comma-separated list, as the option's help says; empty
// pieces are dropped.
void appendList(std::vector<std::string>& list, ConfValue v) {
  // Appends instead of replacing, so repeated options add up: "a,,b" followed by "c" leaves a, b
  // and c. Without a value the list stays untouched.
  if (!v) return;
  for (std::string& piece : optkit::splitCommaList(*v)) list.push_back(std::move(piece));
}

}  // namespace

// A value beyond the table gets a fixed text instead of an out-of-range read: Fleet(1) gives
// "beta", Fleet(3) gives "unknown Fleet".
std::string_view name(Fleet fleet) noexcept {
  const size_t i = size_t(fleet);
  return i < kFleetNames.size() ? kFleetNames[i] : std::string_view("unknown Fleet");
}

KeyPair parseKeyPair(std::string_view text) {
  // Whatever the key layer objects to, the user sees one message and never
  // the text itself.
  try {
    // Both steps sit inside the try, so a key that parses but yields no public key is reported in
    // the same way as unreadable text.
    KeyPair kp;
    kp.seckey = eth::keys::initPrivateKey(text);
    kp.pubkey = eth::keys::getPublicKey(kp.seckey);
    return kp;
  } catch (...) {
  }
  // Reached only after a caught exception, since success returns above. Throwing outside the
  // handler keeps the key layer's exception from being active when the new one is raised.
  throw ConfigurationError("Invalid private key");
}

IpAddress parseIpAddress(std::string_view text) {
  // The address parser reads a terminated text: an embedded NUL must not cut
  // the text short and let its tail pass unchecked.
  if (text.find('\0') == std::string_view::npos) {
    // Only ValueError is turned into the configuration message; any other exception passes
    // through. A text with an embedded NUL skips the parser and ends at the same throw.
    try {
      return horlo::parseIpAddress(std::string(text));
    } catch (const toolbin::ValueError&) {
    }
  }
  throw ConfigurationError("Invalid IP address");
}

void logLevelSetter(RuvoNodeConf& c, ConfValue v) {
  c.logLevel = v ? LogLevel(optkit::parseEnumIndex(logLevelNames(), *v)) : LogLevel::INFO;
}
void tcpPortSetter(RuvoNodeConf& c, ConfValue v) { setUInt16<&RuvoNodeConf::tcpPort, 30303>(c, v); }
void udpPortSetter(RuvoNodeConf& c, ConfValue v) { setUInt16<&RuvoNodeConf::udpPort, 30303>(c, v); }
void portsShiftSetter(RuvoNodeConf& c, ConfValue v) { setUInt16<&RuvoNodeConf::portsShift, 0>(c, v); }
void discoverySetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::discovery, true>(c, v); }
void noListenSetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::noListen, false>(c, v); }
// "beta" stands at index 1 and so becomes Fleet(1); without a value the node selects no fleet.
void fleetSetter(RuvoNodeConf& c, ConfValue v) {
  c.fleet = v ? Fleet(optkit::parseEnumIndex(kFleetNames, *v)) : Fleet::none;
}
void bootnodesSetter(RuvoNodeConf& c, ConfValue v) { appendList(c.bootnodes, v); }
void staticnodesSetter(RuvoNodeConf& c, ConfValue v) { appendList(c.staticnodes, v); }
void whisperSetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::whisper, false>(c, v); }
void whisperBridgeSetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::whisperBridge, false>(c, v); }
void nodekeySetter(RuvoNodeConf& c, ConfValue v) {
  // The key layer wipes the temporary's secret when it dies.
  c.nodekey = v ? parseKeyPair(*v) : eth::keys::newKeyPair();
}
void bootnodeOnlySetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::bootnodeOnly, false>(c, v); }
void rpcSetter(RuvoNodeConf& c, ConfValue v) { setBool<&RuvoNodeConf::rpc, false>(c, v); }
// The default text takes the same path through the parser as a given one. It is the loopback
// address, so unless told otherwise the RPC server is reachable only from the same machine.
void rpcAddressSetter(RuvoNodeConf& c, ConfValue v) { c.rpcAddress = parseIpAddress(v ? *v : "127.0.0.1"); }
void rpcPortSetter(RuvoNodeConf& c, ConfValue v) { setUInt16<&RuvoNodeConf::rpcPort, 8545>(c, v); }
// Unlike the fleet, the default here is not the first name: an absent option selects RuvoSan.
void ruvoModeSetter(RuvoNodeConf& c, ConfValue v) {
  c.ruvoMode = v ? RuvoMode(optkit::parseEnumIndex(kRuvoModeNames, *v)) : RuvoMode::RuvoSan;
}
void ruvoPowSetter(RuvoNodeConf& c, ConfValue v) { c.ruvoPow = v ? optkit::parseFloat64(*v) : 0.002; }

const optkit::ConfTables<RuvoNodeConf>& ruvoNodeConfTables() {
  using optkit::OptInfo;
  using Setter = optkit::FieldSetter<RuvoNodeConf>;
  // One line of the table below: the texts shown to the user and, in setter, the field name, the
  // parsing function, the completion function and the flags.
  struct Row {
    const char* option;
    const char* typeName;
    const char* desc;
    Setter setter;
  };
  constexpr auto none = optkit::completeNothing;
  // The order matters: a row's position becomes the option's idx, and the check further down
  // refers to ports-shift by its position, 3. A row inserted before it means changing that number
  // as well.
  const Row rows[] = {
      {"log-level", "LogLevel", "Sets the log level.", {"logLevel", logLevelSetter, completeLogLevel, true, false}},
      {"tcp-port", "uint16", "TCP listening port.", {"tcpPort", tcpPortSetter, none, true, false}},
      {"udp-port", "uint16", "UDP listening port.", {"udpPort", udpPortSetter, none, true, false}},
      {"ports-shift", "uint16", "Add a shift to all port numbers.", {"portsShift", portsShiftSetter, none, true, false}},
      {"discovery", "bool", "Enable/disable discovery v4.", {"discovery", discoverySetter, none, false, false}},
      {"no-listen", "bool", "Disable listening for incoming peers.", {"noListen", noListenSetter, none, false, false}},
      {"fleet", "Fleet", "Select the fleet to connect to.", {"fleet", fleetSetter, completeFleet, true, false}},
      {"bootnodes", "seq[string]", "Comma separated enode URLs for P2P discovery bootstrap.",
       {"bootnodes", bootnodesSetter, none, false, true}},
      {"staticnodes", "seq[string]", "Comma separated enode URLs to directly connect with.",
       {"staticnodes", staticnodesSetter, none, false, true}},
      {"whisper", "bool", "Enable the Whisper protocol.", {"whisper", whisperSetter, none, false, false}},
      {"whisper-bridge", "bool", "Enable the Whisper protocol and bridge with Ruvo protocol.",
       {"whisperBridge", whisperBridgeSetter, none, false, false}},
      {"nodekey", "KeyPair", "P2P node private key as hex.", {"nodekey", nodekeySetter, none, true, false, true}},
      {"bootnode-only", "bool", "Run only as discovery bootnode.",
       {"bootnodeOnly", bootnodeOnlySetter, none, false, false}},
      {"rpc", "bool", "Enable Ruvo RPC server.", {"rpc", rpcSetter, none, false, false}},
      {"rpc-address", "IpAddress", "Listening address of the RPC server.",
       {"rpcAddress", rpcAddressSetter, none, true, false}},
      {"rpc-port", "uint16", "Listening port of the RPC server.", {"rpcPort", rpcPortSetter, none, true, false}},
      {"ruvo-mode", "RuvoMode", "Select the Ruvo mode.", {"ruvoMode", ruvoModeSetter, completeRuvoMode, true, false}},
      {"ruvo-pow", "float64", "PoW requirement of Ruvo node.", {"ruvoPow", ruvoPowSetter, none, true, false}},
  };
  // Never destroyed: the process may end through std::exit while it is in use.
  static const auto* tables = [&] {
    auto* t = new optkit::ConfTables<RuvoNodeConf>();
    // Options and setters are pushed in step, so opts[i] and fields[i] describe the same option,
    // and idx holds that same i.
    for (size_t i = 0; i < std::size(rows); ++i) {
      OptInfo opt;
      opt.name = rows[i].option;
      opt.desc = rows[i].desc;
      opt.typeName = rows[i].typeName;
      opt.idx = int64_t(i);
      // Only the two lists have no default: absent, they stay empty.
      opt.hasDefault = !rows[i].setter.acceptsMultipleValues;
      opt.kind = optkit::OptKind::CliSwitch;
      t->opts.push_back(std::move(opt));
      t->fields.push_back(rows[i].setter);
    }
    // A shifted port must still be a port, not wrap around to another one.
    t->check = [](const RuvoNodeConf& c) -> std::optional<std::pair<size_t, std::string>> {
      // The RPC port counts only when the server is enabled.
      for (uint16_t port : {c.tcpPort, c.udpPort, c.rpc ? c.rpcPort : uint16_t(0)}) {
        // Adding in 32 bits keeps the true sum. Port 30303 with shift 35232 gives 65535 and
        // passes; shift 35233 gives 65536 and is refused. A disabled RPC server contributes 0,
        // which no 16-bit shift can push over the limit.
        if (uint32_t(port) + c.portsShift > 0xFFFF) {
          // The error is attached to the ports-shift option, index 3 in rows, whichever of the
          // ports went over.
          return std::pair<size_t, std::string>(3, "Parsed integer outside of valid range");
        }
      }
      return std::nullopt;
    };
    return t;
  }();
  return *tables;
}

}  // namespace ruvo
