// A UDP or TCP port on 127.0.0.1 that the system just handed out, for
// endpoints that must bind a known port (binding port 0 would leave a
// transport unbound) and for dials that must find nobody listening.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

inline uint16_t freePort(int sockType) {
  int fd = ::socket(AF_INET, sockType, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }
inline uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }

}  // namespace testsupport
