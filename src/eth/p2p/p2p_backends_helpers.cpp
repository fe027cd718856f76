/*
 * Keeps one process-wide registry that setup code fills and sessions later read. A descriptor is
 * created first, then given messages, handlers and topics, and finally registered, which fixes its
 * index; that index later selects the protocol's state slot on a peer or node. The functions that
 * change a descriptor or the list first check that the registry is not frozen.
 */
#include "eth/p2p/p2p_backends_helpers.hpp"

namespace eth::p2p {

namespace {

// Never freed: descriptors and the registry live for the whole process.
struct Registry {
  std::vector<ProtocolInfo> protocols;
  // Kept apart from protocols, so the base protocol takes no index in that list.
  ProtocolInfo devp2p = nullptr;
  bool frozen = false;
};

// Created on first use, so initialisers may call it in whatever order they run.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Equal names share one stored copy. The vector holds pointers because strings stored directly
// would move when it grows, and the characters of short names would move with them.
scrivel::FileTopic fileTopic(std::string_view name) {
  // The topic names live as long as the descriptors: keep one copy each.
  static auto* names = new std::vector<std::string*>();
  for (const std::string* n : *names)
    if (*n == name) return scrivel::FileTopic{*n, &scrivel::topicRecord(*n)};
  names->push_back(new std::string(name));
  const std::string& n = *names->back();
  return scrivel::FileTopic{n, &scrivel::topicRecord(n)};
}

void checkFilling() { TB_ASSERT(!registry().frozen, "the protocol registry is frozen once a node exists"); }

}  // namespace

ProtocolInfo initProtocol(std::string_view name, int64_t version, PeerStateInitializer peerInit,
                          NetworkStateInitializer networkInit) {
  checkFilling();
  // cmp reads the first three bytes of a name without a further length check of its own beyond an
  // assertion.
  TB_ASSERT(name.size() >= 3, "protocol names have at least three characters");
  auto* p = new ProtocolInfoObj();
  p->name = std::string(name);
  p->version = version;
  p->peerStateInitializer = peerInit;
  p->networkStateInitializer = networkInit;
  p->logTopic = fileTopic("rlpx");
  p->readTopic = p->logTopic;
  return p;
}

void registerMessages(ProtocolInfo protocol, std::vector<MessageInfo> messages) {
  checkFilling();
  TB_ASSERT(protocol->messages.empty(), "a protocol's messages are registered once, as one table");
  protocol->messages = std::move(messages);
}

void setEventHandlers(ProtocolInfo protocol, HandshakeProc handshake, DisconnectProc disconnectHandler) {
  checkFilling();
  protocol->handshake = handshake;
  protocol->disconnectHandler = disconnectHandler;
}

void setProtocolTopics(ProtocolInfo protocol, std::string_view logTopic, std::string_view readTopic) {
  checkFilling();
  protocol->logTopic = fileTopic(logTopic);
  protocol->readTopic = fileTopic(readTopic);
}

void registerProtocol(ProtocolInfo protocol) {
  checkFilling();
  Registry& r = registry();
  if (protocol->name == "p2p") {
    r.devp2p = protocol;
    return;
  }
  // Compares descriptors, not names, so two versions of one protocol can both register.
  for (ProtocolInfo p : r.protocols) TB_ASSERT(p != protocol, "a protocol registers once");
  // Registration order: the modules initialise in a fixed order.
  r.protocols.push_back(protocol);
  // The index is the position in the list: the third protocol gets 2. Entries are only appended,
  // so earlier indexes keep their values.
  for (size_t i = 0; i < r.protocols.size(); ++i) r.protocols[i]->index = static_cast<int64_t>(i);
}

const std::vector<ProtocolInfo>& gProtocols() { return registry().protocols; }
ProtocolInfo gDevp2pInfo() { return registry().devp2p; }

void freezeProtocolRegistry() { registry().frozen = true; }
bool protocolRegistryFrozen() { return registry().frozen; }

Capability asCapability(const ProtocolInfoObj& protocol) { return Capability{protocol.name, protocol.version}; }

int cmp(const ProtocolInfoObj& lhs, const ProtocolInfoObj& rhs) {
  TB_ASSERT(lhs.name.size() >= 3 && rhs.name.size() >= 3);
  for (size_t i = 0; i < 3; ++i) {
    // Compared as unsigned bytes, so bytes above 127 sort last on every platform. "eth" against
    // "les" gives 101 - 108 = -7.
    const int a = static_cast<uint8_t>(lhs.name[i]);
    const int b = static_cast<uint8_t>(rhs.name[i]);
    if (a != b) return a - b;
  }
  return 0;
}

std::string describeProtocols(const Dispatcher& d) {
  std::string out;
  for (ProtocolInfo p : d.activeProtocols) {
    if (!out.empty()) out.push_back(',');
    out += p->name;
  }
  return out;
}

ProtocolState* getState(const Peer& peer, const ProtocolInfoObj& protocol) {
  // A negative index becomes a huge size_t and fails the range check, giving null. The returned
  // pointer is borrowed; the peer's slot keeps ownership.
  const auto i = static_cast<size_t>(protocol.index);
  return i < peer.protocolStates.size() ? peer.protocolStates[i].get() : nullptr;
}

ProtocolState* getNetworkState(const EthereumNode& node, const ProtocolInfoObj& protocol) {
  // Works like getState, on the slots of the node, which follow the same protocol index.
  const auto i = static_cast<size_t>(protocol.index);
  return i < node.protocolStates.size() ? node.protocolStates[i].get() : nullptr;
}

}  // namespace eth::p2p
