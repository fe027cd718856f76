/*
 * Puts sockets into non-blocking mode, registers them with the event loop, and reads and writes
 * integer socket options. System calls go through the sys() table. The two functions that deliver
 * sockets change the mode first and register last, so a descriptor that fails is closed without
 * having been registered.
 */
#include "horlo/handles.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "horlo/asyncloop.hpp"
#include "horlo/sendfile.hpp"
#include "horlo/syscalls.hpp"

namespace horlo {

bool setSocketBlocking(int s, bool blocking) {
  int flags = sys().fcntl(s, F_GETFL, 0);
  if (flags == -1) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return sys().fcntl(s, F_SETFL, flags) != -1;
}

int createAsyncSocket(int domain, int sockType, int protocol) {
  int fd = sys().socket(domain, sockType, protocol);
  if (fd == -1) return -1;
  if (!setSocketBlocking(fd, false)) {
    // close() may overwrite errno, so the cause of the failure is kept across it.
    int err = errno;
    sys().close(fd);
    errno = err;
    return -1;
  }
  register_(fd);
  return fd;
}

int wrapAsyncSocket(int sock) {
  if (!setSocketBlocking(sock, false)) {
    int err = errno;
    sys().close(sock);
    errno = err;
    return -1;
  }
  register_(sock);
  return sock;
}

bool setSockOpt(int socket, int level, int optname, int optval) {
  int v = optval;
  return sys().setsockopt(socket, level, optname, &v, socklen_t(sizeof v)) >= 0;
}

bool getSockOpt(int socket, int level, int optname, int& value) {
  int v = 0;
  socklen_t len = sizeof v;
  if (sys().getsockopt(socket, level, optname, &v, &len) < 0) return false;
  value = v;
  return true;
}

bool getSocketError(int socket, int& err) { return getSockOpt(socket, SOL_SOCKET, SO_ERROR, err); }

int sendfile(int outfd, int infd, int64_t offset, int64_t& count) {
  // The kernel advances this local copy, not infd's own file position; fewer bytes than asked may
  // be sent.
  off_t o = off_t(offset);
  ssize_t r = sys().sendfile(outfd, infd, &o, size_t(count));
  if (r < 0) return -1;
  count = int64_t(r);
  return 0;
}

}  // namespace horlo
