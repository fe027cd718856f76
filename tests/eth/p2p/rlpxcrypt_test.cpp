/*
 * Checks the encryption and authentication of RLPx frames between two linked cipher states, one
 * for each end of a connection. A test takes a link from fixed secrets or a real handshake, writes
 * frames with encryptMsg or encrypt on one end, and reads them on the other, header first and then
 * body. Both ends carry running MAC states that advance with every frame, so frames of one
 * direction must be read in the order written. Several tests copy a state beforehand to prove that
 * a refused call left it unmoved.
 */
#include "eth/p2p/rlpxcrypt.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ciphra/cpu.hpp"
#include "eth/p2p/rlpx_fixtures.hpp"
#include "toolbin/byteutils.hpp"

namespace {

using namespace eth::p2p;
using rlpxtest::Bytes;
using rlpxtest::ByteView;

// Frame cipher states of the two ends of one connection.
struct Link {
  SecretState a;  // the dialling side
  SecretState b;  // the accepting side
};

// A link built from a real handshake in the given form.
std::unique_ptr<Link> handshakeLink(bool eip8) {
  rlpxtest::Exchange x;
  rlpxtest::runExchange(eip8, x);
  auto link = std::make_unique<Link>();
  initSecretState(x.initiatorSecret, link->a);
  initSecretState(x.responderSecret, link->b);
  return link;
}

// A link from fixed secrets: cheap, for the many small cases.
std::unique_ptr<Link> fixedLink() {
  ConnectionSecret sa, sb;
  for (std::size_t i = 0; i < 32; ++i) {
    sa.aesKey[i] = static_cast<uint8_t>(i);
    sa.macKey[i] = static_cast<uint8_t>(0x80 + i);
  }
  sb.aesKey = sa.aesKey;
  sb.macKey = sa.macKey;
  // The two MACs start from different text, so the directions cannot be confused with each other.
  ciphra::init(sa.egressMac);
  ciphra::update(sa.egressMac, std::string_view("egress of a"));
  ciphra::init(sa.ingressMac);
  ciphra::update(sa.ingressMac, std::string_view("egress of b"));
  // The MACs are crossed: what one end writes with its egress MAC the other verifies with its
  // ingress MAC, so each pair must start out equal.
  sb.egressMac = sa.ingressMac;
  sb.ingressMac = sa.egressMac;
  auto link = std::make_unique<Link>();
  initSecretState(sa, link->a);
  initSecretState(sb, link->b);
  return link;
}

// Byte i is seed + 7i modulo 256, so message(3) is 1, 8, 15. Two messages of one length but
// different seeds differ in every byte, which shows up any mix-up of frames.
Bytes message(std::size_t n, uint8_t seed = 1) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  return m;
}

// Receives one whole frame; returns the status of the first failing step.
RlpxStatus receive(SecretState& s, ByteView frame, Bytes& body) {
  uint64_t size = 0;
  // The length is checked first because taking the first 32 bytes of a shorter view is undefined.
  // A failure at any step leaves body as it was, but s may already have moved past the header.
  if (frame.size() < 32) return RlpxStatus::IncompleteFrame;
  auto st = decryptHeaderAndGetMsgSize(s, frame.first(32), size);
  if (st != RlpxStatus::Success) return st;
  // The output must hold the padded body; decryptBody reports the true length in outlen, and the
  // padding is cut off afterwards.
  Bytes out(roundup16(size));
  std::size_t outlen = 0;
  st = decryptBody(s, frame.subspan(32), size, out, outlen);
  if (st != RlpxStatus::Success) return st;
  out.resize(outlen);
  body = std::move(out);
  return RlpxStatus::Success;
}

// Compares the raw bytes of the objects, so any padding inside them counts as well as their
// values.
template <class T>
bool sameBytes(const T& x, const T& y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

bool sameState(const SecretState& x, const SecretState& y) {
  return sameBytes(x.aesenc, y.aesenc) && sameBytes(x.aesdec, y.aesdec) &&
         sameBytes(x.emac, y.emac) && sameBytes(x.imac, y.imac);
}

TEST(RlpxFrame, FrameLengths) {
  // A frame is a 32-byte header block, the body padded to a multiple of 16, and a 16-byte MAC: 17
  // gives 32 + 32 + 16 = 80, and 300 gives 32 + 304 + 16 = 352.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 64}, {16, 64}, {17, 80}, {300, 352}};
  auto link = fixedLink();
  for (const auto& [n, len] : cases) {
    EXPECT_EQ(frameLength(n), len);
    EXPECT_EQ(encryptMsg(message(n), link->a).size(), len) << n;
  }
}

// Frames from real handshakes of both forms flow both ways, interleaved.
TEST(RlpxFrame, BothDirectionsInterleavedAfterHandshake) {
  for (bool eip8 : {true, false}) {
    SCOPED_TRACE(eip8 ? "size-prefixed" : "legacy");
    auto link = handshakeLink(eip8);
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // here itself rather than go on with an unusable link.
    if (HasFatalFailure()) return;
    const std::size_t sizes[] = {1, 15, 16, 17, 300, 1024, 4099};
    std::vector<Bytes> inFlight;  // a -> b frames not yet read
    uint8_t seed = 0;
    for (std::size_t n : sizes) {
      const Bytes ma = message(n, ++seed);
      inFlight.push_back(encryptMsg(ma, link->a));
      // b answers at once, before reading what a has queued.
      const Bytes mb = message(n + 3, ++seed);
      const Bytes fb = encryptMsg(mb, link->b);
      Bytes got;
      // Reading b's answer while a's own frames are still unread works because each direction has
      // its own cipher and MAC state.
      ASSERT_EQ(receive(link->a, fb, got), RlpxStatus::Success);
      EXPECT_EQ(got, mb);
    }
    seed = 0;
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      Bytes got;
      ASSERT_EQ(receive(link->b, inFlight[i], got), RlpxStatus::Success);
      // The seed rose twice a round, so a's messages took the odd ones: 1 for i = 0, 3 for i = 1,
      // 5 for i = 2.
      EXPECT_EQ(got, message(sizes[i], static_cast<uint8_t>(2 * i + 1)));
    }
  }
}

// Selects the processor features the cipher and hash code may use while it
// lives: "native" (all), "avx2" (no AVX-512) or "portable" (none).
class CodeForm {
public:
  explicit CodeForm(const std::string& form) {
    ciphra::cpu::forcePortable(form == "portable");
    ciphra::cpu::forceNoAvx512(form == "avx2");
  }
  // Both switches go back to false, not to their earlier values, so two of these objects must not
  // be alive at once.
  ~CodeForm() {
    ciphra::cpu::forcePortable(false);
    ciphra::cpu::forceNoAvx512(false);
  }
  // A copy's destructor would clear the switches while the original still relies on them.
  CodeForm(const CodeForm&) = delete;
  CodeForm& operator=(const CodeForm&) = delete;
};

// Frames do not depend on the code form: a run of frames with bodies around
// the 16-byte cipher block and the 136-byte hash block (which moves each
// MAC's position in its hash block through many offsets) is the same under
// every form, and each form reads what another one wrote.
TEST(RlpxFrame, FramesAreTheSameUnderEveryCodeForm) {
  const std::string forms[] = {"native", "avx2", "portable"};
  const std::size_t sizes[] = {1,   15,  16,  17,  31,  32,  33,  103, 104, 105,  119,
                               120, 121, 135, 136, 137, 151, 152, 271, 272, 1024, 1025};
  std::vector<Bytes> written[3];
  for (std::size_t f = 0; f < 3; ++f) {
    // Set before the link is built, so that the key set-up runs under the chosen form too. Every
    // round starts from the same fixed secrets, which is what makes the frames comparable byte for
    // byte.
    CodeForm form(forms[f]);
    auto link = fixedLink();
    for (std::size_t n : sizes) written[f].push_back(encryptMsg(message(n, static_cast<uint8_t>(n)), link->a));
  }
  for (std::size_t f = 1; f < 3; ++f)
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      EXPECT_EQ(written[f][i], written[0][i]) << forms[f] << " body of " << sizes[i];
  for (std::size_t f = 0; f < 3; ++f) {
    // Each run is read under the next form: native as avx2, avx2 as portable, and portable as
    // native. All frames of a run go through one link, in the order written, since the MAC carries
    // over from frame to frame.
    CodeForm form(forms[(f + 1) % 3]);
    auto link = fixedLink();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      Bytes got;
      ASSERT_EQ(receive(link->b, written[f][i], got), RlpxStatus::Success)
          << forms[f] << " read as " << forms[(f + 1) % 3] << ", body of " << sizes[i];
      EXPECT_EQ(got, message(sizes[i], static_cast<uint8_t>(sizes[i])));
    }
  }
}

TEST(RlpxFrame, HeaderLayout) {
  auto link = fixedLink();
  const Bytes f = encryptMsg(message(300), link->a);
  uint8_t header[16];
  ASSERT_EQ(decryptHeader(link->b, ByteView(f).first(32), header), RlpxStatus::Success);
  // The first three bytes are the body size, most significant first: 0x00012c is 300. Then comes
  // c28080, an RLP list of two empty items, and zeros fill the block.
  EXPECT_EQ(toolbin::toHex(ByteView(header, 16)), "00012cc2808000000000000000000000");
  EXPECT_EQ(getBodySize(ByteView(header, 16)), 300u);
}

// Only the size of a header is read: other protocol fields pass.
TEST(RlpxFrame, HeaderFieldsBeyondSizeAreNotExamined) {
  auto link = fixedLink();
  uint8_t header[16];
  std::memset(header, 0xEE, sizeof header);
  header[0] = 0;
  header[1] = 0;
  header[2] = 5;
  const Bytes body = message(5);
  Bytes frame(frameLength(5));
  // encrypt takes the header block as given and computes a valid MAC over it, so the odd bytes
  // reach the reader instead of failing authentication.
  ASSERT_EQ(encrypt(link->a, ByteView(header, 16), body, frame), RlpxStatus::Success);
  Bytes got;
  ASSERT_EQ(receive(link->b, frame, got), RlpxStatus::Success);
  EXPECT_EQ(got, body);
}

// Every single-bit change of a frame is caught by the MAC that covers it.
TEST(RlpxFrame, EverySingleBitFlipIsDetected) {
  auto link = fixedLink();
  const Bytes body = message(17);  // 32 padded bytes: 15 of padding
  const Bytes frame = encryptMsg(body, link->a);
  ASSERT_EQ(frame.size(), 80u);
  struct Region {
    const char* name;
    std::size_t begin, end;
    bool inHeader;
  };
  // The regions cover all 80 bytes without a gap: 32 for the header block, 17 of body, 15 of
  // padding and 16 of MAC.
  const Region regions[] = {
      {"header", 0, 16, true},     {"header MAC", 16, 32, true}, {"body", 32, 49, false},
      {"padding", 49, 64, false},  {"frame MAC", 64, 80, false},
  };
  for (const auto& r : regions) {
    for (std::size_t i = r.begin; i < r.end; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = frame;
        bad[i] ^= static_cast<uint8_t>(1u << bit);
        // Each flip is tried on a copy, because reading a header advances the state and the next
        // attempt would then fail whatever its bytes were.
        SecretState rx = link->b;
        uint64_t size = 0;
        const auto hs = decryptHeaderAndGetMsgSize(rx, ByteView(bad).first(32), size);
        if (r.inHeader) {
          EXPECT_EQ(hs, RlpxStatus::MacMismatch) << r.name << " byte " << i << " bit " << bit;
          continue;
        }
        ASSERT_EQ(hs, RlpxStatus::Success);
        Bytes out(32);
        // Starts at a value no read would give, so the later check for 0 proves that a failed call
        // clears it.
        std::size_t outlen = 99;
        EXPECT_EQ(decryptBody(rx, ByteView(bad).subspan(32), size, out, outlen),
                  RlpxStatus::MacMismatch)
            << r.name << " byte " << i << " bit " << bit;
        EXPECT_EQ(outlen, 0u);
      }
    }
  }
  // The untouched frame still passes on the untouched state.
  Bytes got;
  EXPECT_EQ(receive(link->b, frame, got), RlpxStatus::Success);
}

TEST(RlpxFrame, ReorderedFramesAreDetected) {
  auto link = fixedLink();
  // Both bodies are 40 bytes long, so the two headers say the same. The second is still refused in
  // first place because its MAC also depends on the frame before it.
  const Bytes f1 = encryptMsg(message(40, 1), link->a);
  const Bytes f2 = encryptMsg(message(40, 2), link->a);
  uint64_t size = 0;
  EXPECT_EQ(decryptHeaderAndGetMsgSize(link->b, ByteView(f2).first(32), size),
            RlpxStatus::MacMismatch);
}

// Refused arguments change nothing: the next correct call succeeds.
TEST(RlpxFrame, ArgumentErrorsLeaveStateUsable) {
  auto link = fixedLink();
  const Bytes body = message(20);
  const Bytes frame = encryptMsg(body, link->a);
  const std::size_t r = roundup16(body.size());
  SecretState& rx = link->b;
  const SecretState before = rx;
  uint8_t header[16];
  uint8_t shortOut[15];

  EXPECT_EQ(decryptHeader(rx, ByteView(frame).first(31), header), RlpxStatus::IncompleteFrame);
  EXPECT_EQ(decryptHeader(rx, ByteView(frame).first(33), header), RlpxStatus::IncompleteFrame);
  EXPECT_EQ(decryptHeader(rx, ByteView(frame).first(32), shortOut), RlpxStatus::InvalidArgument);
  EXPECT_TRUE(sameState(rx, before));
  uint64_t size = 0;
  ASSERT_EQ(decryptHeaderAndGetMsgSize(rx, ByteView(frame).first(32), size), RlpxStatus::Success);
  ASSERT_EQ(size, body.size());

  // A second snapshot is needed here, as the accepted header has moved the state on from the first
  // one.
  const SecretState afterHeader = rx;
  const ByteView rest = ByteView(frame).subspan(32);
  Bytes out(r);
  Bytes outShort(r - 1);
  std::size_t outlen = 5;
  // 20 bytes pad to 32, so the body and its MAC need 48 bytes and r + 15 = 47 is one short.
  EXPECT_EQ(decryptBody(rx, rest.first(r + 15), size, out, outlen), RlpxStatus::IncompleteFrame);
  EXPECT_EQ(outlen, 0u);
  EXPECT_EQ(decryptBody(rx, rest, size, outShort, outlen), RlpxStatus::InvalidArgument);
  EXPECT_EQ(decryptBody(rx, rest, 0, out, outlen), RlpxStatus::InvalidArgument);
  // The largest 64-bit size cannot be rounded up to a multiple of 16 without wrapping, and must
  // come back as a bad argument rather than a small length.
  EXPECT_EQ(decryptBody(rx, rest, ~uint64_t{0}, out, outlen), RlpxStatus::InvalidArgument);
  EXPECT_TRUE(sameState(rx, afterHeader));

  // Bytes after the frame MAC are ignored.
  Bytes longer(rest.begin(), rest.end());
  longer.push_back(0x42);
  ASSERT_EQ(decryptBody(rx, longer, size, out, outlen), RlpxStatus::Success);
  out.resize(outlen);
  EXPECT_EQ(out, body);
}

TEST(RlpxFrame, EncryptRefusesBadArgumentsWithoutMovingState) {
  auto link = fixedLink();
  const Bytes header(16, 0);
  const Bytes body = message(20);
  const SecretState before = link->a;
  struct Case {
    const char* what;
    std::size_t headerLen, bodyLen, outLen;
  };
  // Each case breaks one rule only. The output length must match exactly, so one byte too many is
  // refused as well, and 48 is the right length for an empty body, which leaves the emptiness as
  // the sole reason.
  const Case cases[] = {
      {"output one short", 16, 20, frameLength(20) - 1},
      {"output one long", 16, 20, frameLength(20) + 1},
      {"15-byte header", 15, 20, frameLength(20)},
      {"empty body", 16, 0, 48},
  };
  for (const auto& c : cases) {
    Bytes out(c.outLen);
    EXPECT_EQ(encrypt(link->a, ByteView(header).first(c.headerLen),
                      ByteView(body).first(c.bodyLen), out),
              RlpxStatus::InvalidArgument)
        << c.what;
  }
  EXPECT_TRUE(sameState(link->a, before));
  Bytes got;
  // The receiver accepts the next frame only if the refused calls moved none of the sender's
  // cipher or MAC state.
  EXPECT_EQ(receive(link->b, encryptMsg(body, link->a), got), RlpxStatus::Success);
  EXPECT_EQ(got, body);
}

// A header announcing no body passes its MAC but the body step refuses it.
TEST(RlpxFrame, ZeroSizeHeaderIsRefusedByBody) {
  auto link = fixedLink();
  const uint8_t header[16] = {0, 0, 0, 0xC2, 0x80, 0x80};
  const Bytes body(16, 0);
  Bytes frame(frameLength(16));
  // encrypt does not compare the size in the header with the body it is given, which is how a
  // header of size 0 can go out in front of 16 bytes.
  ASSERT_EQ(encrypt(link->a, ByteView(header, 16), body, frame), RlpxStatus::Success);
  uint64_t size = 99;
  ASSERT_EQ(decryptHeaderAndGetMsgSize(link->b, ByteView(frame).first(32), size),
            RlpxStatus::Success);
  EXPECT_EQ(size, 0u);
  Bytes out(16);
  std::size_t outlen = 3;
  EXPECT_EQ(decryptBody(link->b, ByteView(frame).subspan(32), size, out, outlen),
            RlpxStatus::InvalidArgument);
  EXPECT_EQ(outlen, 0u);
}

// Too large a message is a recoverable error that leaves the sender usable.
TEST(RlpxFrame, SizeLimits) {
  auto link = fixedLink();
  const Bytes largest(MaxRlpxFrameBodySize, 0x33);
  const Bytes f = encryptMsg(largest, link->a);
  ASSERT_EQ(f.size(), frameLength(MaxRlpxFrameBodySize));
  uint8_t header[16];
  ASSERT_EQ(decryptHeader(link->b, ByteView(f).first(32), header), RlpxStatus::Success);
  // The largest body fills all three size bytes, so one byte more could not be announced in the
  // header.
  EXPECT_EQ(header[0], 0xFF);
  EXPECT_EQ(header[1], 0xFF);
  EXPECT_EQ(header[2], 0xFF);

  // The first link is out of step by now, since its receiver has read a header but not the body
  // that follows, so the rest needs a new one.
  auto fresh = fixedLink();
  const SecretState before = fresh->a;
  const Bytes tooLarge(MaxRlpxFrameBodySize + 1, 0x33);
  // Caught by its base class so that the reported type name and text can be checked too.
  try {
    (void)encryptMsg(tooLarge, fresh->a);
    FAIL() << "no OverflowError";
  } catch (const toolbin::CatchableError& e) {
    EXPECT_STREQ(e.typeName(), "OverflowError");
    EXPECT_STREQ(e.what(), "RLPx message size exceeds limit");
  }
  EXPECT_TRUE(sameState(fresh->a, before));
  Bytes got;
  EXPECT_EQ(receive(fresh->b, encryptMsg(message(8), fresh->a), got), RlpxStatus::Success);
  EXPECT_EQ(got, message(8));

  // An empty message is the caller's bug, not a peer's.
  EXPECT_THROW((void)encryptMsg(ByteView{}, fresh->a), toolbin::AssertionDefect);
}

TEST(RlpxFrame, StatusNamesAndWipe) {
  EXPECT_STREQ(name(RlpxStatus::Success), "Success");
  EXPECT_STREQ(name(RlpxStatus::MacMismatch), "MacMismatch");
  EXPECT_STREQ(name(RlpxStatus::IncompleteFrame), "IncompleteFrame");
  EXPECT_STREQ(name(RlpxStatus::InvalidArgument), "InvalidArgument");
  // The value 2 belongs to no status: name() gives a fixed text for it, while appendValueText
  // writes the number itself with a note.
  EXPECT_STREQ(name(static_cast<RlpxStatus>(2)), "RlpxStatus(unknown)");
  std::string text;
  scrivel::appendValueText(text, RlpxStatus::MacMismatch);
  scrivel::appendValueText(text, static_cast<RlpxStatus>(2));
  EXPECT_EQ(text, "MacMismatch2 (invalid data!)");

  auto link = fixedLink();
  burnMem(link->a);
  const auto* p = reinterpret_cast<const uint8_t*>(&link->a);
  bool zero = true;
  // Looks at the whole object byte by byte, so key material left in any member or in padding would
  // show.
  for (std::size_t i = 0; i < sizeof(SecretState); ++i) zero = zero && p[i] == 0;
  EXPECT_TRUE(zero);
}

}  // namespace
