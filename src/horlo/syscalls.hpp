// The system calls of the runtime, reached through one table of function
// pointers that defaults to the C library. Tests swap single entries to inject
// EINTR, EAGAIN, EIO or EMFILE, or to count calls (see tests/support).
#pragma once

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

namespace horlo {

struct SysCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*close)(int fd);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  int (*accept)(int fd, sockaddr* addr, socklen_t* len);
  ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
  ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
  ssize_t (*recvfrom)(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen);
  ssize_t (*sendto)(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen);
  int (*getsockopt)(int fd, int level, int name, void* val, socklen_t* len);
  int (*setsockopt)(int fd, int level, int name, const void* val, socklen_t len);
  int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
  int (*getpeername)(int fd, sockaddr* addr, socklen_t* len);
  int (*unlink)(const char* path);
  int (*lstat_is_socket)(const char* path);  // 1 socket, 0 other file, -1 missing or error
  int (*epoll_create)(int size);
  int (*epoll_ctl)(int epfd, int op, int fd, epoll_event* ev);
  int (*epoll_wait)(int epfd, epoll_event* events, int maxevents, int timeout);
  int (*getrlimit)(int resource, rlimit* lim);
  int (*clock_gettime)(clockid_t clock, timespec* ts);
  ssize_t (*sendfile)(int outfd, int infd, off_t* offset, size_t count);
};

// The table in use (mutable, one per process).
SysCalls& sys();
// The C-library table, for restoring entries and for wrappers that pass on.
const SysCalls& libcSysCalls();

}  // namespace horlo
