// Outside bytes into the keys layer's parsers: ECIES messages (handshake
// auth/ack bodies), raw public keys, raw signatures and key texts; and the
// crypto layer's hex reader beneath them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ciphra/utils.hpp"
#include "eth/keys.hpp"
#include "eth/p2p/ecies.hpp"
#include "module_init.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace eth::keys;
  static const PrivateKey key = initPrivateKey("b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291");
  const toolbin::ByteView in(data, size);

  uint8_t out[4096];
  if (size <= sizeof out + eth::p2p::EciesOverhead) {
    (void)eth::p2p::eciesDecrypt(in, out, key);
    if (size > 2) (void)eth::p2p::eciesDecrypt(in.subspan(2), out, key, in.first(2));
  }
  PublicKey pk;
  if (recoverPublicKey(in, pk) == EthKeysStatus::Success) (void)getRaw(pk);
  if (size >= 97) (void)recoverSignatureKey(in.first(65), in.subspan(65, 32), pk);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ciphra::fromHex(text);
  try {
    (void)initPrivateKey(text);
  } catch (const EthKeysException&) {
  }
  try {
    (void)initPublicKey(text);
  } catch (const EthKeysException&) {
  }
  return 0;
}
