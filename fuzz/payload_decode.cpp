// Arbitrary bytes through the payload decoder: with a fixed private key, with a
// fixed symmetric key, and with no key. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "eth/keys.hpp"
#include "eth/p2p/rlpx_protocols/whisper/whisper_types/payload.hpp"
#include "scrivel/scrivel.hpp"
#include "module_init.hpp"

namespace wt = eth::p2p::whisper_types;

namespace {

const eth::keys::PrivateKey& privateKey() {
  static const eth::keys::PrivateKey key =
      eth::keys::initPrivateKey("4646464646464646464646464646464646464646464646464646464646464646");
  return key;
}

wt::SymKey symKey() {
  wt::SymKey k;
  for (std::size_t i = 0; i < k.data.size(); ++i) k.data[i] = static_cast<uint8_t>(i * 3 + 1);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const toolbin::ByteView input(data, size);
  const wt::SymKey key = symKey();
  // Garbage never opens under a key: the tag checks must refuse it.
  if (wt::decode(input, privateKey(), std::nullopt)) std::abort();
  if (wt::decode(input, std::nullopt, key)) std::abort();
  if (auto plain = wt::decode(input, std::nullopt, std::nullopt)) {
    // Whatever decodes plainly lies within the input.
    std::size_t held = plain->payload.size() + (plain->padding ? plain->padding->size() : 0);
    if (held > size) std::abort();
  }
  return 0;
}
