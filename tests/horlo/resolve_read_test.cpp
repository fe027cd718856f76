// Name resolution, address equality and reads to the end of a stream.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "horlo/transports/common.hpp"
#include "support/stream_pair.hpp"

namespace horlo {
namespace {

using TS = TransportState;

// Builds the expected address from numeric text, without going through resolveTAddress.
TransportAddress ip(const char* text, uint16_t port) { return initTAddress(parseIpAddress(text), port); }

TEST(ResolveTest, LocalhostGivesTheLoopbackAddressOnce) {
  const auto list = resolveTAddress("localhost", 8546);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(toString(list[0]), "127.0.0.1:8546");
  const auto numeric = resolveTAddress("127.0.0.1", 1);
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_EQ(numeric[0], ip("127.0.0.1", 1));
}

TEST(ResolveTest, ResolverFailuresRaiseWithTheResolversText) {
  // The last two rows are valid numeric addresses, each asked for in the other family.
  const struct {
    const char* host;
    AddressFamily family;
  } cases[] = {{"", AddressFamily::IPv4}, {"127.0.0.1", AddressFamily::IPv6}, {"::1", AddressFamily::IPv4}};
  for (const auto& c : cases) {
    try {
      resolveTAddress(c.host, 80, c.family);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "resolved '" << c.host << "'";
    } catch (const TransportAddressError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      EXPECT_EQ(e.code, 0);
    }
  }
}

TEST(AddressEqualityTest, FamilyBytesAndPortDecide) {
  // Two default-constructed addresses compare unequal, even though nothing tells them apart.
  TransportAddress none1, none2;
  TransportAddress unixA = initUnixAddress("/tmp/a.sock"), unixB = initUnixAddress("/tmp/a.sock");
  // Unix addresses are compared by path, so this differing port must not matter.
  unixB.port = 7;
  const struct {
    TransportAddress a, b;
    bool equal;
  } cases[] = {
      {ip("127.0.0.1", 8546), ip("127.0.0.1", 8546), true},
      {ip("127.0.0.1", 8546), ip("127.0.0.1", 8547), false},
      {ip("127.0.0.1", 8546), ip("127.0.0.2", 8546), false},
      {ip("::1", 8546), ip("::1", 8546), true},
      {ip("127.0.0.1", 8546), ip("::ffff:127.0.0.1", 8546), false},
      {unixA, unixB, true},
      {unixA, initUnixAddress("/tmp/b.sock"), false},
      {none1, none2, false},
      {none1, ip("0.0.0.0", 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << toString(c.b);
    // The swapped operands check that equality is symmetric.
    EXPECT_EQ(c.b == c.a, c.equal) << toString(c.b);
  }
}

class ReadToEndTest : public testing::StreamPairFixture {
protected:
  // Writes to the socket directly, so the bytes are sent before any loop turn. MSG_NOSIGNAL turns
  // a broken connection into an error return instead of a SIGPIPE that would end the test program.
  static void rawSend(const Rc<StreamTransport>& t, const std::string& s) {
    ASSERT_EQ(::send(t->fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Turns the loop until the read ends; the default of -1 reads to the end of the stream. The
  // check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  Future<toolbin::Bytes> readDone(const Rc<StreamTransport>& t, int64_t n = -1) {
    auto r = read(t, n);
    EXPECT_TRUE(runUntil([&] { return r.finished(); }, 1000));
    return r;
  }
};

TEST_F(ReadToEndTest, ReadsEverythingUntilThePeerCloses) {
  auto [c, s] = makePair();
  rawSend(c, "0123456789");
  ::shutdown(c->fd, SHUT_WR);
  auto r = readDone(s);
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(testing::text(r.read()), "0123456789");

  auto [c2, s2] = makePair();
  ::shutdown(c2->fd, SHUT_WR);
  // An end of stream with no data is a completed, empty read and not an error.
  auto empty = readDone(s2);
  ASSERT_TRUE(empty.completed());
  EXPECT_TRUE(empty.read().empty());
}

TEST_F(ReadToEndTest, AFullSmallBufferIsResumedUntilTheEnd) {
  auto [c, s] = makePair();
  // Swapped before the first read, while nothing is buffered. 3000 bytes are almost 47 times 64,
  // so the read must empty the buffer and go on receiving many times.
  s->buffer.assign(64, 0);  // far smaller than what arrives
  const std::string big(3000, 'q');
  rawSend(c, big);
  ::shutdown(c->fd, SHUT_WR);
  auto r = readDone(s);
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(testing::text(r.read()), big);
}

TEST_F(ReadToEndTest, ACountStopsThereAndLeavesTheRestBuffered) {
  auto [c, s] = makePair();
  rawSend(c, "abcdefgh");
  char one;
  auto fill = readExactly(s, &one, 1);  // brings all eight bytes into the buffer
  // Of the eight bytes received, one went to the caller, so offset, the count of bytes still
  // buffered, is 7.
  ASSERT_TRUE(runUntil([&] { return fill.finished() && s->offset == 7; }, 50));
  auto r = read(s, 5);
  ASSERT_TRUE(r.completed());  // served from the buffer at once
  EXPECT_EQ(testing::text(r.read()), "bcdef");
  EXPECT_EQ(s->offset, 2);
  // Taking five of the seven leaves two, and they now sit at the front of the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->buffer.data()), 2), "gh");

  auto [c2, s2] = makePair();
  rawSend(c2, "xyz");
  ::shutdown(c2->fd, SHUT_WR);
  // The count is an upper bound: the stream ends after three of five bytes, and the read completes
  // with those three.
  auto shortRead = readDone(s2, 5);
  ASSERT_TRUE(shortRead.completed());
  EXPECT_EQ(testing::text(shortRead.read()), "xyz");
}

TEST_F(ReadToEndTest, AResetEndsTheReadNormally) {
  auto [c, s] = makePair();
  auto r = read(s);
  rawSend(c, "partial");
  // A reset can make the kernel discard bytes that were not yet received, so the read must have
  // gathered them by now.
  runTurns(5);  // the first chunk arrives before the reset
  linger lg{1, 0};  // closing now sends a reset
  ASSERT_EQ(::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(c);
  ASSERT_TRUE(runUntil([&] { return r.finished(); }, 200));
  // The reset counts as the end of the stream, and what was gathered before it is returned.
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(testing::text(r.read()), "partial");
}

TEST_F(ReadToEndTest, RefusedReadsFailWithTheirTexts) {
  auto [c, s] = makePair();
  auto pending = read(s);
  auto second = read(s);
  EXPECT_EQ(errorOf(second), "Read operation already pending!");
  // Ends the waiting read first, so that the next refusal comes from the closed transport alone.
  pending.cancel();
  runTurns(2);
  close(s);
  auto closedRead = read(s);
  EXPECT_EQ(errorOf(closedRead), "Transport is already closed!");
}

TEST_F(ReadToEndTest, ACancelledReadLeavesTheTransportReadable) {
  auto [c, s] = makePair();
  auto first = read(s);
  runTurns(2);
  first.cancel();
  ASSERT_TRUE(runUntil([&] { return first.finished(); }, 20));
  EXPECT_TRUE(first.cancelled());
  // An occupied reader slot would make the next read fail as already pending.
  EXPECT_FALSE(s->reader);
  rawSend(c, "after");
  ::shutdown(c->fd, SHUT_WR);
  auto next = readDone(s);
  ASSERT_TRUE(next.completed());
  EXPECT_EQ(testing::text(next.read()), "after");
}

TEST_F(ReadToEndTest, AStoredReceiveErrorFailsTheRead) {
  auto [c, s] = makePair();
  // Sets by hand the state a failed receive leaves behind, so no real socket error is needed.
  s->state.add({TS::ReadError, TS::ReadPaused});
  s->error = transportOsErrorPtr(ECONNABORTED);
  auto r = read(s);
  // rfind from position 0 returns 0 only if the text starts with the error number in parentheses;
  // the system's wording after it is left open.
  EXPECT_EQ(errorOf(r).rfind("(" + std::to_string(ECONNABORTED) + ") ", 0), 0u);
  // The read moves the stored error out of the transport into its own future.
  EXPECT_FALSE(s->error);
}

}  // namespace
}  // namespace horlo
