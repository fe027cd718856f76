// Datagram transports: a UDP (or Unix datagram) socket with a receive
// callback started per datagram and queued sends. They have no close and
// live until the process ends.
#pragma once

#include <sys/socket.h>

#include <deque>
#include <functional>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/common.hpp"
#include "toolbin/bytes.hpp"

namespace horlo {

class DatagramTransport;
using DatagramReceiveCallback = std::function<Future<void>(Rc<DatagramTransport>, TransportAddress)>;

struct GramVector {
  enum class VectorKind : uint8_t { WithoutAddress = 0, WithAddress = 1 };
  VectorKind kind = VectorKind::WithAddress;
  TransportAddress address;
  int64_t buflen = 0;
  Future<void> writer;
  toolbin::Bytes bytes;  // the datagram, owned by the queue entry
};

class DatagramTransport : public RcObject {
public:
  // Runs only when the loop that held the transport goes away.
  ~DatagramTransport() override;
  int fd = -1;
  TransportStateSet state;
  ServerFlags flags;
  toolbin::Bytes buffer;
  int64_t buflen = 0;
  std::exception_ptr error;
  std::deque<GramVector> queue;
  TransportAddress local;
  TransportAddress remote;
  void* udata = nullptr;
  Rc<RcObject> udataRef;  // held with GCUserData
  DatagramReceiveCallback function;
  Future<void> future;
  sockaddr_storage raddr{};
  socklen_t ralen = 0;
  sockaddr_storage waddr{};
  socklen_t walen = 0;
  int64_t readBatch = 1;  // datagrams received per readable event, at most
};

// How a datagram transport is made beyond its addresses; callers name only
// what they change: newDatagramTransportCommon(cb, AnyAddress, at, {.bufferSize = 2048}).
struct DatagramOptions {
  int sock = -1;  // a socket of the caller's, or -1 for a new one
  ServerFlags flags{};
  void* udata = nullptr;
  Rc<DatagramTransport> child{};  // a fresh object of a derived type to fill in
  int64_t bufferSize = 16384;     // the largest datagram received whole
  int64_t ttl = 0;                // multicast hops, with ServerFlag::Broadcast
  // At most this many waiting datagrams are received in one readable event,
  // each handed to the callback as it arrives (the callback takes its copy
  // with getMessage before it first suspends: the next one replaces it). One
  // per event leaves a flooded socket full, so the kernel drops what real
  // peers send; the bound keeps one busy socket from holding up the loop.
  int64_t readBatch = 64;
  // The socket's receive buffer in bytes; 0 keeps the system's default. Past
  // the system's cap the kernel grants less unless the process may force it
  // (SO_RCVBUFFORCE); a smaller grant is not an error.
  int64_t receiveBufferBytes = 0;
  // With a local port of 0, binds all the same: the system picks a free port,
  // which `local` then holds. Without it such a socket is left unbound.
  bool bindAnyPort = false;
};

// The constructor proper: a remote with a port connects the socket, a local
// with a port (or any local with bindAnyPort) binds it. Raises TransportOsError.
Rc<DatagramTransport> newDatagramTransportCommon(DatagramReceiveCallback cbproc, TransportAddress remote,
                                                 TransportAddress local, DatagramOptions options = {});

// The user-data form: keeps a reference to `udata` (an RcObject or null).
template <class U>
Rc<DatagramTransport> newDatagramTransport(DatagramReceiveCallback cbproc, Rc<U> udata, TransportAddress remote,
                                           TransportAddress local, DatagramOptions options = {}) {
  options.flags.add(ServerFlag::GCUserData);
  options.udata = udata.get();
  Rc<DatagramTransport> t = newDatagramTransportCommon(std::move(cbproc), remote, local, std::move(options));
  t->udataRef = Rc<RcObject>(udata.get());
  return t;
}

template <class U>
U* getUserData(const Rc<DatagramTransport>& transp) {
  return static_cast<U*>(transp->udata);
}

// The most datagrams a transport queues for sending. A sender that outruns
// its socket (a flood answered packet for packet) must not grow memory and
// delay every later reply without end: past the bound a new datagram is
// dropped, and its future fails with TransportError "Datagram send queue is
// full!" (callers log it, as they log any failed send).
inline constexpr size_t kDatagramQueueLimit = 1024;

// Queues one datagram to `remote`; msglen <= 0 sends all of msg.
Future<void> sendTo(Rc<DatagramTransport> transp, TransportAddress remote, toolbin::Bytes msg, int64_t msglen = -1);
// A copy of the last datagram; raises the stored receive error once.
toolbin::Bytes getMessage(const Rc<DatagramTransport>& transp);

void readDatagramLoop(void* env, void* udata);
void writeDatagramLoop(void* env, void* udata);

namespace datagram {
// The "datagram.transport" tracker's report and leak test.
inline std::string dumpTransportTracking() { return dumpDgramTransportTracking(); }
inline bool leakTransport() { return leakDgramTransport(); }
}  // namespace datagram

}  // namespace horlo
