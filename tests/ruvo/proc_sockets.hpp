// The sockets another process holds, read from /proc: how tests and benchmarks
// learn the ports a program got when it was told to bind port 0.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>

namespace testsupport {

struct ProcSocket {
  bool tcp = false;
  bool listening = false;  // TCP in LISTEN state; UDP sockets never are
  std::string ip;          // IPv4 dotted text, or the kernel's 32 hex digits for IPv6
  uint16_t port = 0;       // 0: not bound yet
};

namespace detail {

inline std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

// One table of /proc/PID/net: "sl local rem st ... uid timeout inode".
inline void readTable(pid_t pid, const char* name, bool tcp, const std::set<unsigned long>& inodes,
                      std::vector<ProcSocket>& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + name);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) != 4)
      continue;
    if (inodes.count(inode) == 0) continue;
    const std::string text(local);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    ProcSocket s;
    s.tcp = tcp;
    s.listening = tcp && state == 0x0A;
    s.port = uint16_t(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    const std::string ip = text.substr(0, colon);
    if (ip.size() == 8) {
      // The kernel prints the address word in host order (little-endian here).
      const unsigned long v = std::strtoul(ip.c_str(), nullptr, 16);
      s.ip = std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) +
             "." + std::to_string((v >> 24) & 0xFF);
    } else {
      s.ip = ip;
    }
    out.push_back(std::move(s));
  }
}

}  // namespace detail

// Every TCP and UDP socket (IPv4 and IPv6) that the process holds open.
inline std::vector<ProcSocket> processSockets(pid_t pid) {
  const std::set<unsigned long> inodes = detail::socketInodes(pid);
  std::vector<ProcSocket> out;
  detail::readTable(pid, "tcp", true, inodes, out);
  detail::readTable(pid, "tcp6", true, inodes, out);
  detail::readTable(pid, "udp", false, inodes, out);
  detail::readTable(pid, "udp6", false, inodes, out);
  return out;
}

// The port of the process's TCP listener on `ip`, or 0 while it has none.
inline uint16_t listeningPort(pid_t pid, const std::string& ip) {
  for (const ProcSocket& s : processSockets(pid))
    if (s.listening && s.ip == ip) return s.port;
  return 0;
}

// The port of the process's bound UDP socket, or 0 while it has none.
inline uint16_t boundUdpPort(pid_t pid) {
  for (const ProcSocket& s : processSockets(pid))
    if (!s.tcp && s.port != 0) return s.port;
  return 0;
}

}  // namespace testsupport
