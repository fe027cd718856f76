// WebSocket framing (RFC 6455 section 5.7 examples), masking keys, pieces of
// large frames, serialised sends and the client's call and close.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "horlo/syscalls.hpp"

#include "ciphra/sysrand.hpp"
#include "json_rpc/clients/websocketclient.hpp"
#include "support/stream_pair.hpp"

namespace json_rpc {
namespace {

using horlo::Rc;
using toolbin::Bytes;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills a request of whatever length by repeating the four bytes and reports it as fully served,
// as getrandom does. That makes masked frames predictable.
long fixedKey(void* buf, std::size_t len, unsigned) {
  static const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};  // the key of the RFC's examples
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) p[i] = key[i % 4];
  return long(len);
}

// Fails in the manner of a system call: -1 as the result and the reason in errno.
long brokenSource(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

// Replaces the random source for one test.
struct RandomSource {
  // The reset comes last, so the generator starts afresh with the replaced hooks in place.
  explicit RandomSource(ciphra::detail::GetrandomFn fn, const char* urandom = nullptr) {
    ciphra::detail::setGetrandomForTests(fn);
    ciphra::detail::setUrandomPathForTests(urandom);
    ciphra::detail::resetSystemRngForTests();
  }
  // Puts back the defaults and resets once more, so a fixed or broken source can't reach a later
  // test, even when an assertion leaves the body early.
  ~RandomSource() {
    ciphra::detail::setGetrandomForTests(nullptr);
    ciphra::detail::setUrandomPathForTests(nullptr);
    ciphra::detail::resetSystemRngForTests();
  }
};

WebSocketFrame frame(bool fin, Opcode op, bool mask, const std::string& data) {
  WebSocketFrame f;
  f.fin = fin;
  f.opcode = op;
  f.mask = mask;
  f.data = bytesOf(data);
  return f;
}

TEST(WsFramingTest, TheExamplesOfTheRfc) {
  RandomSource source(fixedKey);
  // The first byte joins the final flag 0x80 with the opcode; the second joins the mask flag 0x80
  // with the length. Masking XORs the data with the key, which repeats every four bytes: 0x48 ^
  // 0x37 gives 0x7f, and the fifth byte uses 0x37 again, 0x6f ^ 0x37 = 0x58. An empty masked frame
  // still carries its key.
  const struct {
    WebSocketFrame in;
    Bytes out;
  } cases[] = {
      {frame(true, Opcode::Text, false, "Hello"), {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}},
      {frame(true, Opcode::Text, true, "Hello"),
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}},
      {frame(false, Opcode::Text, false, "Hel"), {0x01, 0x03, 0x48, 0x65, 0x6c}},
      {frame(true, Opcode::Cont, false, "lo"), {0x80, 0x02, 0x6c, 0x6f}},
      {frame(true, Opcode::Ping, false, "Hello"), {0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}},
      {frame(true, Opcode::Pong, true, "Hello"),
       {0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}},
      {frame(true, Opcode::Text, false, ""), {0x81, 0x00}},
      {frame(true, Opcode::Text, true, ""), {0x81, 0x80, 0x37, 0xfa, 0x21, 0x3d}},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeFrame(c.in), c.out);

  WebSocketFrame reserved = frame(false, Opcode::Binary, false, "x");
  // The reserved bits are set in the frame but do not reach the wire: the first byte is the bare
  // opcode 0x02.
  reserved.rsv1 = reserved.rsv2 = reserved.rsv3 = true;
  EXPECT_EQ(encodeFrame(reserved)[0], 0x02);
}

TEST(WsFramingTest, LengthCodesAtTheirBoundaries) {
  // Up to 125 the length fits in the second byte. From 126 to 65535 that byte is 126 and two bytes
  // follow; beyond that it is 127 and eight bytes follow, high byte first. The rows sit on both
  // sides of each change, and 256 would expose swapped bytes.
  const struct {
    size_t length;
    Bytes header;
  } cases[] = {
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 0x7e}},
      {256, {0x82, 126, 0x01, 0x00}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes out = encodeFrame(frame(true, Opcode::Binary, false, std::string(c.length, 'z')));
    ASSERT_EQ(out.size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.header.size())), c.header) << c.length;
  }
}

TEST(WsFramingTest, MaskedFramesUnmaskToTheTextWithFreshKeys) {
  const std::string text = "{\"jsonrpc\":\"2.0\"}";
  const WebSocketFrame f = frame(true, Opcode::Text, true, text);
  std::set<Bytes> keys;
  for (int i = 0; i < 4; ++i) {
    const Bytes out = encodeFrame(f);
    // Two header bytes, the four-byte key, then the text. Its 17 bytes are short enough to need no
    // extended length.
    ASSERT_EQ(out.size(), 2 + 4 + text.size());
    EXPECT_EQ(out[1], 0x80 | text.size());
    const Bytes key(out.begin() + 2, out.begin() + 6);
    keys.insert(key);
    std::string back;
    for (size_t j = 0; j < text.size(); ++j) back.push_back(char(out[6 + j] ^ key[j % 4]));
    EXPECT_EQ(back, text);
  }
  // Each frame must draw a new key, even when the same frame is encoded again.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(f.data, bytesOf(text));  // the frame itself is left as it was
}

TEST(WsFramingTest, AFailingRandomSourceRaisesInsteadOfAWeakKey) {
  // Both the random call and the device path are made to fail, so no source is left from which a
  // key could come.
  RandomSource source(brokenSource, "/nonexistent/urandom");
  EXPECT_THROW(genMaskKey(), toolbin::ValueError);
  EXPECT_THROW(encodeFrame(frame(true, Opcode::Text, true, "x")), toolbin::ValueError);
  EXPECT_EQ(encodeFrame(frame(true, Opcode::Text, false, "x")).size(), 3u);  // unmasked frames need no key
}

class WebSocketSendTest : public horlo::testing::StreamPairFixture {
protected:
  // Masking is off unless asked for, so most tests can predict the exact bytes on the wire.
  Rc<WebSocket> socketOn(const Rc<horlo::StreamTransport>& t, bool mask = false) {
    Rc<WebSocket> ws = horlo::makeRc<WebSocket>();
    ws->transp = t;
    ws->maskFrames = mask;
    return ws;
  }
  // Runs the loop until `count` bytes have arrived at `peer`.
  Bytes receive(const Rc<horlo::StreamTransport>&, const Rc<horlo::StreamTransport>& peer, size_t count) {
    // One read on the peer drives the whole exchange, because the sender's pieces go out while
    // runUntil turns the loop. A read that fails or doesn't finish gives an empty result, which
    // the size checks of the callers catch.
    auto r = horlo::read(peer, int64_t(count));
    const bool done = runUntil([&] { return r.finished(); }, 20000);
    EXPECT_TRUE(done);
    return r.completed() ? r.read() : Bytes{};
  }
};

// The lengths the system's send is asked for, while it is alive.
struct SendSizes {
  // Static because the replacement for send is a lambda without captures, as a plain function
  // pointer requires, and so can't reach a member of the object.
  static inline std::vector<size_t> sizes;
  // Initialised before the constructor body runs, so it holds the table as it was before send is
  // replaced.
  horlo::SysCalls saved = horlo::sys();
  SendSizes() {
    sizes.clear();
    horlo::sys().send = [](int fd, const void* b, size_t n, int f) -> ssize_t {
      sizes.push_back(n);
      return horlo::libcSysCalls().send(fd, b, n, f);
    };
  }
  ~SendSizes() { horlo::sys() = saved; }
};

TEST_F(WebSocketSendTest, ALargeFrameGoesOutInPiecesOfOneMebibyte) {
  auto [mine, peer] = makePair();
  auto ws = socketOn(mine);
  // Two pieces of 1,048,576 bytes and one byte more. The header takes 10 of these bytes, which
  // leaves a text of 2,097,143 bytes, or 0x1ffff7, the length checked in the header below.
  const std::string text(2097153 - 10, 'm');  // a frame of 2,097,153 bytes
  SendSizes sends;
  auto sent = send(ws, text, Opcode::Text);
  // Only the first piece is queued until it has been written.
  ASSERT_EQ(mine->queue.size(), 1u);
  EXPECT_EQ(mine->queue.front().buflen, 1048576);
  const Bytes got = receive(mine, peer, 10 + text.size());
  ASSERT_EQ(got.size(), 10 + text.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), (Bytes{0x81, 127, 0, 0, 0, 0, 0, 0x1f, 0xff, 0xf7}));
  EXPECT_TRUE(runUntil([&] { return sent.finished(); }, 50));
  EXPECT_TRUE(sent.completed());
  // No write asked for more than one piece, and the last byte went alone.
  ASSERT_FALSE(SendSizes::sizes.empty());
  // The system may accept less than it is offered, so the number of sends is not fixed; only their
  // upper bound is.
  for (size_t n : SendSizes::sizes) EXPECT_LE(n, 1048576u);
  EXPECT_EQ(SendSizes::sizes.back(), 1u);
}

TEST_F(WebSocketSendTest, SendsOnOneConnectionNeverInterleave) {
  auto [mine, peer] = makePair();
  auto ws = socketOn(mine);
  // Each large text needs more than one piece, so there is a gap between pieces into which another
  // send could slip if they were not serialised.
  const std::string a(1500000, 'a'), b(1500000, 'b'), c = "small";
  // All three are started before the loop runs, so the later ones have to queue behind the first;
  // the bytes must come out in the order of the calls.
  auto first = send(ws, a, Opcode::Text);
  auto second = send(ws, b, Opcode::Binary);
  auto third = send(ws, c, Opcode::Text);
  WebSocketFrame fa = frame(true, Opcode::Text, false, a), fb = frame(true, Opcode::Binary, false, b),
                 fc = frame(true, Opcode::Text, false, c);
  Bytes expected = encodeFrame(fa);
  const Bytes eb = encodeFrame(fb), ec = encodeFrame(fc);
  expected.insert(expected.end(), eb.begin(), eb.end());
  expected.insert(expected.end(), ec.begin(), ec.end());
  const Bytes got = receive(mine, peer, expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print some three million bytes.
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(runUntil([&] { return third.finished(); }, 50));
  EXPECT_TRUE(first.completed() && second.completed() && third.completed());
}

TEST_F(WebSocketSendTest, AFailedSendLetsTheNextOneGo) {
  auto [mine, peer] = makePair();
  auto ws = socketOn(mine, true);
  Rc<WebSocket> dead = socketOn(mine);
  {
    // The socket masks its frames, so the send needs a key and fails at once, before a byte is
    // queued.
    RandomSource source(brokenSource, "/nonexistent/urandom");
    auto failing = send(ws, "x", Opcode::Text);
    EXPECT_TRUE(failing.failed());
  }
  // The source works again here. If the failed send had kept its turn on the connection, this one
  // would wait forever.
  auto next = send(ws, "ok", Opcode::Text);
  // Two header bytes, four of key and the two letters; nothing of the failed send comes before
  // them.
  const Bytes got = receive(mine, peer, 2 + 4 + 2);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_TRUE(runUntil([&] { return next.finished(); }, 50));
  EXPECT_TRUE(next.completed());
}

TEST_F(WebSocketSendTest, TheClientSendsOneTextFramePerCall) {
  auto [mine, peer] = makePair();
  Rc<RpcWebSocketClient> c = horlo::makeRc<RpcWebSocketClient>();
  initRpcClient(*c);
  // Fails for want of a transport but uses up id 1, which is why the next request carries id 2.
  auto none = c->call("shh_post", Json::array());
  EXPECT_EQ(errorOf(none), "Transport is not initialised (missing a call to connect?)");
  EXPECT_TRUE(c->awaiting.empty());

  c->transport = socketOn(mine);
  auto f = c->call("shh_post", Json::array());
  const std::string line = R"({"jsonrpc":"2.0","method":"shh_post","params":[],"id":2})"
                           "\r\n";
  const Bytes got = receive(mine, peer, 2 + line.size());
  ASSERT_EQ(got.size(), 2 + line.size());
  EXPECT_EQ(got[0], 0x81);
  // The bare length, without the 0x80 flag, shows an unmasked frame. At 58 bytes the line needs no
  // extended length.
  EXPECT_EQ(got[1], line.size());
  EXPECT_EQ(std::string(got.begin() + 2, got.end()), line);
  processMessage(*c, R"({"jsonrpc":"2.0","id":2,"result":"done"})");
  ASSERT_TRUE(runUntil([&] { return f.finished(); }, 50));
  EXPECT_EQ(toJsonText(*f.read().result), R"("done")");
  EXPECT_TRUE(c->awaiting.empty());

  // Closes the stream underneath the socket while the client keeps its transport, so the next call
  // fails when it tries to send and must remove its own entry.
  close(mine);
  auto failed = c->call("shh_post", Json::array());
  ASSERT_TRUE(runUntil([&] { return failed.finished(); }, 50));
  EXPECT_EQ(errorOf(failed), "Transport is already closed!");
  EXPECT_TRUE(c->awaiting.empty());
}

TEST_F(WebSocketSendTest, CloseCancelsOnlyARunningLoop) {
  Rc<RpcWebSocketClient> c = horlo::makeRc<RpcWebSocketClient>();
  initRpcClient(*c);
  // A future made by hand takes the place of a running receive loop, so its state shows directly
  // whether close cancelled it.
  c->loop = horlo::newFuture<void>("test.loop");
  EXPECT_TRUE(c->close().completed());  // no transport: nothing is cancelled
  EXPECT_FALSE(c->loop.finished());

  auto [mine, peer] = makePair();
  c->transport = socketOn(mine);
  EXPECT_TRUE(c->close().completed());
  EXPECT_TRUE(c->loop.cancelled());
  EXPECT_TRUE(c->close().completed());  // already ended: no second cancellation

  c->loop = horlo::newFuture<void>("test.loop.done");
  // A loop that ended by itself must stay completed; close may not turn it into a cancelled one.
  c->loop.complete();
  EXPECT_TRUE(c->close().completed());
  EXPECT_TRUE(c->loop.completed());
  // An empty future, as on a client whose loop was never started, must be accepted as well.
  c->loop = {};
  EXPECT_TRUE(c->close().completed());
  // Closing the client ends only its loop; the stream underneath is still open afterwards.
  EXPECT_FALSE(horlo::closed(mine));
}

}  // namespace
}  // namespace json_rpc
