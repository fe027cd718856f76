// The RLPx frame cipher: one message is one frame of
//
//   header ciphertext (16) | header MAC (16) | body ciphertext, zero-padded
//   to a multiple of 16 | frame MAC (16)
//
// Header and body run through one AES-256-CTR keystream per direction; the
// MACs come from one running Keccak-256 state per direction that absorbs all
// ciphertext of that direction plus AES-256-ECB seeds. Both streams only move
// forward, so frames are built and checked strictly in order per direction.
//
// Nothing here does I/O. A received frame is checked in two calls: the first
// 32 bytes with decryptHeaderAndGetMsgSize, then roundup16(size) + 16 bytes
// with decryptBody. Calls refused for their arguments change no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ciphra/bcmode.hpp"
#include "ciphra/keccak.hpp"
#include "eth/p2p/auth.hpp"
#include "scrivel/value_text.hpp"
#include "toolbin/bytes.hpp"

namespace eth::p2p {

using toolbin::ByteArray;
using toolbin::Bytes;
using toolbin::ByteView;

inline constexpr std::size_t RlpxHeaderLength = 16;
inline constexpr std::size_t RlpxMacLength = 16;
// The body size field of a header is 24 bits wide.
inline constexpr std::size_t MaxRlpxFrameBodySize = (std::size_t{1} << 24) - 1;
// The largest body a session accepts from a peer (10 MiB); larger announced
// sizes end the session before the body is read.
inline constexpr std::size_t MaxRlpxMessageSize = 10 * 1024 * 1024;

enum class RlpxStatus : uint8_t {
  Success = 0,
  MacMismatch = 1,
  IncompleteFrame = 3,
  InvalidArgument = 4,
};
const char* name(RlpxStatus s) noexcept;
// Log text: the member's name, or "N (invalid data!)" for a value outside it.
inline void formatLogValue(std::string& out, RlpxStatus s) {
  const auto v = static_cast<uint8_t>(s);
  scrivel::appendEnumText(out, v <= 4 && v != 2 ? name(s) : "", v);
}

// The first 16 bytes of a running MAC's digest at its current state. The
// digest that ends one frame also starts the next frame's header step, so it
// is kept until the MAC absorbs again.
struct MacDigest {
  ByteArray<16> bytes{};
  bool valid = false;
};

// The frame cipher state of one connection. Holds key material: wiped when
// it dies.
struct SecretState {
  ciphra::CTR256 aesenc{};  // keystream of what this side sends
  ciphra::CTR256 aesdec{};  // keystream of what this side receives
  ciphra::ECB macenc{};     // keyed with the MAC key, single blocks
  ciphra::KeccakContext emac{};
  ciphra::KeccakContext imac{};
  MacDigest edigest{};  // of emac
  MacDigest idigest{};  // of imac

  SecretState() = default;
  SecretState(const SecretState&) = default;
  SecretState& operator=(const SecretState&) = default;
  ~SecretState();
};

void burnMem(SecretState& s) noexcept;

constexpr uint64_t roundup16(uint64_t x) noexcept { return (x + 15) & ~uint64_t{15}; }
// Wire length of the frame of an n-byte body.
constexpr uint64_t frameLength(uint64_t n) noexcept { return roundup16(n) + 48; }

void initSecretState(const ConnectionSecret& secrets, SecretState& context);

// The whole frame of one outgoing message. Raises OverflowError (recoverable)
// "RLPx message size exceeds limit" above 16,777,215 bytes, before any state
// changes; an empty message is a programming error (AssertionDefect).
Bytes encryptMsg(ByteView msg, SecretState& secrets);

// The builder under encryptMsg: `header` is the 16-byte header plaintext,
// `output` exactly frameLength(frame.size()) bytes whose padding area already
// holds the padding to use.
RlpxStatus encrypt(SecretState& c, ByteView header, ByteView frame, std::span<uint8_t> output);

// Checks the header MAC of the first 32 bytes of a frame and decrypts the
// header into output[0..15]. MacMismatch leaves the decrypt stream unmoved.
RlpxStatus decryptHeader(SecretState& c, ByteView data, std::span<uint8_t> output);

// The 24-bit big-endian body size in bytes 0..2 of a decrypted header.
uint64_t getBodySize(ByteView header);

// decryptHeader into scratch, then outSize = the body size; outSize is only
// written on Success.
RlpxStatus decryptHeaderAndGetMsgSize(SecretState& c, ByteView encryptedHeader, uint64_t& outSize);

// Checks the frame MAC of `data` (the padded body ciphertext, then the frame
// MAC; bytes after them are ignored) and decrypts the padded body into
// `output` (at least roundup16(bodysize) bytes); outlen = bodysize on
// Success, 0 otherwise.
RlpxStatus decryptBody(SecretState& c, ByteView data, uint64_t bodysize, std::span<uint8_t> output,
                       std::size_t& outlen);

}  // namespace eth::p2p
