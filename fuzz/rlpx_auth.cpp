// Auth and ack decoding with fixed keys. The first byte picks the path:
//   0: the rest is a received auth (key B decodes)
//   1: the rest is a received ack (key A decodes)
//   2: the rest is the plaintext of a size-prefixed auth, sealed to B first,
//      so the body parser sees fuzzed RLP behind a valid envelope
//   3: the same for an ack to A
// A decoded message is carried on into the secret derivation.
#include <cstddef>
#include <cstdint>

#include "eth/p2p/auth.hpp"
#include "eth/p2p/ecies.hpp"
#include "module_init.hpp"

namespace {

using namespace eth;
using namespace eth::p2p;
using toolbin::Bytes;
using toolbin::ByteView;

const keys::KeyPair& keyA() {
  static const keys::KeyPair* k = [] {
    auto* kp = new keys::KeyPair;
    kp->seckey = keys::initPrivateKey("49a7b37aa6f6645917e7b807e9d1c00d4fa71f18343b0d4122a4d2df64dd6fee");
    kp->pubkey = keys::getPublicKey(kp->seckey);
    return kp;
  }();
  return *k;
}

const keys::KeyPair& keyB() {
  static const keys::KeyPair* k = [] {
    auto* kp = new keys::KeyPair;
    kp->seckey = keys::initPrivateKey("b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291");
    kp->pubkey = keys::getPublicKey(kp->seckey);
    return kp;
  }();
  return *k;
}

// A size-prefixed message around `plain`, at least `minLen` bytes long.
Bytes seal(const keys::PublicKey& to, ByteView body, std::size_t minLen) {
  Bytes plain(body.begin(), body.end());
  if (plain.size() + 2 + EciesOverhead < minLen) plain.resize(minLen - 2 - EciesOverhead, 0);
  if (plain.empty() || plain.size() + EciesOverhead > 0xFFFF) return {};
  const std::size_t size = plain.size() + EciesOverhead;
  Bytes out(size + 2);
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size);
  if (eciesEncrypt(plain, std::span<uint8_t>(out).subspan(2), to, ByteView(out.data(), 2)) !=
      EciesStatus::Success)
    return {};
  return out;
}

void decodeAsResponder(ByteView msg) {
  Handshake h = newHandshake({HandshakeFlag::Responder});
  h.host = keyB();
  if (decodeAuthMessage(h, msg) != AuthStatus::Success) return;
  ConnectionSecret s;
  (void)getSecrets(h, msg, msg, s);
}

void decodeAsInitiator(ByteView msg) {
  Handshake h = newHandshake({HandshakeFlag::Initiator, HandshakeFlag::Eip8});
  h.host = keyA();
  if (decodeAckMessage(h, msg) != AuthStatus::Success) return;
  ConnectionSecret s;
  (void)getSecrets(h, msg, msg, s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::devp2p();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: decodeAsResponder(rest); break;
    case 1: decodeAsInitiator(rest); break;
    case 2: decodeAsResponder(seal(keyB().pubkey, rest, LegacyAuthLength + 1)); break;
    default: decodeAsInitiator(seal(keyA().pubkey, rest, LegacyAckLength + 1)); break;
  }
  return 0;
}
