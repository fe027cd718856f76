// Frame header and body decryption with fixed secrets. The first byte picks
// the path:
//   0: the rest is received bytes: a header, then a body for the size the
//      next three bytes announce (as a peer may claim any size)
//   1: the rest is a message: it is framed, one bit chosen by the first two
//      bytes may be flipped, and the receiver must either return the message
//      unchanged or report a MAC mismatch
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eth/p2p/rlpxcrypt.hpp"
#include "module_init.hpp"

namespace {

using namespace eth::p2p;
using toolbin::Bytes;
using toolbin::ByteView;

struct Link {
  SecretState tx;
  SecretState rx;
};

const Link& link() {
  static const Link* l = [] {
    ConnectionSecret s;
    for (std::size_t i = 0; i < 32; ++i) {
      s.aesKey[i] = static_cast<uint8_t>(i);
      s.macKey[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    ciphra::init(s.egressMac);
    ciphra::update(s.egressMac, std::string_view("fuzz"));
    s.ingressMac = s.egressMac;
    auto* out = new Link;
    initSecretState(s, out->tx);
    initSecretState(s, out->rx);
    return out;
  }();
  return *l;
}

void receiveRaw(ByteView in) {
  SecretState rx = link().rx;
  uint64_t size = 0;
  uint8_t header[16];
  (void)decryptHeader(rx, in.first(in.size() < 32 ? in.size() : 32), header);
  if (in.size() < 35) return;
  (void)decryptHeaderAndGetMsgSize(rx, in.first(32), size);
  const uint64_t claimed = (uint64_t{in[32]} << 16) | (uint64_t{in[33]} << 8) | in[34];
  const ByteView body = in.subspan(35);
  // A buffer only as large as the bytes at hand: the call must refuse a
  // larger claim itself.
  Bytes out(body.size());
  std::size_t outlen = 0;
  const auto st = decryptBody(rx, body, claimed, out, outlen);
  if (st != RlpxStatus::Success && outlen != 0) std::abort();
}

void roundTrip(ByteView in) {
  if (in.size() < 3) return;
  const std::size_t flipAt = (std::size_t{in[0]} << 8) | in[1];
  const ByteView msg = in.subspan(2);
  SecretState tx = link().tx;
  SecretState rx = link().rx;
  Bytes frame = encryptMsg(msg, tx);
  const bool flipped = flipAt / 8 < frame.size();
  if (flipped) frame[flipAt / 8] ^= static_cast<uint8_t>(1u << (flipAt % 8));
  uint64_t size = 0;
  auto st = decryptHeaderAndGetMsgSize(rx, ByteView(frame).first(32), size);
  if (flipped && flipAt / 8 < 32) {
    if (st != RlpxStatus::MacMismatch) std::abort();
    return;
  }
  if (st != RlpxStatus::Success || size != msg.size()) std::abort();
  Bytes out(roundup16(size));
  std::size_t outlen = 0;
  st = decryptBody(rx, ByteView(frame).subspan(32), size, out, outlen);
  if (flipped) {
    if (st != RlpxStatus::MacMismatch) std::abort();
    return;
  }
  if (st != RlpxStatus::Success || outlen != msg.size() ||
      std::memcmp(out.data(), msg.data(), outlen) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::devp2p();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    receiveRaw(rest);
  } else {
    roundTrip(rest);
  }
  return 0;
}
