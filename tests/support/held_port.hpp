// A socket bound to port 0 and held: the port the system gave it is taken for
// as long as the holder lives, and nobody else can get it meanwhile. A held
// TCP port that does not listen refuses every dial at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

struct HeldPort {
  enum class Listen : bool { No = false, Yes = true };

  explicit HeldPort(int type, const char* ip = "127.0.0.1", Listen listen = Listen::No)
      : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    socklen_t len = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    if (listen == Listen::Yes && ::listen(fd, 1) != 0) return;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) port = ntohs(at.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int fd;
  uint16_t port = 0;
};

}  // namespace testsupport
