// The selector's readiness cache: descriptors added once, edge-triggered,
// reported every turn while their remembered readiness meets the interest
// set, forgotten by the owner on a drained side, re-armed after EAGAIN, and
// end of stream and hang-up kept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "horlo/asyncfutures2.hpp"
#include "horlo/syscalls.hpp"
#include "support/fake_syscalls.hpp"
#include "support/loop_fixture.hpp"

namespace horlo {
namespace {

struct Counts {
  int reads = 0;
  int writes = 0;
};
void onRead(void*, void* udata) { ++static_cast<Counts*>(static_cast<CompletionData*>(udata)->udata)->reads; }
void onWrite(void*, void* udata) { ++static_cast<Counts*>(static_cast<CompletionData*>(udata)->udata)->writes; }

struct CtlCount {
  static inline int calls = 0;
  static int ctl(int ep, int op, int fd, epoll_event* ev) {
    ++calls;
    return libcSysCalls().epoll_ctl(ep, op, fd, ev);
  }
};

class ReadinessTest : public testing::LoopFixture {
protected:
  void SetUp() override {
    LoopFixture::SetUp();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    register_(sv[0]);
    useReadinessCache(sv[0]);
    CtlCount::calls = 0;
    sys().epoll_ctl = CtlCount::ctl;
  }
  void TearDown() override {
    sys().epoll_ctl = libcSysCalls().epoll_ctl;
    if (isRegistered(sv[0])) unregister(sv[0]);
    ::close(sv[0]);
    if (sv[1] >= 0) ::close(sv[1]);
    LoopFixture::TearDown();
  }
  // Turns run, and the reads and writes reported in them.
  Counts over(int n) {
    Counts before = counts;
    runTurns(n);
    return Counts{counts.reads - before.reads, counts.writes - before.writes};
  }
  void peerSends(const char* s) { ASSERT_EQ(::write(sv[1], s, strlen(s)), ssize_t(strlen(s))); }
  void drain() {
    char buf[256];
    while (::read(sv[0], buf, sizeof buf) > 0) {
    }
  }

  int sv[2] = {-1, -1};
  Counts counts;
};

TEST_F(ReadinessTest, ReadyDescriptorIsReportedEveryTurnUntilItsSideIsDrained) {
  addReader(sv[0], CallbackProc{onRead}, &counts);
  peerSends("ping");
  EXPECT_EQ(over(3).reads, 3);  // as level triggering would
  drain();
  clearReadiness(sv[0], EventRead);
  EXPECT_EQ(over(3).reads, 0);
  peerSends("more");  // new data: the kernel reports the edge
  EXPECT_EQ(over(2).reads, 2);
  EXPECT_EQ(CtlCount::calls, 1);  // the one add
}

TEST_F(ReadinessTest, InterestChangesCostNoSystemCall) {
  addReader(sv[0], CallbackProc{onRead}, &counts);
  EXPECT_EQ(CtlCount::calls, 1);
  for (int i = 0; i < 3; ++i) {
    addWriter(sv[0], CallbackProc{onWrite}, &counts);
    Counts c = over(1);  // writable from the start: reported on the next turn
    EXPECT_EQ(c.writes, 1);
    EXPECT_EQ(c.reads, 0);
    removeWriter(sv[0]);
    EXPECT_EQ(over(1).writes, 0);
  }
  removeReader(sv[0]);
  peerSends("x");
  EXPECT_EQ(over(2).reads, 0);  // no interest, nothing reported
  addReader(sv[0], CallbackProc{onRead}, &counts);
  EXPECT_EQ(over(1).reads, 1);  // the readiness seen meanwhile was kept
  EXPECT_EQ(CtlCount::calls, 1);
  unregister(sv[0]);
  EXPECT_EQ(CtlCount::calls, 2);  // and the one delete
}

// A "not now" that the cache could not foresee (here a forged one, with the
// data still there) must not stall the descriptor: re-arming makes the
// kernel report what is ready at once.
TEST_F(ReadinessTest, NotReadyReArmsAndTheKernelReportsWhatIsStillReady) {
  addReader(sv[0], CallbackProc{onRead}, &counts);
  peerSends("ping");
  EXPECT_EQ(over(1).reads, 1);
  clearReadiness(sv[0], EventRead);  // wrong: the data is still unread
  EXPECT_EQ(over(2).reads, 0);       // a plain clear trusts the owner
  clearReadiness(sv[0], EventRead, true);
  EXPECT_EQ(over(2).reads, 2);
  EXPECT_EQ(CtlCount::calls, 2);  // add, re-arm
}

TEST_F(ReadinessTest, EndOfStreamAndHangUpStay) {
  addReader(sv[0], CallbackProc{onRead}, &counts);
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(over(1).reads, 1);
  clearReadiness(sv[0], EventRead);
  EXPECT_EQ(over(2).reads, 2);  // end of stream stays readable
  // With write interest alone a half-closed peer reports nothing, so a write
  // that waits does not spin the loop.
  removeReader(sv[0]);
  addWriter(sv[0], CallbackProc{onWrite}, &counts);
  EXPECT_EQ(over(1).writes, 1);
  clearReadiness(sv[0], EventWrite);
  EXPECT_EQ(over(2).writes, 0);
  // A hang-up wakes the writer too, and stays.
  ::close(sv[1]);
  sv[1] = -1;
  Counts c = over(1);
  EXPECT_EQ(c.writes, 1);
  clearReadiness(sv[0], EventRead | EventWrite);
  EXPECT_EQ(over(2).writes, 2);
}

TEST_F(ReadinessTest, ClosingStopsReportsAndAFreshRegistrationStartsEmpty) {
  addReader(sv[0], CallbackProc{onRead}, &counts);
  peerSends("ping");
  EXPECT_EQ(over(1).reads, 1);
  int fd = sv[0];
  sv[0] = ::dup(fd);  // keeps the pair open for TearDown
  closeSocket(fd);
  // The pending reader runs once more with the close, then nothing.
  EXPECT_EQ(over(3).reads, 1);
  EXPECT_FALSE(isRegistered(fd));
  // A descriptor number used again is an ordinary level-triggered one.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
  int again = other[0] == fd ? other[0] : ::dup2(other[0], fd);
  register_(again);
  addReader(again, CallbackProc{onRead}, &counts);
  EXPECT_EQ(over(2).reads, 0);
  ASSERT_EQ(::write(other[1], "x", 1), 1);
  EXPECT_EQ(over(2).reads, 2);
  unregister(again);
  ::close(again);
  if (other[0] != again) ::close(other[0]);
  ::close(other[1]);
}

}  // namespace
}  // namespace horlo
