// What all transports share: socket addresses and their text, conversion to
// and from the system's structures, transport errors, state and flag sets,
// and the leak trackers.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "horlo/asyncloop.hpp"
#include "toolbin/errors.hpp"

namespace horlo {

enum class AddressFamily : uint8_t { None = 0, IPv4 = 1, IPv6 = 2, Unix = 3 };

// An IP address value: family and 4 or 16 bytes in network order.
struct IpAddress {
  enum class Family : uint8_t { IPv6 = 0, IPv4 = 1 };
  Family family = Family::IPv4;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses dotted IPv4 or textual IPv6 ("::1"); raises toolbin::ValueError.
IpAddress parseIpAddress(const std::string& text);
std::string toString(const IpAddress& ip);

// A socket address: a plain value, all zero (family None) when made.
struct TransportAddress {
  AddressFamily family = AddressFamily::None;
  union {
    std::array<uint8_t, 4> address_v4;
    std::array<uint8_t, 16> address_v6;
    std::array<uint8_t, 108> address_un;
  };
  // Host order. For Unix addresses: 1 when a path is named, else 0.
  uint16_t port = 0;

  TransportAddress() : address_un{} {}
  // The left family decides: IP addresses compare their bytes and port, Unix
  // addresses their whole path area (not the port); None is never equal,
  // not even to None.
  friend bool operator==(const TransportAddress& a, const TransportAddress& b);
};

// 0.0.0.0, port 0.
extern const TransportAddress AnyAddress;

TransportAddress initTAddress(const IpAddress& address, uint16_t port);
// A Unix-domain address for `path` (at most 107 bytes; longer raises ValueError).
TransportAddress initUnixAddress(const std::string& path);
// The IP address; ValueError "IpAddress supports only IPv4/IPv6!" otherwise.
IpAddress address(const TransportAddress& ta);
// "127.0.0.1:30303", "[::1]:8545", or the Unix path; raises
// TransportAddressError "Unknown address family!" for family None.
std::string toString(const TransportAddress& address);
std::ostream& operator<<(std::ostream& os, const TransportAddress& address);
// Log texts (the logging layer's customisation point, found by ADL): the texts
// above. Family None raises, as toString does.
inline void formatLogValue(std::string& out, const IpAddress& ip) { out += toString(ip); }
inline void formatLogValue(std::string& out, const TransportAddress& address) { out += toString(address); }
int getDomain(const TransportAddress& address);
// Fills a zeroed sockaddr_storage; family None writes nothing.
void toSAddr(const TransportAddress& address, sockaddr_storage& sa, socklen_t& sl);
void fromSAddr(const sockaddr_storage* sa, socklen_t sl, TransportAddress& address);

// ---- errors ----------------------------------------------------------------

TB_DECLARE_ERROR(AsyncError, CatchableError);
TB_DECLARE_ERROR(TransportError, AsyncError);
class TransportOsError : public TransportError {
public:
  TransportOsError(std::string message, int32_t code) : TransportError(std::move(message)), code(code) {}
  const char* typeName() const noexcept override { return "TransportOsError"; }
  int32_t code;
};
class TransportAddressError : public TransportError {
public:
  explicit TransportAddressError(std::string message, int32_t code = 0)
      : TransportError(std::move(message)), code(code) {}
  const char* typeName() const noexcept override { return "TransportAddressError"; }
  int32_t code;
};
TB_DECLARE_ERROR(TransportIncompleteError, TransportError);
TB_DECLARE_ERROR(TransportLimitError, TransportError);

// "(" err ") " and the system's text for err.
TransportOsError newTransportOsError(int err);
[[noreturn]] void raiseTransportOsError(int err);

// The socket a server or datagram transport works on: a new non-blocking one
// for `address` when `sock` is -1, else the caller's socket made non-blocking
// and registered with the loop. Raises TransportOsError.
int acquireSocket(const TransportAddress& address, int sockType, int sock);
std::exception_ptr transportOsErrorPtr(int err);

// ---- name resolution ---------------------------------------------------------

// The system resolver's list for a stream connection to host:port in `domain`
// (AF_INET or AF_INET6); release it with freeaddrinfo. A resolver failure
// raises TransportAddressError with the resolver's own text. It blocks the
// loop while it runs: resolve at set-up only.
addrinfo* getAddrInfo(const std::string& host, uint16_t port, int domain, int sockType, int protocol);
// The host's stream addresses of that family (IPv4 or IPv6), in the
// resolver's order with later duplicates dropped.
std::vector<TransportAddress> resolveTAddress(const std::string& host, uint16_t port,
                                              AddressFamily family = AddressFamily::IPv4);

// ---- state and flag sets ---------------------------------------------------

template <class E, class Bits>
class EnumSet {
public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> items) {
    for (E e : items) add(e);
  }
  constexpr bool has(E e) const { return (bits_ >> unsigned(e)) & 1u; }
  constexpr void add(E e) { bits_ = Bits(bits_ | (Bits(1) << unsigned(e))); }
  constexpr void remove(E e) { bits_ = Bits(bits_ & ~(Bits(1) << unsigned(e))); }
  constexpr void add(std::initializer_list<E> items) {
    for (E e : items) add(e);
  }
  constexpr Bits raw() const { return bits_; }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;

private:
  Bits bits_ = 0;
};

enum class TransportState : uint8_t {
  ReadPending = 0,
  ReadPaused = 1,
  ReadClosed = 2,
  ReadEof = 3,
  ReadError = 4,
  WritePending = 5,
  WritePaused = 6,
  WriteClosed = 7,
  WriteEof = 8,
  WriteError = 9,
};
using TransportStateSet = EnumSet<TransportState, uint16_t>;

enum class ServerFlag : uint8_t {
  ReuseAddr = 0,
  ReusePort = 1,
  TcpNoDelay = 2,
  NoAutoRead = 3,
  GCUserData = 4,
  FirstPipe = 5,
  NoPipeFlash = 6,
  Broadcast = 7,
};
using ServerFlags = EnumSet<ServerFlag, uint8_t>;

// ---- leak trackers ---------------------------------------------------------

class CountingTracker : public TrackerBase {
public:
  int64_t opened = 0;
  int64_t closed = 0;
};
class StreamTransportTracker : public CountingTracker {};
class StreamServerTracker : public CountingTracker {};
class DgramTransportTracker : public CountingTracker {};

inline constexpr const char* kStreamTransportTrackerName = "stream.transport";
inline constexpr const char* kStreamServerTrackerName = "stream.server";
inline constexpr const char* kDgramTransportTrackerName = "datagram.transport";

StreamTransportTracker& getStreamTransportTracker();
StreamTransportTracker& setupStreamTransportTracker();
StreamServerTracker& getStreamServerTracker();
StreamServerTracker& setupStreamServerTracker();
DgramTransportTracker& getDgramTransportTracker();
DgramTransportTracker& setupDgramTransportTracker();

// Reports and leak tests. The stream and datagram modules' reports share
// their wording; the names carry the module here.
std::string dumpStreamTransportTracking();
bool leakStreamTransport();
std::string dumpServerTracking();
bool leakServer();
std::string dumpDgramTransportTracking();
bool leakDgramTransport();

void trackStream();
void untrackStream();
void trackServer();
void trackDgram();

}  // namespace horlo
