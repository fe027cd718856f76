// Addresses, their text and system forms, socket handles, errors, trackers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include <unistd.h>

#include "horlo/handles.hpp"
#include "horlo/sendfile.hpp"
#include "horlo/transports/common.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

TransportAddress ip(const char* text, uint16_t port) { return initTAddress(parseIpAddress(text), port); }

TEST(AddressText, FormsByFamily) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 30303, "127.0.0.1:30303"},
      {"::1", 8545, "[::1]:8545"},
      {"::", 0, "[::]:0"},
      {"2001:db8::1", 1, "[2001:db8::1]:1"},
      {"1:0:2:3:4:5:6:7", 2, "[1::2:3:4:5:6:7]:2"},   // a lone zero group is compressed
      {"1:0:0:2:0:0:3:4", 3, "[1::2:0:0:3:4]:3"},     // equal runs: the first wins
      {"fe80::", 4, "[fe80::]:4"},
      {"1:2:3:4:5:6:7:8", 5, "[1:2:3:4:5:6:7:8]:5"},
  };
  for (auto& c : cases) EXPECT_EQ(toString(ip(c.ip, c.port)), c.text);
  // A default address has no family, so toString throws. Catching it by hand lets the message be
  // compared.
  TransportAddress none;
  try {
    toString(none);
    FAIL();
  } catch (const TransportAddressError& e) {
    EXPECT_STREQ(e.what(), "Unknown address family!");
  }
  TransportAddress un;
  // For a Unix address the port says whether a path is present: 1 with a path, 0 for an unnamed
  // socket. Here the path is empty, so the text is empty too.
  un.family = AddressFamily::Unix;
  un.port = 1;
  EXPECT_EQ(toString(un), "");
  EXPECT_EQ(toString(initUnixAddress("/tmp/x.sock")), "/tmp/x.sock");
  EXPECT_THROW(address(un), toolbin::ValueError);
  EXPECT_EQ(toString(address(ip("10.1.2.3", 1))), "10.1.2.3");
  EXPECT_THROW(parseIpAddress("300.1.1.1"), toolbin::ValueError);
  EXPECT_EQ(toString(AnyAddress), "0.0.0.0:0");
}

TEST(AddressConversion, RoundTripAndRejectedShapes) {
  for (auto a : {ip("127.0.0.1", 30303), ip("::1", 8545)}) {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    toSAddr(a, ss, sl);
    // The Linux sizes of sockaddr_in and sockaddr_in6.
    EXPECT_EQ(sl, a.family == AddressFamily::IPv4 ? 16u : 28u);
    TransportAddress b;
    fromSAddr(&ss, sl, b);
    EXPECT_EQ(a, b);
  }
  sockaddr_storage ss{};
  socklen_t sl = 0;
  toSAddr(ip("1.2.3.4", 5), ss, sl);
  TransportAddress keep = ip("9.9.9.9", 9);
  fromSAddr(&ss, 12, keep);  // wrong length: unchanged
  EXPECT_EQ(toString(keep), "9.9.9.9:9");

  sockaddr_storage us{};
  auto* sun = reinterpret_cast<sockaddr_un*>(&us);
  sun->sun_family = AF_UNIX;
  TransportAddress u;
  // Length 2 covers just the family field, which is how the system reports an unnamed Unix socket.
  fromSAddr(&us, 2, u);
  EXPECT_EQ(u.family, AddressFamily::Unix);
  EXPECT_EQ(u.port, 0);
  // Fills the path's 108 bytes and leaves no terminator, so the reader has to stop by length.
  std::memset(sun->sun_path, 'p', sizeof sun->sun_path);
  fromSAddr(&us, socklen_t(sizeof(sockaddr_un)), u);
  EXPECT_EQ(u.port, 1);
  EXPECT_EQ(toString(u), std::string(107, 'p'));  // capped

  // A full 108-byte path is capped too, leaving room for the terminator.
  TransportAddress longPath;
  longPath.family = AddressFamily::Unix;
  longPath.port = 1;
  longPath.address_un.fill('q');
  sockaddr_storage out{};
  socklen_t ol = 0;
  toSAddr(longPath, out, ol);
  // Two bytes of family, 107 of path and one terminator: 110 in all.
  EXPECT_EQ(ol, 2u + 107u + 1u);
  EXPECT_EQ(reinterpret_cast<sockaddr_un*>(&out)->sun_path[107], 0);
  // Text too long for the path is refused here, while the conversions above cut it to 107.
  EXPECT_THROW(initUnixAddress(std::string(108, 'x')), toolbin::ValueError);
}

TEST(TransportErrors, OsErrorText) {
  TransportOsError e = newTransportOsError(ECONNREFUSED);
  // ECONNREFUSED is 111 on Linux.
  EXPECT_EQ(e.code, 111);
  EXPECT_EQ(std::string(e.what()), std::string("(111) ") + strerror(111));
  // Code 0 gets no system text, only the number and the space after it.
  EXPECT_STREQ(newTransportOsError(0).what(), "(0) ");
  EXPECT_STREQ(e.typeName(), "TransportOsError");
}

class HandlesTest : public testing::LoopFixture {};

TEST_F(HandlesTest, SocketCreationAndOptions) {
  // Cleared so that a nonzero value afterwards must come from the failed call.
  errno = 0;
  EXPECT_EQ(createAsyncSocket(AF_UNSPEC, SOCK_STREAM, 0), -1);
  EXPECT_NE(errno, 0);
  int fd = createAsyncSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isRegistered(fd));
  EXPECT_TRUE(setSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1));
  // Starts at a value the option cannot have, so the check shows that the call wrote it.
  int v = -1;
  EXPECT_TRUE(getSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, v));
  EXPECT_EQ(v, 1);
  int err = -1;
  EXPECT_TRUE(getSocketError(fd, err));
  EXPECT_EQ(err, 0);
  // A bad descriptor is reported by the return value, not by an exception.
  EXPECT_FALSE(setSockOpt(-5, SOL_SOCKET, SO_REUSEADDR, 1));
  closeSocket(fd);
  // The registration is checked only after a turn has run since the close.
  runTurns(1);
  EXPECT_FALSE(isRegistered(fd));
}

TEST_F(HandlesTest, TrackersAreMadeOnFirstUse) {
  // Order matters: looking a tracker up by name does not make it, so this must come before the
  // dump below, which does.
  EXPECT_FALSE(bool(getTracker("stream.transport")));
  EXPECT_EQ(dumpStreamTransportTracking(), "Opened transports: 0\nClosed transports: 0");
  EXPECT_FALSE(leakStreamTransport());
  Rc<TrackerBase> t = getTracker("stream.transport");
  ASSERT_TRUE(bool(t));
  // The name and the accessor must lead to the same object, or counts would split between two.
  EXPECT_EQ(t.get(), &getStreamTransportTracker());
  // One opening without a matching close is what counts as a leak.
  trackServer();
  EXPECT_EQ(dumpServerTracking(), "Opened servers: 1\nClosed servers: 0");
  EXPECT_TRUE(leakServer());
  EXPECT_TRUE(getTracker("stream.server")->isLeaked());
  EXPECT_FALSE(bool(getTracker("never.made")));
}

}  // namespace
}  // namespace horlo

namespace horlo {
namespace {

class OptionsTest : public testing::LoopFixture {};

TEST_F(OptionsTest, SendfileReportsTheBytesSent) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/horlo-sendfile-XXXXXX";
  int in = ::mkstemp(path);
  ASSERT_GE(in, 0);
  ::unlink(path);
  ASSERT_EQ(::write(in, "0123456789", 10), 10);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The count goes in as the bytes wanted and comes back as the bytes sent. Offset 3 with count 4
  // selects "3456" from the ten digits.
  int64_t count = 4;
  EXPECT_EQ(horlo::sendfile(sv[0], in, 3, count), 0);
  EXPECT_EQ(count, 4);
  char buf[4];
  ASSERT_EQ(::read(sv[1], buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  int64_t untouched = 4;
  // On failure the result is -1 and the count keeps the caller's value.
  EXPECT_EQ(horlo::sendfile(-1, in, 0, untouched), -1);
  EXPECT_EQ(untouched, 4);
  ::close(in);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace horlo
