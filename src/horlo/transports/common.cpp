/*
 * Converts addresses between text, TransportAddress and the kernel's sockaddr forms, resolves host
 * names, prepares sockets, and counts opened and closed transports. Resolving runs getAddrInfo,
 * copies each result into a sockaddr_storage and lets fromSAddr turn it into a TransportAddress.
 * For Unix addresses initUnixAddress uses the port as a flag: 0 for an unnamed address, 1 for one
 * with a path. The trackers are looked up by name and created on first use, and the leak checks
 * compare their two counters.
 */
#include "horlo/transports/common.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <cstring>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "horlo/handles.hpp"

namespace horlo {

IpAddress parseIpAddress(const std::string& text) {
  IpAddress ip;
  if (text.find(':') != std::string::npos) {
    ip.family = IpAddress::Family::IPv6;
    if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  } else {
    ip.family = IpAddress::Family::IPv4;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  }
  throw toolbin::ValueError("Invalid IP address: " + text.substr(0, 64));
}

namespace {
std::string ipv4Text(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Compressed form: the first longest run of zero groups becomes "::".
std::string ipv6Text(const uint8_t* b) {
  uint16_t g[8];
  // The bytes are in network order: 0x20 and 0x01 make the group 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen == 8) return "::";
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      // The loop's own ++i steps over the last group of the run. With no zero group at all,
      // bestStart stays -1 and this branch is never taken.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}
}  // namespace

std::string toString(const IpAddress& ip) {
  return ip.family == IpAddress::Family::IPv4 ? ipv4Text(ip.bytes.data()) : ipv6Text(ip.bytes.data());
}

const TransportAddress AnyAddress = [] {
  TransportAddress a;
  a.family = AddressFamily::IPv4;
  return a;
}();

TransportAddress initTAddress(const IpAddress& ip, uint16_t port) {
  TransportAddress a;
  if (ip.family == IpAddress::Family::IPv4) {
    a.family = AddressFamily::IPv4;
    std::copy_n(ip.bytes.begin(), 4, a.address_v4.begin());
  } else {
    a.family = AddressFamily::IPv6;
    a.address_v6 = ip.bytes;
  }
  a.port = port;
  return a;
}

TransportAddress initUnixAddress(const std::string& path) {
  // sun_path holds 108 bytes on Linux, one of them for the terminating zero. A zero inside the
  // path is refused because toString and toSAddr end the path at the first one.
  if (path.size() > 107 || path.find('\0') != std::string::npos)
    throw toolbin::ValueError("Unix socket path too long or malformed");
  TransportAddress a;
  a.family = AddressFamily::Unix;
  std::copy(path.begin(), path.end(), a.address_un.begin());
  a.port = path.empty() ? 0 : 1;
  return a;
}

IpAddress address(const TransportAddress& ta) {
  IpAddress ip;
  if (ta.family == AddressFamily::IPv4) {
    ip.family = IpAddress::Family::IPv4;
    std::copy_n(ta.address_v4.begin(), 4, ip.bytes.begin());
    return ip;
  }
  if (ta.family == AddressFamily::IPv6) {
    ip.family = IpAddress::Family::IPv6;
    ip.bytes = ta.address_v6;
    return ip;
  }
  throw toolbin::ValueError("IpAddress supports only IPv4/IPv6!");
}

std::string toString(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4: return ipv4Text(a.address_v4.data()) + ":" + std::to_string(a.port);
    // The brackets keep the colons of the address apart from the one before the port, as in
    // [::1]:80.
    case AddressFamily::IPv6: return "[" + ipv6Text(a.address_v6.data()) + "]:" + std::to_string(a.port);
    case AddressFamily::Unix: {
      auto end = std::find(a.address_un.begin(), a.address_un.end(), uint8_t(0));
      return std::string(a.address_un.begin(), end);
    }
    case AddressFamily::None: break;
  }
  throw TransportAddressError("Unknown address family!");
}

std::ostream& operator<<(std::ostream& os, const TransportAddress& a) { return os << toString(a); }

int getDomain(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4: return AF_INET;
    case AddressFamily::IPv6: return AF_INET6;
    case AddressFamily::Unix: return AF_UNIX;
    case AddressFamily::None: break;
  }
  return AF_UNSPEC;
}

// Fills sa and sets sl to the length that goes with the family. Only the fields named here are
// written, so the IPv6 flow info and scope id keep what the caller had in sa; pass zeroed storage.
// Family None leaves both arguments untouched.
void toSAddr(const TransportAddress& a, sockaddr_storage& sa, socklen_t& sl) {
  switch (a.family) {
    case AddressFamily::IPv4: {
      auto* s = reinterpret_cast<sockaddr_in*>(&sa);
      sl = sizeof(sockaddr_in);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      std::memcpy(&s->sin_addr, a.address_v4.data(), 4);
      return;
    }
    case AddressFamily::IPv6: {
      auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
      sl = sizeof(sockaddr_in6);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(a.port);
      std::memcpy(&s->sin6_addr, a.address_v6.data(), 16);
      return;
    }
    case AddressFamily::Unix: {
      auto* s = reinterpret_cast<sockaddr_un*>(&sa);
      s->sun_family = AF_UNIX;
      // An unnamed address is the family field alone; binding to it makes Linux pick an abstract
      // name.
      if (a.port == 0) {
        sl = socklen_t(offsetof(sockaddr_un, sun_path));
        return;
      }
      // At most 107 path bytes, so the terminating zero always fits.
      auto end = std::find(a.address_un.begin(), a.address_un.begin() + 107, uint8_t(0));
      size_t n = size_t(end - a.address_un.begin());
      std::memcpy(s->sun_path, a.address_un.data(), n);
      s->sun_path[n] = 0;
      // The path /tmp/a has n = 6, so with the 2-byte family field and the zero sl is 9.
      sl = socklen_t(offsetof(sockaddr_un, sun_path) + n + 1);
      return;
    }
    case AddressFamily::None: return;
  }
}

// For IPv4 and IPv6 the length must match the family exactly. On a mismatch, or for another
// family, a is left as it was and nothing is reported.
void fromSAddr(const sockaddr_storage* sa, socklen_t sl, TransportAddress& a) {
  if (sa->ss_family == AF_INET && sl == sizeof(sockaddr_in)) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    a = TransportAddress{};
    a.family = AddressFamily::IPv4;
    std::memcpy(a.address_v4.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  } else if (sa->ss_family == AF_INET6 && sl == sizeof(sockaddr_in6)) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a = TransportAddress{};
    a.family = AddressFamily::IPv6;
    std::memcpy(a.address_v6.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
  } else if (sa->ss_family == AF_UNIX) {
    auto* s = reinterpret_cast<const sockaddr_un*>(sa);
    // The reset also clears the tail of an earlier, longer path; operator== compares the whole
    // array.
    a = TransportAddress{};
    a.family = AddressFamily::Unix;
    if (sl > 2) {
      // sl counts the 2-byte family field, so a length of 9 for /tmp/a copies 7 bytes, the zero
      // included.
      size_t n = std::min<size_t>(size_t(sl) - 2, 107);
      std::memcpy(a.address_un.data(), s->sun_path, n);
      a.port = 1;
    }
  }
}

// Only the fields of the common family are compared. Unix addresses ignore the port flag, and an
// address of family None equals nothing, not even itself.
bool operator==(const TransportAddress& a, const TransportAddress& b) {
  switch (a.family) {
    case AddressFamily::IPv4:
      return b.family == AddressFamily::IPv4 && a.address_v4 == b.address_v4 && a.port == b.port;
    case AddressFamily::IPv6:
      return b.family == AddressFamily::IPv6 && a.address_v6 == b.address_v6 && a.port == b.port;
    case AddressFamily::Unix: return b.family == AddressFamily::Unix && a.address_un == b.address_un;
    case AddressFamily::None: break;
  }
  return false;
}

// On success the caller owns the list and must release it with freeaddrinfo. The lookup blocks the
// calling thread.
addrinfo* getAddrInfo(const std::string& host, uint16_t port, int domain, int sockType, int protocol) {
  addrinfo hints{};
  hints.ai_family = domain;
  hints.ai_socktype = sockType;
  hints.ai_protocol = protocol;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw TransportAddressError(::gai_strerror(rc));
  return list;
}

// Asking for TCP streams alone keeps getaddrinfo from listing an address once per socket type.
// Remaining duplicates are dropped, and the resolver's order is kept.
std::vector<TransportAddress> resolveTAddress(const std::string& host, uint16_t port, AddressFamily family) {
  TB_ASSERT(family == AddressFamily::IPv4 || family == AddressFamily::IPv6, "resolving needs an IP family");
  const int domain = family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  // Frees the list on every way out, also when push_back throws.
  struct Release {
    addrinfo* list;
    ~Release() { ::freeaddrinfo(list); }
  } owned{getAddrInfo(host, port, domain, SOCK_STREAM, IPPROTO_TCP)};
  std::vector<TransportAddress> result;
  for (const addrinfo* ai = owned.list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    const socklen_t len = std::min<socklen_t>(ai->ai_addrlen, sizeof ss);
    std::memcpy(&ss, ai->ai_addr, len);
    TransportAddress ta;
    fromSAddr(&ss, len, ta);
    if (std::find(result.begin(), result.end(), ta) == result.end()) result.push_back(ta);
  }
  return result;
}

// On Linux error 111 reads "(111) Connection refused"; 0 gives the number without a text.
TransportOsError newTransportOsError(int err) {
  std::string m = "(" + std::to_string(err) + ") ";
  if (err != 0) m += ::strerror(err);
  return TransportOsError(std::move(m), err);
}

void raiseTransportOsError(int err) { throw newTransportOsError(err); }

// Takes over the given socket, or makes a new one when sock is -1. Unlike in wrapAsyncSocket, a
// given socket is not closed when changing its mode fails, so it stays with the caller.
int acquireSocket(const TransportAddress& address, int sockType, int sock) {
  if (sock != -1) {
    if (!setSocketBlocking(sock, false)) raiseTransportOsError(errno);
    register_(sock);
    return sock;
  }
  // Unix sockets take protocol 0; for other families any type but SOCK_STREAM is treated as UDP.
  int proto = address.family == AddressFamily::Unix ? 0 : sockType == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  int fd = createAsyncSocket(getDomain(address), sockType, proto);
  if (fd < 0) raiseTransportOsError(errno);
  return fd;
}

std::exception_ptr transportOsErrorPtr(int err) { return std::make_exception_ptr(newTransportOsError(err)); }

// ---- trackers --------------------------------------------------------------

namespace {
// Returns the tracker registered under name, or creates it through setup. The cast is unchecked,
// so each name must belong to one tracker type. The returned reference does not own the object;
// something else must keep it alive.
template <class T>
T& lookUp(const char* name, T& (*setup)()) {
  Rc<TrackerBase> t = getTracker(name);
  if (!t) return setup();
  return static_cast<T&>(*t);
}

// dump and leak take no tracker argument; the functions passed below find theirs again by name.
template <class T>
T& setUp(const char* name, std::string (*dump)(), bool (*leak)()) {
  Rc<T> t = makeRc<T>();
  t->dump = dump;
  t->isLeaked = leak;
  addTracker(name, t);
  return *t;
}

std::string report(const char* what, const CountingTracker& t) {
  return std::string("Opened ") + what + ": " + std::to_string(t.opened) + "\nClosed " + what + ": " +
         std::to_string(t.closed);
}
}  // namespace

StreamTransportTracker& setupStreamTransportTracker() {
  return setUp<StreamTransportTracker>(kStreamTransportTrackerName, dumpStreamTransportTracking, leakStreamTransport);
}
StreamTransportTracker& getStreamTransportTracker() {
  return lookUp<StreamTransportTracker>(kStreamTransportTrackerName, setupStreamTransportTracker);
}
StreamServerTracker& setupStreamServerTracker() {
  return setUp<StreamServerTracker>(kStreamServerTrackerName, dumpServerTracking, leakServer);
}
StreamServerTracker& getStreamServerTracker() {
  return lookUp<StreamServerTracker>(kStreamServerTrackerName, setupStreamServerTracker);
}
DgramTransportTracker& setupDgramTransportTracker() {
  return setUp<DgramTransportTracker>(kDgramTransportTrackerName, dumpDgramTransportTracking, leakDgramTransport);
}
DgramTransportTracker& getDgramTransportTracker() {
  return lookUp<DgramTransportTracker>(kDgramTransportTrackerName, setupDgramTransportTracker);
}

std::string dumpStreamTransportTracking() { return report("transports", getStreamTransportTracker()); }
bool leakStreamTransport() {
  auto& t = getStreamTransportTracker();
  return t.opened != t.closed;
}
std::string dumpServerTracking() { return report("servers", getStreamServerTracker()); }
bool leakServer() {
  auto& t = getStreamServerTracker();
  return t.opened != t.closed;
}
std::string dumpDgramTransportTracking() { return report("transports", getDgramTransportTracker()); }
bool leakDgramTransport() {
  auto& t = getDgramTransportTracker();
  return t.opened != t.closed;
}

// Each trackStream needs exactly one untrackStream, or leakStreamTransport keeps reporting true.
void trackStream() { ++getStreamTransportTracker().opened; }
void untrackStream() { ++getStreamTransportTracker().closed; }
void trackServer() { ++getStreamServerTracker().opened; }
void trackDgram() { ++getDgramTransportTracker().opened; }

}  // namespace horlo
