// Stream transport reads: read-ahead, readExactly, readUntil, errors, closing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "support/fake_syscalls.hpp"
#include "support/stream_pair.hpp"

namespace horlo {
namespace {

using testing::FakeSys;
using TS = TransportState;

class StreamReadTest : public testing::StreamPairFixture {
protected:
  // Raw bytes from the peer's socket, bypassing its write queue.
  static void rawSend(const Rc<StreamTransport>& t, const std::string& s) {
    ASSERT_EQ(::send(t->fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
};

TEST_F(StreamReadTest, NewTransportReadsNothingUntilAReadWaits) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  EXPECT_EQ(s->state, (TransportStateSet{TS::ReadPaused, TS::WritePaused}));
  rawSend(c, "hello");
  runTurns(2);
  EXPECT_EQ(s->offset, 0);
  char buf[5];
  auto r = readExactly(s, buf, 5);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
  EXPECT_TRUE(r.completed());
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(StreamReadTest, BufferedReadsMakeNoSystemCall) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  rawSend(c, "abcdefgh");
  char buf[8];
  auto first = readExactly(s, buf, 2);
  ASSERT_TRUE(runUntil([&] { return first.finished() && s->offset == 6; }, 20));
  FakeSys fake;
  auto zero = readExactly(s, buf, 0);
  EXPECT_TRUE(zero.completed());
  auto r = readExactly(s, buf, 4);
  EXPECT_TRUE(r.completed());  // served from the buffer inside the call
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(s->offset, 2);
  EXPECT_EQ(FakeSys::recv.calls, 0);
}

TEST_F(StreamReadTest, EndOfStreamWithPartialDataIsIncomplete) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  rawSend(c, "xyz");
  ::shutdown(c->fd, SHUT_WR);
  char buf[5] = {};
  auto r = readExactly(s, buf, 5);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
  EXPECT_EQ(errorOf(r), "Data incomplete!");
  EXPECT_EQ(std::string(buf, 3), "xyz");
  EXPECT_TRUE(atEof(*s));
  auto again = readUntil(s, buf, 5, {'\n'});
  EXPECT_EQ(errorOf(again), "Data incomplete!");
}

TEST_F(StreamReadTest, ReceiveErrorsComeAfterBufferedDataAndResetIsEndOfStream) {
  {
    auto pr = makePair();
  auto c = pr.first, s = pr.second;
    rawSend(c, "ab");
    char buf[4];
    auto pre = readExactly(s, buf, 1);
    ASSERT_TRUE(runUntil([&] { return pre.finished() && s->offset == 1; }, 20));
    FakeSys fake;
    FakeSys::recv.plan(EIO);
    auto r = readExactly(s, buf, 3);  // takes "b", waits, the receive fails
    rawSend(c, "z");
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_EQ(buf[0], 'b');
    ASSERT_TRUE(r.failed());
    EXPECT_THROW(std::rethrow_exception(r.readError()), TransportOsError);
    EXPECT_TRUE(s->state.has(TS::ReadError));
    auto later = readExactly(s, buf, 1);  // the error was taken: still fails
    EXPECT_TRUE(later.failed());
  }
  {
    auto pr = makePair();
  auto c = pr.first, s = pr.second;
    FakeSys fake;
    FakeSys::recv.plan(ECONNRESET);
    char buf[4];
    auto r = readExactly(s, buf, 1);
    rawSend(c, "x");
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_EQ(errorOf(r), "Data incomplete!");
  }
}

TEST_F(StreamReadTest, NotReadyAfterReadinessKeepsWaiting) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  FakeSys::recv.plan(EAGAIN);
  char buf[3];
  auto r = readExactly(s, buf, 3);
  rawSend(c, "abc");
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
  EXPECT_TRUE(r.completed());
  EXPECT_EQ(FakeSys::recv.times, 0);
  EXPECT_FALSE(s->state.has(TS::ReadError));
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(StreamReadTest, ReadUntilCases) {
  const toolbin::Bytes crlf2{'\r', '\n', '\r', '\n'};
  const toolbin::Bytes crlf{'\r', '\n'};
  struct Case {
    std::vector<std::string> fills;
    toolbin::Bytes sep;
    int64_t limit;
    int64_t expect;  // -1: limit error
    std::string copied;
  } cases[] = {
      // a second CR in a row resets the match without starting a new one
      {{"\r\n\r\r\n\r\n", "\r\n\r\n"}, crlf2, 100, 9, "\r\n\r\r\n\r\n\r\n"},
      {{"GET / HTTP/1.1\r\n\r", "\nrest"}, crlf2, 100, 18, "GET / HTTP/1.1\r\n\r\n"},  // split over fills
      {{"ab\r\n"}, crlf, 4, 4, "ab\r\n"},
      {{"abc\r\n"}, crlf, 4, -1, "abc\r"},
  };
  for (auto& cs : cases) {
    auto pr = makePair();
  auto c = pr.first, s = pr.second;
    char buf[128] = {};
    auto r = readUntil(s, buf, cs.limit, cs.sep);
    for (auto& f : cs.fills) {
      rawSend(c, f);
      runUntil([&] { return r.finished(); }, 5);
    }
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    if (cs.expect < 0) {
      EXPECT_EQ(errorOf(r), "Limit reached!");
    } else {
      EXPECT_EQ(r.read(), cs.expect);
    }
    EXPECT_EQ(std::string(buf, cs.copied.size()), cs.copied);
  }
}

// Separators at and past the inline size, split over two fills, with a false
// start that shares their first bytes.
TEST_F(StreamReadTest, ReadUntilLongSeparators) {
  for (size_t len : {Separator::kInline, Separator::kInline + 1, size_t{40}}) {
    SCOPED_TRACE(len);
    std::string sep;
    for (size_t i = 0; i < len; ++i) sep.push_back(char('A' + i % 26));
    const std::string falseStart = sep.substr(0, len - 1) + "#";
    const std::string text = "x" + falseStart + sep;
    auto pr = makePair();
    auto c = pr.first, s = pr.second;
    char buf[128] = {};
    auto r = readUntil(s, buf, 128, Separator(sep));
    rawSend(c, text.substr(0, text.size() - 3));
    runUntil([&] { return r.finished(); }, 5);
    EXPECT_FALSE(r.finished());
    rawSend(c, text.substr(text.size() - 3) + "tail");
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_EQ(r.read(), int64_t(text.size()));
    EXPECT_EQ(std::string(buf, text.size()), text);
  }
}

TEST_F(StreamReadTest, BytesAfterTheSeparatorStayForTheNextRead) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  rawSend(c, "head\r\nbody");
  char buf[16];
  auto r = readUntil(s, buf, 16, {'\r', '\n'});
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
  EXPECT_EQ(r.read(), 6);
  char body[4];
  auto b = readExactly(s, body, 4);
  EXPECT_TRUE(b.completed());
  EXPECT_EQ(std::string(body, 4), "body");
}

TEST_F(StreamReadTest, OneWaitingReadAtATimeAndClosingEndsIt) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  char a[4], b[4];
  auto r1 = readExactly(s, a, 4);
  auto r2 = readExactly(s, b, 4);
  EXPECT_EQ(errorOf(r2), "Read operation already pending!");
  EXPECT_FALSE(r1.finished());
  close(s);
  ASSERT_TRUE(runUntil([&] { return r1.finished(); }, 5));
  EXPECT_EQ(errorOf(r1), "Data incomplete!");
  auto r3 = readExactly(s, a, 1);
  EXPECT_EQ(errorOf(r3), "Transport is already closed!");
}

TEST_F(StreamReadTest, CancelledReadFreesTheSlot) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  char buf[4];
  auto r = readExactly(s, buf, 4);
  r.cancel();
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 5));
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(bool(s->reader));
  rawSend(c, "next");
  auto again = readExactly(s, buf, 4);
  ASSERT_TRUE(runUntil([&] { return again.finished(); }, 20));
  EXPECT_TRUE(again.completed());
  EXPECT_EQ(std::string(buf, 4), "next");
}

TEST_F(StreamReadTest, FullBufferPausesReadingUntilDrained) {
  auto pr = makePair(8);
  auto c = pr.first, s = pr.second;
  rawSend(s, "0123456789abcdef");
  char one[1];
  auto r = readExactly(c, one, 1);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
  ASSERT_TRUE(runUntil([&] { return c->offset == 7 && c->state.has(TS::ReadPaused); }, 20));
  runTurns(2);
  EXPECT_EQ(c->offset, 7);  // paused: the rest waits in the socket
  char rest[15];
  auto all = readExactly(c, rest, 15);
  ASSERT_TRUE(runUntil([&] { return all.finished(); }, 40));
  EXPECT_EQ(std::string(rest, 15), "123456789abcdef");
}

// A nested turn (waitFor inside a callback) queues a second copy of the read
// callback; when the first copy fills the buffer, the second must not take the
// zero-length receive for the end of the stream.
void nestedTurn(void*, void*) { poll(); }

TEST_F(StreamReadTest, SecondReadinessCopyAfterTheBufferFilledIsNotEndOfStream) {
  auto pr = makePair(8);
  auto c = pr.first, s = pr.second;
  rawSend(s, "0123456789abcdef");
  char all[16];
  auto r = readExactly(c, all, 16);
  callSoon(CallbackProc{nestedTurn}, nullptr);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 40));
  ASSERT_TRUE(r.completed()) << errorOf(r);
  EXPECT_EQ(std::string(all, 16), "0123456789abcdef");
  EXPECT_FALSE(c->state.has(TS::ReadEof));
  // The stream goes on.
  rawSend(s, "tail");
  char tail[4];
  auto more = readExactly(c, tail, 4);
  ASSERT_TRUE(runUntil([&] { return more.finished(); }, 40));
  ASSERT_TRUE(more.completed()) << errorOf(more);
  EXPECT_EQ(std::string(tail, 4), "tail");
}

TEST_F(StreamReadTest, AddressesAreAskedOnce) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  FakeSys fake;
  TransportAddress l1 = localAddress(c);
  TransportAddress l2 = localAddress(c);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(FakeSys::getsockname.calls, 1);
  EXPECT_EQ(remoteAddress(c), server->local);
  EXPECT_EQ(remoteAddress(s), l1);
  c->kind = TransportKind::Pipe;
  try {
    localAddress(c);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "Socket required!");
  }
  c->kind = TransportKind::Socket;
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// A node started with stdin closed gets descriptor 0 for a socket; it must
// work like any other.
TEST_F(StreamReadTest, DescriptorZeroIsAValidSocket) {
  int savedStdin = ::dup(0);
  ::close(0);
  auto pr = makePair();  // the first new descriptor is 0
  auto c = pr.first, s = pr.second;
  bool zeroUsed = c->fd == 0 || s->fd == 0 || server->sock == 0;
  rawSend(c, "zero");
  rawSend(s, "back");
  char a[4], b[4];
  auto r1 = readExactly(s, a, 4);
  auto r2 = readExactly(c, b, 4);
  bool done = runUntil([&] { return r1.finished() && r2.finished(); }, 20);
  close(c);
  close(s);
  runTurns(3);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_TRUE(zeroUsed);
  ASSERT_TRUE(done);
  EXPECT_TRUE(r1.completed());
  EXPECT_TRUE(r2.completed());
  EXPECT_EQ(std::string(a, 4), "zero");
  EXPECT_EQ(std::string(b, 4), "back");
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// The HTTP server's pattern: a read under a timeout that runs out.
TEST_F(StreamReadTest, ATimedOutReadLeavesTheTransportReadable) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  char buf[4];
  auto r = readExactly(s, buf, 4);
  auto w = withTimeout(r, milliseconds(1));
  ASSERT_TRUE(runUntil([&] { return w.finished() && r.finished(); }, 200));
  EXPECT_FALSE(w.read());
  EXPECT_TRUE(r.cancelled());
  rawSend(c, "late");
  auto again = readExactly(s, buf, 4);
  ASSERT_TRUE(runUntil([&] { return again.finished(); }, 20));
  EXPECT_TRUE(again.completed());
  EXPECT_EQ(std::string(buf, 4), "late");
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// A read of a buffer's worth or more that finds the buffer empty receives
// straight into the caller's memory; every way it can end behaves as a read
// through the buffer does.
TEST_F(StreamReadTest, LargeReadsReceiveIntoCallerMemory) {
  struct Case {
    const char* what;
    std::vector<std::string> fills;
    enum End { None, Shutdown, RecvError, Close, Cancel } end;
    const char* error;  // "" for a completed read
    const char* landed;
  } cases[] = {
      {"in several fills", {"0123456", "789abcdef"}, Case::None, "", "0123456789abcdef"},
      {"end of stream after part", {"0123"}, Case::Shutdown, "Data incomplete!", "0123"},
      {"receive error", {"ab"}, Case::RecvError, "(5) Input/output error", ""},
      {"closed while waiting", {}, Case::Close, "Data incomplete!", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto pr = makePair(8);
    auto c = pr.first, s = pr.second;
    char got[16] = {};
    auto r = readExactly(c, got, 16);
    FakeSys fake;
    for (const std::string& f : k.fills) {
      rawSend(s, f);
      runTurns(2);
    }
    EXPECT_EQ(c->offset, 0);  // nothing went through the buffer
    if (k.end == Case::Shutdown) ::shutdown(s->fd, SHUT_WR);
    if (k.end == Case::RecvError) {
      FakeSys::recv.plan(EIO);
      rawSend(s, "z");
    }
    if (k.end == Case::Close) close(c);
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_EQ(r.failed() ? errorOf(r) : std::string(), k.error);
    EXPECT_EQ(std::string(got, strlen(k.landed)), k.landed);
    EXPECT_FALSE(c->reader);
  }
}

TEST_F(StreamReadTest, CancelledLargeReadNoLongerWritesCallerMemory) {
  auto pr = makePair(8);
  auto c = pr.first, s = pr.second;
  char got[16] = {};
  auto r = readExactly(c, got, 16);
  r.cancel();
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(c->reader);
  rawSend(s, "0123456789abcdef");
  runTurns(3);
  EXPECT_EQ(std::string(got, 1), std::string(1, '\0'));
  char next[4];
  auto again = readExactly(c, next, 4);  // through the buffer, from the start
  ASSERT_TRUE(runUntil([&] { return again.finished(); }, 20));
  EXPECT_EQ(std::string(next, 4), "0123");
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

// A readExactly smaller than the buffer and a readUntil that wait are
// finished by the read callback itself; every way they can end leaves the
// caller's memory and the transport as a read through the buffer does.
TEST_F(StreamReadTest, ReadsFinishedByTheReadCallbackEndAsBufferedReads) {
  struct Case {
    const char* what;
    bool until;  // readUntil of "\r\n" with a limit of 16, else readExactly of 6
    std::vector<std::string> fills;
    enum End { None, Shutdown, RecvError, Close } end;
    const char* error;  // "" for a completed read
    const char* landed;
    int64_t count;
  } cases[] = {
      {"exact in several fills", false, {"ab", "cdef"}, Case::None, "", "abcdef", 6},
      {"exact, end of stream after part", false, {"abc"}, Case::Shutdown, "Data incomplete!", "abc", 0},
      {"exact, receive error after part", false, {"ab"}, Case::RecvError, "(5) Input/output error", "ab", 0},
      {"exact, closed after part", false, {"ab"}, Case::Close, "Data incomplete!", "ab", 0},
      // longer than the 8-byte buffer: it fills, pauses and is resumed
      {"until over a full buffer", true, {"0123456789ab\r", "\n"}, Case::None, "", "0123456789ab\r\n", 14},
      {"until, limit", true, {"0123456789abcdefgh"}, Case::None, "Limit reached!", "0123456789abcdef", 0},
      {"until, end of stream", true, {"abc\r"}, Case::Shutdown, "Data incomplete!", "abc\r", 0},
      {"until, receive error", true, {"ab"}, Case::RecvError, "(5) Input/output error", "ab", 0},
      {"until, closed", true, {"ab"}, Case::Close, "Data incomplete!", "ab", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto pr = makePair(8);
    auto c = pr.first, s = pr.second;
    char got[20] = {};
    Future<void> exact;
    Future<int64_t> until;
    if (k.until) {
      until = readUntil(c, got, 16, {'\r', '\n'});
    } else {
      exact = readExactly(c, got, 6);
    }
    FakeSys fake;
    for (const std::string& f : k.fills) {
      rawSend(s, f);
      runTurns(2);
    }
    if (k.end == Case::Shutdown) ::shutdown(s->fd, SHUT_WR);
    if (k.end == Case::RecvError) {
      FakeSys::recv.plan(EIO);
      rawSend(s, "z");
    }
    if (k.end == Case::Close) close(c);
    ASSERT_TRUE(runUntil([&] { return k.until ? until.finished() : exact.finished(); }, 20));
    if (k.until) {
      EXPECT_EQ(until.failed() ? errorOf(until) : std::string(), k.error);
      if (until.completed()) {
        EXPECT_EQ(until.read(), k.count);
      }
    } else {
      EXPECT_EQ(exact.failed() ? errorOf(exact) : std::string(), k.error);
    }
    EXPECT_EQ(std::string(got, strlen(k.landed)), k.landed);
    EXPECT_FALSE(c->reader);
    EXPECT_FALSE(c->until);
  }
}

// A cancelled wait loses what it had gathered and gives up its slot at once;
// while it waits, no other read may start.
TEST_F(StreamReadTest, CancelledShortReadsDropWhatTheyGathered) {
  for (bool untilRead : {false, true}) {
    SCOPED_TRACE(untilRead ? "readUntil" : "readExactly");
    auto pr = makePair(8);
    auto c = pr.first, s = pr.second;
    char got[8] = {};
    Future<void> exact;
    Future<int64_t> until;
    if (untilRead) {
      until = readUntil(c, got, 8, {'\n'});
    } else {
      exact = readExactly(c, got, 4);
    }
    char other[4];
    EXPECT_EQ(errorOf(readExactly(c, other, 1)), "Read operation already pending!");
    EXPECT_EQ(errorOf(readUntil(c, other, 4, {'\n'})), "Read operation already pending!");
    rawSend(s, "ab");
    runTurns(2);
    EXPECT_FALSE(untilRead ? until.finished() : exact.finished());
    if (untilRead) {
      until.cancel();
    } else {
      exact.cancel();
    }
    EXPECT_TRUE(untilRead ? until.cancelled() : exact.cancelled());
    EXPECT_FALSE(c->reader);
    EXPECT_FALSE(c->until);
    rawSend(s, "wxyz");
    char next[4];
    auto again = readExactly(c, next, 4);
    ASSERT_TRUE(runUntil([&] { return again.finished(); }, 20));
    EXPECT_EQ(std::string(next, 4), "wxyz");
  }
}

Future<void> echoOnce(Rc<StreamTransport> t) {
  uint8_t buf[64];
  co_await readExactly(t, buf, 64);
  write(t, buf, 64);
}

// A round trip (write, the peer's read and answer, our read) costs the loop a
// turn to send, one for the peer's read to arrive, one for the peer to resume
// and answer, one to send that, one for the answer to arrive and one for us
// to resume: no turn more.
TEST_F(StreamReadTest, ARoundTripTakesSixTurns) {
  auto pr = makePair();
  auto c = pr.first, s = pr.second;
  uint8_t msg[64] = {7}, back[64] = {};
  for (int trip = 0; trip < 3; ++trip) {
    Future<void> echo = echoOnce(s);
    uint64_t t0 = turns();
    write(c, msg, 64);
    auto r = readExactly(c, back, 64);
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 50));
    EXPECT_EQ(turns() - t0, 5u) << trip;  // the sixth resumes whoever awaits r
    EXPECT_EQ(back[0], 7);
    EXPECT_TRUE(echo.completed());
  }
}

// waitForInput ends on bytes or on the end of reading, takes no byte, and a
// cancelled wait leaves the transport to the next read.
TEST_F(StreamReadTest, WaitForInputTakesNoByte) {
  {
    auto pr = makePair();
    auto c = pr.first, s = pr.second;
    auto w = waitForInput(s);
    runTurns(3);
    EXPECT_FALSE(w.finished());
    EXPECT_EQ(errorOf(waitForInput(s)), "Read operation already pending!");
    rawSend(c, "next");
    ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
    ASSERT_TRUE(w.completed());
    EXPECT_EQ(w.read(), Input::Bytes);
    EXPECT_FALSE(atEof(*s));
    auto again = waitForInput(s);
    ASSERT_TRUE(again.completed());  // bytes in: at once
    EXPECT_EQ(again.read(), Input::Bytes);
    char buf[4];
    auto r = readExactly(s, buf, 4);
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_EQ(std::string(buf, 4), "next");
  }
  {
    auto pr = makePair();
    auto c = pr.first, s = pr.second;
    auto w = waitForInput(s);
    ::shutdown(c->fd, SHUT_WR);
    ASSERT_TRUE(runUntil([&] { return w.finished(); }, 20));
    ASSERT_TRUE(w.completed());
    EXPECT_EQ(w.read(), Input::Ended);
    EXPECT_TRUE(atEof(*s));
    auto again = waitForInput(s);
    ASSERT_TRUE(again.completed());  // ended: at once
    EXPECT_EQ(again.read(), Input::Ended);
  }
  {
    auto pr = makePair();
    auto c = pr.first, s = pr.second;
    auto w = waitForInput(s);
    w.cancel();
    rawSend(c, "ab");
    char buf[2];
    auto r = readExactly(s, buf, 2);
    ASSERT_TRUE(runUntil([&] { return r.finished(); }, 20));
    EXPECT_TRUE(r.completed());
    EXPECT_EQ(std::string(buf, 2), "ab");
  }
}

}  // namespace
}  // namespace horlo
