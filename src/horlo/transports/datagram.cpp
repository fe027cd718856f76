#include "horlo/transports/datagram.hpp"

#include <errno.h>
#include <netinet/in.h>

#include <algorithm>

#include "horlo/handles.hpp"
#include "horlo/syscalls.hpp"

namespace horlo {

using TS = TransportState;

DatagramTransport::~DatagramTransport() {
  if (fd >= 0) sys().close(fd);
}

namespace {
// The loop that held the transport ends: its user data and callback may hold
// the transport in turn (an endpoint that keeps its transport).
void dropOnLoopEnd(RcObject& obj) {
  auto& t = static_cast<DatagramTransport&>(obj);
  t.udataRef = nullptr;
  t.function = nullptr;
}
}  // namespace

Rc<DatagramTransport> newDatagramTransportCommon(DatagramReceiveCallback cbproc, TransportAddress remote,
                                                 TransportAddress local, DatagramOptions options) {
  const int sock = options.sock;
  const ServerFlags flags = options.flags;
  const int64_t bufferSize = options.bufferSize;
  const int64_t ttl = options.ttl;
  const int64_t readBatch = options.readBatch;
  const int64_t receiveBufferBytes = options.receiveBufferBytes;
  Rc<DatagramTransport> child = std::move(options.child);
  TB_ASSERT(remote.family == local.family, "remote and local address families differ");
  TB_ASSERT(bool(cbproc), "datagram transport without a receive callback");
  TB_ASSERT(bufferSize >= 1 && bufferSize <= INT32_MAX, "datagram buffer size out of range");
  TB_ASSERT(readBatch >= 1, "datagram read batch below one");
  TB_ASSERT(receiveBufferBytes >= 0 && receiveBufferBytes <= INT32_MAX / 2, "receive buffer size out of range");
  Rc<DatagramTransport> t = child ? std::move(child) : makeRc<DatagramTransport>();
  bool ownSocket = sock == -1;
  int fd = acquireSocket(local, SOCK_DGRAM, sock);
  auto failStep = [&](int err) {
    if (ownSocket) closeSocket(fd);
    raiseTransportOsError(err);
  };
  if (flags.has(ServerFlag::ReuseAddr) && !setSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) failStep(errno);
  if (flags.has(ServerFlag::Broadcast)) {
    if (!setSockOpt(fd, SOL_SOCKET, SO_BROADCAST, 1)) failStep(errno);
    if (ttl > 0) {
      TB_ASSERT(ttl <= INT32_MAX, "ttl out of range");
      bool ok = false;
      if (local.family == AddressFamily::IPv4)
        ok = setSockOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL, int(ttl));
      else if (local.family == AddressFamily::IPv6)
        ok = setSockOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, int(ttl));
      else
        errno = EINVAL;
      if (!ok) failStep(errno);
    }
  }
  if (receiveBufferBytes > 0) {
    // Forcing passes the system's cap but needs privilege; without it the
    // kernel grants what the cap allows.
    if (!setSockOpt(fd, SOL_SOCKET, SO_RCVBUFFORCE, int(receiveBufferBytes)))
      (void)setSockOpt(fd, SOL_SOCKET, SO_RCVBUF, int(receiveBufferBytes));
  }
  if (local.port != 0 || options.bindAnyPort) {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    toSAddr(local, ss, sl);
    if (sys().bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) failStep(errno);
    t->local = local;
    if (local.port == 0) {
      // The port the system picked.
      socklen_t len = sizeof ss;
      if (sys().getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) failStep(errno);
      fromSAddr(&ss, len, t->local);
    }
  }
  if (remote.port != 0) {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    toSAddr(remote, ss, sl);
    if (sys().connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) failStep(errno);
    t->remote = remote;
  }
  t->fd = fd;
  t->function = std::move(cbproc);
  t->flags = flags;
  t->buffer.assign(size_t(bufferSize), 0);
  t->readBatch = readBatch;
  t->state = TransportStateSet{TS::WritePaused};
  t->udata = options.udata;
  t->future = newFuture<void>("datagram.transport");
  holdForLoop(t, dropOnLoopEnd);  // the loop's reference; the transport lives as long as the loop
  trackDgram();
  if (flags.has(ServerFlag::NoAutoRead)) {
    t->state.add(TS::ReadPaused);
  } else {
    t->state.remove(TS::ReadPaused);
    addReader(fd, CallbackProc{readDatagramLoop}, t.get());
  }
  return t;
}

void readDatagramLoop(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  if (cd->fd < 0) return;
  Rc<DatagramTransport> t(static_cast<DatagramTransport*>(cd->udata));
  if (t->state.has(TS::ReadClosed)) {
    t->state.add(TS::ReadPaused);
    return;
  }
  // `cd` lives in the loop's descriptor table, which a callback may grow:
  // only the transport is looked at once a callback has run.
  TransportAddress sender;
  int64_t received = 0;
  for (;;) {
    t->ralen = sizeof(sockaddr_storage);
    // Without waiting: the socket may be the caller's, and the batch ends
    // when it is empty.
    ssize_t n = sys().recvfrom(t->fd, t->buffer.data(), t->buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&t->raddr), &t->ralen);
    if (n >= 0) {
      fromSAddr(&t->raddr, t->ralen, sender);
      t->buflen = n;
      asyncCheck(t->function(t, sender));
      if (++received >= t->readBatch || t->fd < 0 || t->state.has(TS::ReadPaused) ||
          t->state.has(TS::ReadClosed))
        return;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (received > 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;  // the socket is empty: not an error
    t->buflen = 0;
    t->state.add(TS::ReadError);
    t->error = transportOsErrorPtr(err);
    asyncCheck(t->function(t, TransportAddress{}));
    return;
  }
}

void writeDatagramLoop(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  if (cd->fd < 0) return;
  Rc<DatagramTransport> t(static_cast<DatagramTransport*>(cd->udata));
  if (t->state.has(TS::WriteClosed)) {
    t->state.add(TS::WritePaused);
    return;
  }
  if (t->queue.empty()) {
    t->state.add(TS::WritePaused);
    removeWriter(t->fd);
    return;
  }
  // Every datagram the socket takes goes out in this event, so a burst costs
  // one turn rather than one per datagram.
  while (!t->queue.empty()) {
    GramVector v = std::move(t->queue.front());
    t->queue.pop_front();
    for (;;) {
      ssize_t n;
      if (v.kind == GramVector::VectorKind::WithAddress) {
        t->waddr = sockaddr_storage{};
        toSAddr(v.address, t->waddr, t->walen);
        n = sys().sendto(t->fd, v.bytes.data(), size_t(v.buflen), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&t->waddr), t->walen);
      } else {
        n = sys().send(t->fd, v.bytes.data(), size_t(v.buflen), MSG_NOSIGNAL);
      }
      if (n >= 0) {
        if (!v.writer.finished()) v.writer.complete();
        break;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (!v.writer.finished()) v.writer.fail(transportOsErrorPtr(err));
      // A full socket takes no more now; the rest waits for the next event.
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      break;
    }
  }
}

Future<void> sendTo(Rc<DatagramTransport> t, TransportAddress remote, toolbin::Bytes msg, int64_t msglen) {
  auto fut = newFuture<void>("datagram.transport.sendTo(seq)");
  if (t->state.has(TS::ReadClosed) || t->state.has(TS::WriteClosed)) {
    fut.fail(TransportError("Transport is already closed!"));
    return fut;
  }
  if (t->queue.size() >= kDatagramQueueLimit) {
    fut.fail(TransportError("Datagram send queue is full!"));
    return fut;
  }
  GramVector v;
  v.kind = GramVector::VectorKind::WithAddress;
  v.address = remote;
  // An empty message is a zero-length datagram; a length past the end is clamped.
  v.buflen = msglen > 0 ? std::min<int64_t>(msglen, int64_t(msg.size())) : int64_t(msg.size());
  v.bytes = std::move(msg);
  v.writer = fut;
  t->queue.push_back(std::move(v));
  if (t->state.has(TS::WritePaused)) {
    t->state.remove(TS::WritePaused);
    addWriter(t->fd, CallbackProc{writeDatagramLoop}, t.get());
  }
  return fut;
}

toolbin::Bytes getMessage(const Rc<DatagramTransport>& t) {
  if (t->state.has(TS::ReadError) && t->error) {
    std::exception_ptr e = std::move(t->error);
    t->error = nullptr;
    // Taken out: later datagrams read as before the error.
    t->state.remove(TS::ReadError);
    std::rethrow_exception(e);
  }
  if (t->buflen < 1) return {};
  return toolbin::Bytes(t->buffer.begin(), t->buffer.begin() + t->buflen);
}

}  // namespace horlo
