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
};

// The constructor proper: sock -1 makes a new socket. Raises TransportOsError.
Rc<DatagramTransport> newDatagramTransportCommon(DatagramReceiveCallback cbproc, TransportAddress remote,
                                                 TransportAddress local, int sock = -1, ServerFlags flags = {},
                                                 void* udata = nullptr, Rc<DatagramTransport> child = {},
                                                 int64_t bufferSize = 16384, int64_t ttl = 0);

// The user-data form: keeps a reference to `udata` (an RcObject or null).
template <class U>
Rc<DatagramTransport> newDatagramTransport(DatagramReceiveCallback cbproc, Rc<U> udata, TransportAddress remote,
                                           TransportAddress local, int sock = -1, ServerFlags flags = {},
                                           Rc<DatagramTransport> child = {}, int64_t bufSize = 16384,
                                           int64_t ttl = 0) {
  flags.add(ServerFlag::GCUserData);
  Rc<DatagramTransport> t = newDatagramTransportCommon(std::move(cbproc), remote, local, sock, flags, udata.get(),
                                                       std::move(child), bufSize, ttl);
  t->udataRef = Rc<RcObject>(udata.get());
  return t;
}

template <class U>
U* getUserData(const Rc<DatagramTransport>& transp) {
  return static_cast<U*>(transp->udata);
}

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
