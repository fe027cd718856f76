// Parameters of the shh_ methods: any JSON text through the hex-text and
// record readers, the node's (keys tested by the key library) and the client
// side's (raw keys). A value that reads must write back to a text that reads
// to the same value; nothing may fail but with the readers' own errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_rpc/json.hpp"
#include "ostrel/rpc/key_hexstrings.hpp"
#include "ostrel/rpc/rpc_types.hpp"
#include "module_init.hpp"

namespace {

using ostrel::Json;

template <class T>
void roundTrip(const Json& n) {
  try {
    const T value = ostrel::unpackArg<T>(n, "p");
    const Json written = ostrel::toJson(value);
    if (ostrel::toJson(ostrel::unpackArg<T>(written, "p")) != written) __builtin_trap();
  } catch (const toolbin::CatchableError&) {
  } catch (const eth::keys::EthKeysException&) {
    // a well-formed key text the curve refuses
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json n;
  try {
    n = json_rpc::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json_rpc::JsonParsingError&) {
    return 0;
  }
  roundTrip<ostrel::WhisperFilterOptions>(n);
  roundTrip<ostrel::WhisperPostMessage>(n);
  roundTrip<ostrel::WhisperFilterMessage>(n);
  roundTrip<ostrel::WhisperInfo>(n);
  roundTrip<ostrel::Identifier>(n);
  roundTrip<ostrel::HexDataText>(n);
  roundTrip<ostrel::PublicKey>(n);
  roundTrip<ostrel::Topic>(n);
  roundTrip<ostrel::Bytes>(n);
  roundTrip<ostrel::Hash256>(n);
  roundTrip<ostrel::SymKey>(n);
  roundTrip<std::vector<ostrel::Topic>>(n);
  roundTrip<ostrel::RawPublicKey>(n);
  roundTrip<ostrel::BasicWhisperFilterOptions<ostrel::RawPublicKey>>(n);
  roundTrip<ostrel::BasicWhisperPostMessage<ostrel::RawPublicKey>>(n);
  roundTrip<ostrel::BasicWhisperFilterMessage<ostrel::RawPublicKey>>(n);
  return 0;
}
