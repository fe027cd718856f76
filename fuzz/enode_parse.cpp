// Enode texts: the parser answers with a status, and every text it accepts
// prints back to a text that parses to the same node.
#include <cstdint>
#include <string>

#include "eth/p2p/enode.hpp"
#include "module_init.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  eth::p2p::ENode node{};
  if (eth::p2p::initENode(text, node) != eth::p2p::ENodeStatus::Success) return 0;
  std::string printed = eth::p2p::toString(node);
  eth::p2p::ENode again{};
  if (eth::p2p::initENode(printed, again) != eth::p2p::ENodeStatus::Success ||
      again.pubkey.data != node.pubkey.data || !(again.address == node.address))
    __builtin_trap();
  return 0;
}
