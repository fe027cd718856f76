/*
 * Holds the constant C-library table and the mutable copy that sys() hands out, so swapped entries
 * leave kLibc intact for restoring.
 */
#include "horlo/syscalls.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace horlo {
namespace {

int sysFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int sysAccept(int fd, sockaddr* addr, socklen_t* len) { return ::accept(fd, addr, len); }
int sysLstatIsSocket(const char* path) {
  // lstat does not follow links, so a symlink to a socket gives 0.
  struct stat st {};
  if (::lstat(path, &st) != 0) return -1;
  return S_ISSOCK(st.st_mode) ? 1 : 0;
}
int sysGetrlimit(int resource, rlimit* lim) { return ::getrlimit(__rlimit_resource_t(resource), lim); }

// Entries are positional and must keep the field order of SysCalls; two of the same type, such as
// getsockname and getpeername, could trade places without a compile error.
constexpr SysCalls kLibc{
    ::socket,      ::close,       sysFcntl,     ::bind,          ::listen,     ::connect,
    sysAccept,     ::recv,        ::send,       ::recvfrom,      ::sendto,     ::getsockopt,
    ::setsockopt,  ::getsockname, ::getpeername, ::unlink,       sysLstatIsSocket,
    ::epoll_create, ::epoll_ctl,  ::epoll_wait, sysGetrlimit,    ::clock_gettime,
    ::sendfile,
};

SysCalls gSys = kLibc;

}  // namespace

SysCalls& sys() { return gSys; }
const SysCalls& libcSysCalls() { return kLibc; }

}  // namespace horlo
