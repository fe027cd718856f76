// Stream transports (connected TCP or Unix-domain sockets) with a read-ahead
// buffer and a write queue, stream connect and stream servers.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/common.hpp"
#include "toolbin/bytes.hpp"

namespace horlo {

enum class TransportKind : uint8_t { Socket = 0, Pipe = 1, File = 2 };

// One queued write. It owns its bytes (a copy, or the moved-in text or
// sequence), so nothing a writer frees afterwards is ever read.
struct StreamVector {
  enum class VectorKind : uint8_t { DataBuffer = 0, DataFile = 1 };
  enum class Holder : uint8_t { Bytes, Text, Inline };
  static constexpr size_t kInline = 128;  // small copies need no allocation

  VectorKind kind = VectorKind::DataBuffer;
  Holder holder = Holder::Bytes;
  size_t pos = 0;  // the next byte to send, within the owned bytes
  int64_t buflen = 0;
  uint64_t offset = 0;
  int64_t size = 0;
  Future<int64_t> writer;
  toolbin::Bytes bytes;
  std::string text;
  std::array<uint8_t, kInline> small;

  const uint8_t* buf() const {
    const uint8_t* base = holder == Holder::Text     ? reinterpret_cast<const uint8_t*>(text.data())
                          : holder == Holder::Inline ? small.data()
                                                     : bytes.data();
    return base + pos;
  }
};

// A readUntil's separator. Held in place up to kInline bytes (every separator
// the node uses), so a head read allocates nothing for it; longer ones spill
// to the heap.
class Separator {
public:
  static constexpr size_t kInline = 16;
  Separator() = default;
  Separator(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
  Separator(const toolbin::Bytes& bytes) { assign(bytes.data(), bytes.size()); }  // NOLINT: implicit on purpose
  explicit Separator(std::string_view text) { assign(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

  const uint8_t* data() const { return len_ <= kInline ? small_.data() : big_.data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data()[i]; }

private:
  void assign(const uint8_t* p, size_t n) {
    len_ = n;
    if (n <= kInline) {
      if (n > 0) std::copy(p, p + n, small_.begin());
    } else {
      big_.assign(p, p + n);
    }
  }
  size_t len_ = 0;
  std::array<uint8_t, kInline> small_{};
  toolbin::Bytes big_;
};

class StreamTransport : public RcObject {
public:
  int fd = -1;
  TransportStateSet state;
  Future<void> reader;  // the one waiting read other than a readUntil, or nil
  toolbin::Bytes buffer;
  int64_t offset = 0;
  // A waiting readExactly of a buffer's worth or more receives straight into
  // the caller's memory (`reader` is then that read's own future): the next
  // byte lands at `direct`, `directLeft` more are wanted.
  uint8_t* direct = nullptr;
  int64_t directLeft = 0;
  // A waiting readExactly of less than a buffer's worth that began on an
  // empty buffer: the read callback receives into the buffer as usual and,
  // once `shortWant` bytes are in, copies them to `shortOut` and finishes
  // that read's own future (`reader`) itself.
  uint8_t* shortOut = nullptr;
  int64_t shortWant = 0;
  // A waiting readUntil, `until` its future: the read callback scans each
  // fill for the separator and finishes that future itself.
  struct UntilRead {
    uint8_t* out = nullptr;
    int64_t limit = 0;
    Separator sep;
    size_t match = 0;   // separator bytes matched so far
    int64_t count = 0;  // bytes copied to `out`
  };
  UntilRead untilRead;
  Future<int64_t> until;
  std::exception_ptr error;
  RingQueue<StreamVector> queue{4};
  Future<void> future;  // completes when the transport has been closed
  TransportKind kind = TransportKind::Socket;
  uint8_t domain = 0;
  TransportAddress local;
  TransportAddress remote;
};

// Wraps a connected, non-blocking, registered socket. `child` may be a fresh
// object of a derived type to fill in. Holds one reference on itself for the
// loop until its close completes.
Rc<StreamTransport> newStreamSocketTransport(int sock, int64_t bufsize, Rc<StreamTransport> child = {});

// Fills exactly nbytes at pbytes (which must stay valid until the future has
// finished). TransportIncompleteError "Data incomplete!" when the stream ends.
Future<void> readExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes);
// Copies up to and including the first `sep`, at most nbytes in all; gives
// the count. TransportLimitError "Limit reached!" past the limit.
Future<int64_t> readUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep);

// All bytes up to the end of the stream when n <= 0, else at most n (fewer
// when the stream ends first; a reset counts as the end). A cancelled read
// drops what it gathered and leaves the transport readable.
Future<toolbin::Bytes> read(Rc<StreamTransport> transp, int64_t n = -1);

// What waitForInput found: unread bytes (whether or not reading has ended
// since), or none and reading has ended (the end of the stream, a reset, a
// read error, a close).
enum class Input : uint8_t { Bytes = 0, Ended = 1 };
const char* name(Input i);

// Completes once the transport holds unread bytes or its reading has ended,
// taking no byte, and says which: a later read finds everything still there.
// A server watches with it for a client that leaves while its request is
// served. Cancelling it leaves the transport readable; it fails at once when
// another read is waiting.
Future<Input> waitForInput(Rc<StreamTransport> transp);

// ---- reads with a time limit -------------------------------------------------
//
// A read with a time limit is one statement that never raises for what a peer
// can cause; the caller classifies the outcome in one place:
//
//   ReadResult r = co_await timedReadUntil(t, buf, 8192, sep, seconds(120));
//   switch (r.outcome) { case ReadOutcome::Done: ...; case ReadOutcome::Timeout: ...; }
//
// The limit is a Duration (from the call) or a Moment (a deadline shared by
// several reads, e.g. `Moment end = fromNow(seconds(5))` before a handshake).
// A read that the buffer already satisfies is Done even when the time is up;
// otherwise a zero or past limit is a Timeout at once, an infinite Duration
// or Moment{INT64_MAX} never times out. On a Timeout the read is cancelled and
// the bytes it had taken are lost: the stream is then out of step, so close it.
// Cancelling the helper itself raises CancelledError as any await does.

enum class ReadOutcome : uint8_t {
  Done = 0,     // the bytes are in; `count` says how many
  Timeout = 1,  // the limit passed first
  Eof = 2,      // the stream ended (or the transport was closed) before the bytes were in
  Limit = 3,    // readUntil: no separator within the limit
  OsError = 4,  // the system's receive failed: `code` and `message`
  Error = 5,    // another transport error (already closed, a read already pending): `message`
};
const char* name(ReadOutcome o);

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Done;
  int64_t count = 0;    // bytes written to pbytes, for Done
  int32_t code = 0;     // errno, for OsError
  std::string message;  // the error's own text (no traceback), for OsError and Error
  bool done() const { return outcome == ReadOutcome::Done; }
};

Future<ReadResult> timedReadExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Duration limit);
Future<ReadResult> timedReadExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Moment deadline);
// Both finish at once, without a coroutine frame, when the buffer already
// holds what they ask for (or the read fails at once).
Future<ReadResult> timedReadUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep,
                                  Duration limit);
Future<ReadResult> timedReadUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep,
                                  Moment deadline);

// For a caller that awaits a readUntil itself under a TimeLimit, which
// wakes it a turn sooner than awaiting timedReadUntil:
//   Future<int64_t> reading = readUntil(t, buf, 8192, sep);
//   const TimeLimit limit(reading, seconds(120));
//   ReadResult r = readResultOf(co_await settle(reading), limit);
// The outcome sorted as the timed reads sort it: a cancellation by the limit
// is a Timeout; any other cancellation, and anything not recoverable, raises.
ReadResult readResultOf(const Outcome<int64_t>& reading, const TimeLimit& limit);

// Queue a write; the future gives the byte count once all is handed to the
// system, 0 when the peer has gone, or fails. The pointer form copies.
Future<int64_t> write(Rc<StreamTransport> transp, const void* pbytes, int64_t nbytes);
Future<int64_t> write(Rc<StreamTransport> transp, std::string msg, int64_t msglen = -1);
Future<int64_t> write(Rc<StreamTransport> transp, toolbin::Bytes msg, int64_t msglen = -1);

void close(const Rc<StreamTransport>& transp);
Future<void> join(const Rc<StreamTransport>& transp);
Future<void> closeWait(const Rc<StreamTransport>& transp);
// True once the read or the write side is closed.
bool closed(const Rc<StreamTransport>& transp);
bool atEof(const StreamTransport& transp);

TransportAddress localAddress(const Rc<StreamTransport>& transp);
TransportAddress remoteAddress(const Rc<StreamTransport>& transp);

// The loop callbacks (not called by users).
void resumeRead(StreamTransport& transp);
void readStreamLoop(void* env, void* udata);
void writeStreamLoop(void* env, void* udata);

// Dials `address` without blocking. Fails with TransportOsError; cancelling it
// closes the socket (or the transport it already delivered).
Future<Rc<StreamTransport>> connect(TransportAddress address, int64_t bufferSize = 4096,
                                    Rc<StreamTransport> child = {});

// ---- servers ---------------------------------------------------------------

enum class ServerStatus : uint8_t { Starting = 0, Stopped = 1, Running = 2, Closed = 3 };

class StreamServer;
using ConnectionCallback = std::function<Future<void>(Rc<StreamServer>, Rc<StreamTransport>)>;
using TransportFactory = std::function<Rc<StreamTransport>(Rc<StreamServer>, int)>;

class SocketServer : public RcObject {
public:
  // Runs only when the loop that held the server goes away.
  ~SocketServer() override;
  int sock = -1;
  TransportAddress local;
  ServerStatus status = ServerStatus::Starting;
  void* udata = nullptr;
  Rc<RcObject> udataRef;  // held with GCUserData
  ServerFlags flags;
  int64_t bufferSize = 4096;
  Future<void> loopFuture;
};

class StreamServer : public SocketServer {
public:
  ConnectionCallback function;
  TransportFactory init;
};

// How a stream server is made; every field has the usual default, so callers
// name only what they change: createStreamServer(at, cb, {.flags = {ServerFlag::ReuseAddr}}).
struct StreamServerOptions {
  ServerFlags flags{};
  int sock = -1;  // a socket of the caller's to listen on, or -1 for a new one
  int backlog = 100;
  int64_t bufferSize = 4096;  // each accepted transport's read buffer
  Rc<StreamServer> child{};   // a fresh object of a derived type to fill in
  TransportFactory init{};    // makes each accepted transport's object
  void* udata = nullptr;
};

// Binds and listens (does not accept until start). Raises TransportOsError.
Rc<StreamServer> createStreamServer(TransportAddress host, ConnectionCallback cbproc,
                                    StreamServerOptions options = {});

// The user-data form: the server keeps a reference to `udata` (an RcObject)
// and hands it back through getUserData<U>(server).
template <class U>
Rc<StreamServer> createStreamServer(TransportAddress host, ConnectionCallback cbproc, Rc<U> udata,
                                    StreamServerOptions options = {}) {
  options.flags.add(ServerFlag::GCUserData);
  options.udata = udata.get();
  Rc<StreamServer> s = createStreamServer(host, std::move(cbproc), std::move(options));
  s->udataRef = Rc<RcObject>(udata.get());
  return s;
}

template <class U>
U* getUserData(const Rc<StreamServer>& server) {
  return static_cast<U*>(server->udata);
}

void start(const Rc<StreamServer>& server);
void resumeAccept(const Rc<StreamServer>& server);
void acceptLoop(void* env, void* udata);

namespace stream {
// The "stream.transport" tracker's report and leak test.
inline std::string dumpTransportTracking() { return dumpStreamTransportTracking(); }
inline bool leakTransport() { return leakStreamTransport(); }
}  // namespace stream

}  // namespace horlo
