// Fault injection through the runtime's system-call seam: each planned call
// fails with the given errno a number of times, then passes on to libc.
// Every call is counted. Restores the table when it goes out of scope.
#pragma once

#include <errno.h>

#include "horlo/syscalls.hpp"

namespace horlo::testing {

// Failure schedule and counter for one system call. With plan(EAGAIN, 2, 1), the first call
// passes, the second and third fail with EAGAIN, the fourth passes again, and calls has grown by
// 4.
struct CallPlan {
  int err = 0;     // errno to inject
  int times = 0;   // injections left
  int skip = 0;    // calls to pass through before injecting
  int calls = 0;   // calls seen
  bool inject() {
    // Counted before any early return, so calls includes passed and failed calls alike.
    ++calls;
    if (times <= 0) return false;
    // Skips are used up only while injections are still pending.
    if (skip > 0) {
      --skip;
      return false;
    }
    --times;
    errno = err;
    return true;
  }
  // Replaces the pending schedule but leaves calls alone, so the count runs on across several
  // plans.
  void plan(int e, int n = 1, int afterCalls = 0) {
    err = e;
    times = n;
    skip = afterCalls;
  }
};

// The plans are static so that the captureless lambdas below can reach them. All instances
// therefore share one set, and constructing a second one clears the first one's plans and counts.
struct FakeSys {
  static inline CallPlan recv, send, recvfrom, sendto, accept, connect, epoll_wait, getsockname, getpeername,
      socket, fcntl, setsockopt, bind;

  FakeSys() : saved(sys()) {
    // Static plans outlive each instance, so leftovers of an earlier test are cleared before the
    // table is switched.
    for (CallPlan* p : {&recv, &send, &recvfrom, &sendto, &accept, &connect, &epoll_wait, &getsockname,
                        &getpeername, &socket, &fcntl, &setsockopt, &bind})
      *p = CallPlan{};
    SysCalls& s = sys();
    const SysCalls& c = libcSysCalls();
    (void)c;
    // Inside this struct the bare name recv means the plan. The real call goes through
    // libcSysCalls() rather than sys(), whose entry is now this very lambda and would call itself
    // without end. The other replacements follow the same pattern.
    s.recv = [](int fd, void* b, size_t n, int f) -> ssize_t {
      return recv.inject() ? -1 : libcSysCalls().recv(fd, b, n, f);
    };
    s.send = [](int fd, const void* b, size_t n, int f) -> ssize_t {
      return send.inject() ? -1 : libcSysCalls().send(fd, b, n, f);
    };
    s.recvfrom = [](int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l) -> ssize_t {
      return recvfrom.inject() ? -1 : libcSysCalls().recvfrom(fd, b, n, f, a, l);
    };
    s.sendto = [](int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l) -> ssize_t {
      return sendto.inject() ? -1 : libcSysCalls().sendto(fd, b, n, f, a, l);
    };
    s.accept = [](int fd, sockaddr* a, socklen_t* l) -> int {
      return accept.inject() ? -1 : libcSysCalls().accept(fd, a, l);
    };
    s.connect = [](int fd, const sockaddr* a, socklen_t l) -> int {
      return connect.inject() ? -1 : libcSysCalls().connect(fd, a, l);
    };
    s.epoll_wait = [](int ep, epoll_event* e, int m, int t) -> int {
      return epoll_wait.inject() ? -1 : libcSysCalls().epoll_wait(ep, e, m, t);
    };
    s.getsockname = [](int fd, sockaddr* a, socklen_t* l) -> int {
      return getsockname.inject() ? -1 : libcSysCalls().getsockname(fd, a, l);
    };
    s.getpeername = [](int fd, sockaddr* a, socklen_t* l) -> int {
      return getpeername.inject() ? -1 : libcSysCalls().getpeername(fd, a, l);
    };
    s.socket = [](int d, int t, int p) -> int { return socket.inject() ? -1 : libcSysCalls().socket(d, t, p); };
    s.fcntl = [](int fd, int cmd, int arg) -> int {
      return fcntl.inject() ? -1 : libcSysCalls().fcntl(fd, cmd, arg);
    };
    s.setsockopt = [](int fd, int lv, int nm, const void* v, socklen_t l) -> int {
      return setsockopt.inject() ? -1 : libcSysCalls().setsockopt(fd, lv, nm, v, l);
    };
    s.bind = [](int fd, const sockaddr* a, socklen_t l) -> int {
      return bind.inject() ? -1 : libcSysCalls().bind(fd, a, l);
    };
  }
  // Puts back the whole table as it was at construction, so nested instances must end in reverse
  // order.
  ~FakeSys() { sys() = saved; }
  FakeSys(const FakeSys&) = delete;
  FakeSys& operator=(const FakeSys&) = delete;

  // A copy by value, taken in the initialiser before any entry is replaced.
  SysCalls saved;
};

}  // namespace horlo::testing
