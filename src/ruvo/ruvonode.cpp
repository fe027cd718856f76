/*
 * Brings a messaging node up from its configuration and keeps it running until the process ends.
 * ruvonodeMain sets up the modules, loads the options and calls run, which has startNode build the
 * node and then enters the event loop. startNode works in a strict order: check the given peer
 * texts, create the node and its sub-protocols, bind the ports, join the network, dial static
 * peers, start RPC. Failures travel up as exceptions to the single handler in ruvonodeMain, which
 * reports them and ends the process.
 */
#include "ruvo/ruvonode.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "eth/async_utils.hpp"
#include "eth/common/utils.hpp"
#include "eth/p2p/peer_pool.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_bridge.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"
#include "horlo/asyncloop.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "metrics/metrics.hpp"
#include "ostrel/rpc/ruvo.hpp"
#include "scrivel/log_output.hpp"
#include "scrivel/scrivel.hpp"
#include "scrivel/topics_registry.hpp"

namespace ruvo {

namespace {

// Placeholders of the real deployment's form: fresh keys on documentation
// addresses (RFC 5737), never a server anyone runs.
constexpr std::array<std::string_view, 6> kBetaBootNodes = {
    "enode://129c8c5e16f16e083f767cab2c23e27adea53e095db6c5c400d152c86ff9eb31456f2fe66cd7cc25e6833d2523c3f3306ccb0f8fb0648cdb7db7c14e3fbe0311@192.0.2.10:443",
    "enode://19d52f4e1b10a8be38e826ee29a9bc88adf555a5bdd4d8f63c7f20f1e69b479069edc09d87a895b04b6767d9b924ea5eb41e883ebfd32b061b11cd19e637b76f@198.51.100.11:443",
    "enode://558825dcc6bc98fc9ce1764444d08583ca2c4963bb1eac36744377e23d0884114b7f3d021529f89d2ea46e5a4dbc9a74b14505151fa9785a8cc962f970aaa899@203.0.113.12:443",
    "enode://51952ec0f38ecc464162eb2673616dc720923032d867c885b6c3398f4148185b2ea47f5914535da3cf730ce4f3147a1d1617460a0028cde6d97f151bc9a033db@192.0.2.13:443",
    "enode://c7910f34a15a6f35e6c6f2877afe2281fc404c6e5bbd18bc22be8c83c2874dbd8071f1f53772724c69f8b01768e8c0fbb20de1ea1dfe6eaa41a8ba1147e98519@198.51.100.14:443",
    "enode://805d25533e9755b4341d22d27e0c2ae68efe1f871740befc97d572fa01cca0f9339c59b44b36a24ced154010350e148fe2f467f13b12efa2e324780d6aac01dd@203.0.113.15:443",
};
// Static nodes are dialled one by one through connectToNodes, whereas boot nodes are handed to
// connectToNetwork. The array size must match the number of entries: a surplus entry does not
// compile, but a missing one leaves an empty text at the end that would be passed to the enode
// parser.
constexpr std::array<std::string_view, 24> kBetaStaticNodes = {
    "enode://92613ae51a9c147b0413e26d1b2f24af8c5eb0c9c4eaf4edd33054e6931f9594f85a5ff904d43ed948bdf580c830ab124a8584d22718d3106d74e6dbbc21eca7@192.0.2.16:443",
    "enode://0e843d0ef9d4ca719c59a67d991bf2716ebfd7e5424f452ccd0944f86ff5b78963f7082aced62b776ed1bb3f6db4c33457cb2d3077f3c025c0471557af288f3b@198.51.100.17:443",
    "enode://1bb6f81c41ff8a7f9f8ad5c9014359c5b1d7251bcec05eff8106cc4f6a51dc75cd390231ba60b628bc741c14bb6e8ff122b5ffdffb6b93141b8df8e9ebec3c53@203.0.113.18:443",
    "enode://5b973812bc75b94afe152c2b105078efea0a0b70e4463e7c90b6226dec51fe184a2a9a56cb9aac9df37b5ec7d09830f9375b821379fdd8d25e6919b893134bd4@192.0.2.19:443",
    "enode://6b9bc062dc1a8caf1314f77000ba8f4d93baf9be88c7ef22a3d2bf7d894cedc19cbac92ad25bf156af107527a8f9333880bab6bc9d89dac841767e302691df3d@198.51.100.20:443",
    "enode://3072d838b8c69a5f19577e79dd820d271e7ba76ecf1e86ea01313a2b2fd6bde7257957fdaaeb28cdd8ff2ab806aa8be30c28c32cc9d40217c6baa2fe59b75592@203.0.113.21:443",
    "enode://610fbbeedb0c6f44dc5e09aae5e425b9c7f5bfbcc28c7253bbe772d34e59f9373b6a43e8a8eed4b291243afbfc5137727528340bbfcc29a32251ccf1f53cf6a0@192.0.2.22:443",
    "enode://54195fdf91ac90fa2046245d1129a9d2eb40a04930c0830f972e6a046d6c848816002c77e15cdc926adcc44f252e6f4f7dd2412422667bda8076a679fdf86fa1@198.51.100.23:443",
    "enode://17c956d41c4d7aaebe351955d7126d523bb2df23e2cff2f6cd1d6c3a279e01943dd9b66a52a508b811ffec9492591e2f847514898487b53e29b8fc8e14817d3c@203.0.113.24:443",
    "enode://376fabd38615c1c4f608bc43d6ad18ffc5f210391f7b344505448768eb463bc6ffcd08cc977a510a37eee5d41f6c4a1daeadfddd7e8435298b082da2c5c6b708@192.0.2.25:443",
    "enode://f8ee9485a17af5e894732a1d41d8b78e8863b621584601b9b5f728ac10b0a829922fec3ef555a3a457245d79a1a0096a44410b56006e1a079a47ce570cf9b105@198.51.100.26:443",
    "enode://72982b46d782583bfff55018e524583787cc70d7a7928979c098c2467f0f26b29168e8626f1aedf5ed047137680a1f1a31f915941b6a6581b85224e7c595d9c4@203.0.113.27:443",
    "enode://cbc42cb4bfe75118ed0f2a73580a5931dddfb349e0dd48b81030c286e2e1edfb9d925e52a6b995ed36d2055461c902092214a1d80210b0cc95f2df3c287e073d@192.0.2.28:443",
    "enode://7f83ad29b12368b855e9e84fe8587500017d11342b62e5688a16f5e8958397c88a3ee89a076dad059563f01875bca9a8f39321c39170c303ad629f43ae869cc8@198.51.100.29:443",
    "enode://9b6e5c69031d93377af33b6936a248bd6a5c57c6620bf9ed58c7c459142134a87f9a8c68fe078dd8741b2d074cc30458235623509a11ccd46ed4769ebed68734@203.0.113.30:443",
    "enode://c8860e2b4ea4d23e0f402b248705b1b245e116f3b31eed49fd73667bdad42e9960a7af725e25cad0395b1ceb4adf941eba0f97d1a8105ddf67202e798d19fd50@192.0.2.31:443",
    "enode://6d9c6f7b8567b131998fdc38caaa1127d745ef0315abd0b8771912ab2b9661613e375e5f1cb89e5305e40110eb428fe02d158e542d8fa49d97abb321d1c2a7dd@198.51.100.32:443",
    "enode://c31bd926180abce6182195dab841d1ae54ae997e5048a6099fc8cbf68bde118465de4a89d126ebcc2acfcbb09cc2555076ae75dd179f15f79debe35eacdadc90@203.0.113.33:443",
    "enode://91d7d3af84f5095c4abb104cd65248b279bf9428e92b9292983a738d39123de7c492efc2fd247ae240acb05545b814286d23e6500b8233848059c309a4c0baea@192.0.2.34:443",
    "enode://81ac9595305cba99fc3880aa988814bc50658d1e2470dc1059161ba101c7daf16a48def308f4aca798a1881e056dbe1b56c3e052f41c8b5c087d16ee6050ffc1@198.51.100.35:443",
    "enode://7afcb5e33283fdb3f75d8f3cf57cee4e9b9b962e4a6f30023cc6d5846c41b2a2273797aa1253caee4649ebb35e926489a46415a239ba63ad0451a94b9fbc80fa@203.0.113.36:443",
    "enode://b8806d11d5c0c6404da0eec5b3b57b176ff2867e56ff974710d1e5545a60f8e412b27e1f9ec87dbdde3fc69898ada9226dd577a05244ad8e6c9c3038784da4b0@192.0.2.37:443",
    "enode://c08e001d2b47eddc76016ed4d93b7cfa7faeb3b27de5e110bf4638fd61de2811728a2160d60aa5b7b1d5093d33080d6879daff62415ab6ce77905588519021fd@198.51.100.38:443",
    "enode://f6904e6835707f8e2acd0d5e51f2f67a0873b6817adc1bafefeece270ae5cc94351e00ec7c31718fc03433ab7a55185c03ec5620967794deb46014acfb2cca74@203.0.113.39:443",
};
constexpr std::array<std::string_view, 3> kStagingBootNodes = {
    "enode://a614329ccaf16360b22f6c5d2848b2cc90c8d74571e3dc9803f11089ab227ac4fff1e140597ec2ab36793fbd7b3aef1d33b9a50000612e1eca919f3859a82ec8@192.0.2.40:443",
    "enode://7fa1163d211bdc05e8128e0bb430417f9e8e6ac8b47a5639cd6f4a927e5ac09df0fbe24232ec1aa0ecf3463db63d549554543130570e8182a94c88a8a1062a67@198.51.100.41:443",
    "enode://3a5f4403648b6efca8e42d9b1ca170fd52e355deb1a70ab49da189579faf4dc181823f62fa26d37aecd34146e18534271afd6fe021b8bea7b7939cbffefee4fc@203.0.113.42:443",
};
constexpr std::array<std::string_view, 3> kStagingStaticNodes = {
    "enode://d784dcce4ea89f072a0b75eb5577dfd8732aceebe2a6e7b27268952e6cd8832a76d2b9f5d65a2c67a912ba2a0b09033694ed5f764651713513aeeffabb8976ba@192.0.2.43:443",
    "enode://10b3c78d2beb30d75906e6351f1f7d2d79a26352b2f9c819494b79d4eae77db54a64035dd2e4d7de540424192564f76b082f1c16a040dde72c85c4ebba43015b@198.51.100.44:443",
    "enode://9905fa8efb5ed46f680757a042e8792557f8b27a53a816e8a159209a7f55099871818845885667d8e195ac9e15f6bc04614f3df002a93737a7f4c38b6676c438@203.0.113.45:443",
};

}  // namespace

// The returned spans point into the constant tables above, which last as long as the program, so
// callers may keep them without copying.
FleetNodes fleetNodes(Fleet fleet) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a fleet is added. Until it gets a case, such a value falls through to the empty sets
  // below.
  switch (fleet) {
    case Fleet::beta:
      return {kBetaBootNodes, kBetaStaticNodes};
    case Fleet::staging:
      return {kStagingBootNodes, kStagingStaticNodes};
    case Fleet::none:
      break;
  }
  // Two empty spans: with no fleet chosen, a node has just the peers given on the command line.
  return {};
}

std::vector<eth::p2p::ENode> setBootNodes(const std::vector<std::string>& nodes) {
  std::vector<eth::p2p::ENode> out;
  out.reserve(nodes.size());
  for (const std::string& text : nodes) out.push_back(eth::p2p::initENode(text));
  return out;
}

void connectToNodes(const eth::p2p::EthereumNodeRef& node, const std::vector<std::string>& nodes) {
  for (const std::string& text : nodes) {
    // Parsing and adding alternate within one pass, so a text that fails stops the loop with the
    // earlier nodes already in the pool. startNode avoids that for --staticnodes by running
    // checkNodeTexts over them first.
    const eth::p2p::Node remote = eth::p2p::newNode(eth::p2p::initENode(text));
    // Dialled now and again whenever its session ends or a dial fails.
    eth::p2p::addStaticNode(node->peerPool, remote);
  }
}

// A dry run of the parser: the parsed node is thrown away and only the failure matters. The texts
// are parsed again later, by setBootNodes or connectToNodes, once they are put to use.
void checkNodeTexts(std::string_view source, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    try {
      (void)eth::p2p::initENode(text);
    } catch (const eth::p2p::ENodeException& e) {
      // Builds, for example, "--bootnodes: invalid enode URL ", then the escaped text, then ": "
      // and the parser's message. Passing e.typeName() on keeps the original error kind in the
      // exit report.
      std::string message(source);
      message += ": invalid enode URL ";
      scrivel::appendEscaped(message, text);
      message += ": " + e.msg;
      throw StartupError(std::move(message), e.typeName());
    }
  }
}

// The topic registry is initialised before topics are registered in it, and tamselMain begins with
// the same steps. A module that startNode relies on has to be initialised here, since ruvonodeMain
// calls this once, ahead of everything else.
void initModules() {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  horlo::initAsyncLoop();
  metrics::initMetrics();
  eth::initCommonUtils();
  eth::p2p::initRlpx();
  eth::p2p::initRuvo();
  eth::p2p::initWhisper();
}

namespace {

// The built-in tables hold views, but setBootNodes and connectToNodes take owned strings, as the
// options supply them. The copy lets both sources share one path.
std::vector<std::string> asStrings(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

// 127.0.0.0/8 and ::1.
bool isLoopback(const horlo::IpAddress& ip) {
  if (ip.family == horlo::IpAddress::Family::IPv4) return ip.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // IPv6 has a single loopback address, so all 16 bytes must match.
  return ip.bytes == v6Loopback;
}

// Binds the node's TCP listener and discovery socket, or raises the failure
// named by the socket that failed: the listener is bound first, so a node
// without one failed at TCP.
void bindNetworkOrRaise(const eth::p2p::EthereumNodeRef& node, bool listen, bool discovery) {
  try {
    eth::p2p::bindNetwork(node, listen, discovery);
  } catch (const toolbin::Error& e) {
    // When listening was asked for and no server exists, TCP is the one that failed. With
    // listening off, or with the server already present, the failure is put down to UDP.
    const bool tcp = listen && !node->listeningServer;
    // The node's address already includes portsShift, so the message names the port that was
    // really tried, not the one typed in the option.
    const uint16_t port = tcp ? node->address.tcpPort : node->address.udpPort;
    const std::string where = std::string(tcp ? "TCP" : "UDP") + " port " + std::to_string(port) + ": ";
    throw StartupError(where + toolbin::messageOf(e), e.typeName());
  }
}

// Binds the RPC server, which serves nothing until it is started.
horlo::Rc<json_rpc::RpcHttpServer> bindRpcServer(const RuvoNodeConf& conf) {
  // The sum is computed as int and cut back to 16 bits: rpcPort 8545 with portsShift 100 gives
  // 8645. The shift is added here because, unlike the TCP and UDP ports, the RPC port is not part
  // of the node's address.
  const uint16_t port = uint16_t(conf.rpcPort + conf.portsShift);
  const horlo::TransportAddress at = horlo::initTAddress(conf.rpcAddress, port);
  // This only logs. Binding goes ahead on whatever address was configured.
  if (!isLoopback(conf.rpcAddress)) {
    SLOG_WARN("RPC server reachable beyond this machine: the shh_ API hands out private keys and has no "
              "authentication",
              ("address", at));
  }
  try {
    return json_rpc::newRpcHttpServer({at});
  } catch (const json_rpc::RpcBindError& e) {
    // The system's reason, as for the TCP and UDP ports; the server's ERROR line carries it too.
    const std::string where = "RPC server on " + horlo::toString(at) + ": ";
    // Without a system reason, the error's own message and kind are used. Otherwise the reason and
    // its kind replace them, so the exit report shows the underlying cause rather than the RPC
    // wrapper.
    if (e.reason.empty()) throw StartupError(where + toolbin::messageOf(e), e.typeName());
    throw StartupError(where + e.reason, e.reasonKind);
  }
}

}  // namespace

eth::p2p::EthereumNodeRef startNode(const RuvoNodeConf& conf) {
  using namespace eth::p2p;
  // NONE means that no level was asked for: the current one is left alone rather than logging
  // being switched off.
  if (conf.logLevel != scrivel::LogLevel::NONE) scrivel::setLogLevel(conf.logLevel);

  // Every enode text the node will use, before anything is bound or announced.
  if (conf.bootnodes.size() > 0) checkNodeTexts("--bootnodes", conf.bootnodes);
  // A boot-only node never dials static nodes, so their texts are not checked either. This
  // condition has to stay in step with the one around connectToNodes below.
  if (!conf.bootnodeOnly && conf.staticnodes.size() > 0) checkNodeTexts("--staticnodes", conf.staticnodes);
  // The peer pool reads it in its passes, which run only with discovery.
  if (conf.discovery) {
    const char* debugNode = std::getenv("ETH_DEBUG_ENODE");
    // An unset variable and an empty one are treated alike: there is nothing to check.
    if (debugNode != nullptr && *debugNode != '\0') checkNodeTexts("ETH_DEBUG_ENODE", {debugNode});
  }

  Address address;
  address.ip = horlo::parseIpAddress("0.0.0.0");
  // Unsigned 16-bit sums: they wrap, as the option checks allow.
  address.tcpPort = uint16_t(conf.tcpPort + conf.portsShift);
  address.udpPort = uint16_t(conf.udpPort + conf.portsShift);
  // With addAllCapabilities false, the sub-protocols are chosen one by one below, according to the
  // configuration.
  EthereumNodeRef node = newEthereumNode({.keys = conf.nodekey,
                                          .networkId = kNetworkId,
                                          .clientId = kClientId,
                                          .addAllCapabilities = false,
                                          .useCompression = false,
                                          .address = address,
                                          .minPeers = kMinPeers});

  // A boot-only node gets no messaging sub-protocol here and no static dials later. It still binds
  // its ports, joins the network and can serve RPC.
  if (!conf.bootnodeOnly) {
    addCapability(*node, RuvoProtocol);
    RuvoConfig ruvo;
    ruvo.powRequirement = conf.ruvoPow;
    ruvo.bloom = whisper_types::fullBloom();
    ruvo.isLightNode = false;
    ruvo.maxMsgSize = kRuvoMaxMsgSize;
    ruvo.ruvoMode = conf.ruvoMode;
    configureRuvo(*node, ruvo);
    // Asking for the bridge brings in Whisper as well, since the bridge needs both protocols on
    // the node: whisperBridge alone has the same effect as giving both options.
    if (conf.whisper || conf.whisperBridge) {
      addCapability(*node, WhisperProtocol);
      // Whisper gets its own fixed requirement, kWhisperPow; the ruvoPow option affects the Ruvo
      // configuration above and nothing else.
      getNetworkState<WhisperNetwork>(*node)->config.powRequirement = kWhisperPow;
      if (conf.whisperBridge) shareMessageQueue(*node);
    }
  }

  // A given list replaces the fleet's list of the same kind, it is not merged with it, and the two
  // kinds are independent. With fleet beta and one --bootnodes entry, the node uses that one boot
  // node but still dials all 24 built-in static nodes.
  const FleetNodes fleet = fleetNodes(conf.fleet);
  const std::vector<ENode> bootNodes =
      setBootNodes(conf.bootnodes.empty() ? asStrings(fleet.bootNodes) : conf.bootnodes);
  // Every port is bound before anything is announced: a port that is taken
  // ends the program with nothing announced, instead of leaving a node that
  // nobody can reach.
  bindNetworkOrRaise(node, !conf.noListen, conf.discovery);
  // Stays null when RPC is off, and the test further down relies on that.
  horlo::Rc<json_rpc::RpcHttpServer> server;
  if (conf.rpc) server = bindRpcServer(conf);

  horlo::Future<void> network = connectToNetwork(node, bootNodes, !conf.noListen, conf.discovery);
  // startNode does not wait for the network to come up, so a later failure cannot be thrown from
  // here. The future is handed to traceAsyncErrors instead.
  eth::traceAsyncErrors(network);

  if (!conf.bootnodeOnly)
    connectToNodes(node, conf.staticnodes.empty() ? asStrings(fleet.staticNodes) : conf.staticnodes);

  if (server) {
    // The handlers are installed before start, so the first request to be served already finds
    // them.
    ostrel::setupRuvoRPC(node, ostrel::newRuvoKeys(), *server);
    json_rpc::start(server);
    // The server lives as long as the process, like the node.
    (void)server.detach();
  }
  // The caller receives the reference and decides how long the node lives; run gives it up on
  // purpose.
  return node;
}

void run(const RuvoNodeConf& conf) {
  eth::p2p::EthereumNodeRef node = startNode(conf);
  // The node lives as long as the process: the loop never returns.
  (void)node.detach();
  // As run is declared not to return, the one way out is an exception, whether from startNode or
  // the loop, and ruvonodeMain catches it.
  horlo::runForever();
}

// No return statement is needed: run does not come back and the handler ends the process itself.
int ruvonodeMain(int argc, char** argv) {
  try {
    initModules();
    // The one process-wide configuration; it lives until the process ends.
    static RuvoNodeConf* const conf = new RuvoNodeConf();
    optkit::load(argc, argv, optkit::LoadOptions{}, ruvoNodeConfTables(), *conf);
    run(*conf);
  } catch (...) {
    // Kind and message on stderr; then out at once, without the destructors
    // of objects that the metrics thread or a half-run loop may still use.
    const int status = horlo::reportUnhandled(std::current_exception());
    // _Exit need not flush stdio buffers, so without this call buffered output, the last log lines
    // included, could be lost.
    std::fflush(nullptr);
    std::_Exit(status);
  }
}

}  // namespace ruvo
