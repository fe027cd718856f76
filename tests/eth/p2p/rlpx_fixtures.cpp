/*
 * Supplies the handshake tests with known inputs and with a live exchange to compare against. The
 * vectors are parsed from a text file on first use, kept for the whole process and looked up by
 * name, either as raw bytes or turned into key pairs. The exchange helper drives two handshake
 * states through auth, ack and secrets in protocol order, each step consuming the bytes the
 * previous one produced. The sealing and opening helpers build and take apart single size-prefixed
 * messages, so that a test can alter the plaintext in between.
 */
#include "eth/p2p/rlpx_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "eth/p2p/ecies.hpp"
#include "toolbin/byteutils.hpp"

namespace rlpxtest {

using namespace eth;
using namespace eth::p2p;

namespace {

std::string trim(const std::string& s) {
  // Stripping the carriage return as well lets a file with CRLF line ends parse the same way.
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::map<std::string, Bytes> loadHandshakeSection() {
  const std::string path =
      std::string(RUVO_SOURCE_DIR) + "/tests/eth/p2p/data/rlpx-handshake-vectors.txt";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::map<std::string, std::string> hex;
  std::string line, section, current;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      // Without this reset, a line without '=' after a new header would be appended to the last
      // value of the section before.
      current.clear();
      continue;
    }
    if (section != "[handshake]") continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      current = trim(line.substr(0, eq));
      hex[current] = trim(line.substr(eq + 1));
    } else if (!current.empty()) {
      hex[current] += line;  // continuation of a long value
    }
  }
  std::map<std::string, Bytes> out;
  for (const auto& [k, v] : hex) out[k] = toolbin::hexToSeqByte(v);
  return out;
}

}  // namespace

const std::map<std::string, Bytes>& handshakeVectors() {
  // The static is initialised once and never freed, so references returned by vec stay valid until
  // the process ends. If loading throws, the next call tries again.
  static const auto* v = new std::map<std::string, Bytes>(loadHandshakeSection());
  return *v;
}

const Bytes& vec(const std::string& name) {
  const auto& v = handshakeVectors();
  const auto it = v.find(name);
  if (it == v.end()) throw std::runtime_error("missing vector " + name);
  return it->second;
}

keys::KeyPair keyPairFromSecret(ByteView secret) {
  keys::KeyPair kp{};
  kp.seckey = keys::initPrivateKey(toolbin::toHex(secret));
  kp.pubkey = keys::getPublicKey(kp.seckey);
  return kp;
}

keys::KeyPair vectorKeyPair(const std::string& name) { return keyPairFromSecret(vec(name)); }

toolbin::ByteArray<64> rawKey(const keys::PublicKey& k) { return keys::getRaw(k); }

std::string digestHex(const ciphra::KeccakContext& m) {
  ciphra::KeccakContext copy = m;
  const auto d = ciphra::finish(copy);
  return toolbin::toHex(ByteView(d.data.data(), d.data.size()));
}

void runExchange(bool eip8, Exchange& x) {
  HandshakeFlags iflags{HandshakeFlag::Initiator};
  if (eip8) iflags.incl(HandshakeFlag::Eip8);
  x.initiator = newHandshake(iflags);
  x.responder = newHandshake({HandshakeFlag::Responder});
  x.initiator.host = keys::newKeyPair();
  x.responder.host = keys::newKeyPair();

  // The buffer starts at the maximum length and is cut to the n bytes written, because the decoder
  // and getSecrets must both see the exact message.
  x.auth.assign(MaxAuthMessageLength, 0);
  std::size_t n = 0;
  // A failed ASSERT returns from this function only, so the caller goes on with a half-filled
  // Exchange unless it checks for a fatal failure.
  ASSERT_EQ(authMessage(x.initiator, x.responder.host.pubkey, x.auth, n), AuthStatus::Success);
  x.auth.resize(n);
  ASSERT_EQ(decodeAuthMessage(x.responder, x.auth), AuthStatus::Success);
  x.responder.version = HandshakeVersion;

  x.ack.assign(MaxAckMessageLength, 0);
  ASSERT_EQ(ackMessage(x.responder, x.ack, n), AuthStatus::Success);
  x.ack.resize(n);
  ASSERT_EQ(decodeAckMessage(x.initiator, x.ack), AuthStatus::Success);

  ASSERT_EQ(getSecrets(x.initiator, x.auth, x.ack, x.initiatorSecret), AuthStatus::Success);
  ASSERT_EQ(getSecrets(x.responder, x.auth, x.ack, x.responderSecret), AuthStatus::Success);
}

Bytes sealEip8(const keys::PublicKey& to, ByteView plain) {
  // The prefix counts the encrypted part but not its own two bytes, in big-endian order: a size of
  // 300 is written as 0x01, 0x2C. It must be in place before the encryption, which authenticates
  // it.
  const std::size_t size = plain.size() + EciesOverhead;
  Bytes out(size + 2);
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size);
  const auto st = eciesEncrypt(plain, std::span<uint8_t>(out).subspan(2), to,
                                      ByteView(out.data(), 2));
  EXPECT_EQ(st, EciesStatus::Success);
  return out;
}

Bytes openEip8(const keys::PrivateKey& key, ByteView msg) {
  // The message must hold at least the prefix and the ECIES overhead, or this unsigned subtraction
  // wraps around to a huge size.
  Bytes plain(msg.size() - 2 - EciesOverhead);
  const auto st = eciesDecrypt(msg.subspan(2), plain, key, msg.first(2));
  // A failed check is recorded, but the buffer is returned all the same.
  EXPECT_EQ(st, EciesStatus::Success);
  return plain;
}

}  // namespace rlpxtest
