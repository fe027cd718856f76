// Datagrams through the discovery receive path up to the Kademlia handlers.
// An even first byte sends the rest as a raw datagram; an odd one signs it
// with a fixed key first (type byte, then payload), so the fuzzer reaches the
// payload readers past the hash and signature checks.
#include <cstdint>

#include "eth/p2p/discovery.hpp"
#include "../tests/eth/p2p/kademlia_test_access.hpp"
#include "module_init.hpp"

using namespace eth::p2p;
namespace keys = eth::keys;

namespace {

// Answers go nowhere: the target stops where the packet reaches the protocol.
struct NullWire : DiscoveryWire {
  toolbin::Bytes sendPing(const Node&) override { return toolbin::Bytes(32, 0); }
  void sendPong(const Node&, const ciphra::MDigest&) override {}
  void sendFindNode(const Node&, const NodeId&) override {}
  void sendNeighbours(const Node&, const std::vector<Node>&) override {}
};

// Where every datagram comes from; the proof is for this address.
Address source() { return Address{horlo::parseIpAddress("127.0.0.1"), 9, 9}; }

struct Endpoint {
  NullWire wire;
  DiscoveryRef d;
  keys::PrivateKey sender;
  Endpoint() {
    sender = keys::newPrivateKey();
    horlo::IpAddress loopback = horlo::parseIpAddress("127.0.0.1");
    d = newDiscoveryProtocol(keys::newPrivateKey(), Address{loopback, 30303, 30303}, {});
    d->kademlia = newKademliaProtocol(d->thisNode, wire);
    // A proven sender gets answers without a ping back, so no wait (and no
    // timer) is opened by the inputs.
    KademliaTestAccess::recordEndpointProof(*d->kademlia, newNode(keys::getPublicKey(sender), source()));
    horlo::setEpochTimeSource([] { return 1000.0; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint* e = new Endpoint();
  if (size == 0) return 0;
  toolbin::Bytes msg;
  if (data[0] & 1) {
    if (size < 2) return 0;
    msg = pack(static_cast<CommandId>(data[1]), toolbin::ByteView(data + 2, size - 2), e->sender);
  } else {
    msg.assign(data + 1, data + size);
  }
  try {
    e->d->receive(source(), msg);
  } catch (const toolbin::CatchableError&) {
  }
  return 0;
}
