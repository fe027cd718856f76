#include "horlo/transports/stream.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "horlo/handles.hpp"
#include "horlo/syscalls.hpp"

namespace horlo {

using TS = TransportState;

namespace {
std::exception_ptr closedError() {
  return std::make_exception_ptr(TransportError("Transport is already closed!"));
}

bool isConnResetError(int err) { return err == ECONNRESET || err == EPIPE; }

// EAGAIN after a readiness event means "not ready yet": a second copy of a
// readiness callback can be queued by a nested turn.
bool notReady(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
}  // namespace

// ---- construction and reads -------------------------------------------------

Rc<StreamTransport> newStreamSocketTransport(int sock, int64_t bufsize, Rc<StreamTransport> child) {
  TB_ASSERT(bufsize >= 1, "stream buffer size below 1");
  Rc<StreamTransport> t = child ? std::move(child) : makeRc<StreamTransport>();
  t->fd = sock;
  // Reads and writes go on until the system says "not now", which is what the
  // readiness cache needs to stay true.
  if (isRegistered(sock)) useReadinessCache(sock);
  t->buffer.assign(size_t(bufsize), 0);
  t->state = TransportStateSet{TS::ReadPaused, TS::WritePaused};
  t->future = newFuture<void>("socket.stream.transport");
  t->rcRetain();  // the loop's reference, released when the close completes
  return t;
}

bool atEof(const StreamTransport& t) {
  return t.offset == 0 && t.state.has(TS::ReadEof) && t.state.has(TS::ReadPaused);
}

bool closed(const Rc<StreamTransport>& t) { return t->state.has(TS::ReadClosed) || t->state.has(TS::WriteClosed); }

void resumeRead(StreamTransport& t) {
  t.state.remove(TS::ReadPaused);
  addReader(t.fd, CallbackProc{readStreamLoop}, &t);
}

namespace {
void consume(StreamTransport& t, int64_t c);
bool stepUntil(StreamTransport& t, StreamTransport::UntilRead& u, std::exception_ptr& error);

// A waiting readUntil after a fill: finished, or waiting for the next one.
void wakeUntil(StreamTransport& t) {
  std::exception_ptr error;
  if (!stepUntil(t, t.untilRead, error)) {
    if (t.state.has(TS::ReadPaused)) resumeRead(t);
    return;
  }
  Future<int64_t> f = std::move(t.until);
  t.until = {};
  int64_t count = t.untilRead.count;
  t.untilRead = {};
  f.setCancelCallback(CallbackProc{});
  if (error) {
    f.fail(error);
  } else {
    f.complete(count);
  }
}

// A short read that has its bytes, or that the stream's end or error ends:
// the bytes in go to the caller as a read through the buffer would copy them.
void finishShortRead(StreamTransport& t) {
  bool ended = t.state.has(TS::ReadClosed) || t.state.has(TS::ReadEof) || t.state.has(TS::ReadError);
  if (t.offset < t.shortWant && !ended) return;
  Future<void> r = std::move(t.reader);
  t.reader = {};
  uint8_t* out = t.shortOut;
  int64_t want = t.shortWant;
  t.shortOut = nullptr;
  t.shortWant = 0;
  r.setCancelCallback(CallbackProc{});
  int64_t n = std::min(t.offset, want);
  if (n > 0) std::memcpy(out, t.buffer.data(), size_t(n));
  consume(t, n);
  if (n == want) {
    r.complete();
  } else if (t.state.has(TS::ReadError)) {
    std::exception_ptr e = std::move(t.error);
    t.error = nullptr;
    r.fail(e ? e : std::make_exception_ptr(TransportError("Transport read error already reported")));
  } else {
    r.fail(std::make_exception_ptr(TransportIncompleteError("Data incomplete!")));
  }
}

void wakeReader(StreamTransport& t) {
  if (t.until) {
    wakeUntil(t);
    return;
  }
  if (t.shortOut) {
    finishShortRead(t);
    return;
  }
  if (t.direct) {
    // The waiting read is the caller's own future: done, failed, or waiting on.
    bool ended = t.state.has(TS::ReadClosed) || t.state.has(TS::ReadEof) || t.state.has(TS::ReadError);
    if (t.directLeft > 0 && !ended) return;
    Future<void> r = std::move(t.reader);
    t.reader = {};
    t.direct = nullptr;
    r.setCancelCallback(CallbackProc{});
    if (t.directLeft == 0) {
      r.complete();
    } else if (t.state.has(TS::ReadError) && t.error) {
      std::exception_ptr e = std::move(t.error);
      t.error = nullptr;
      r.fail(e);
    } else {
      r.fail(std::make_exception_ptr(TransportIncompleteError("Data incomplete!")));
    }
    return;
  }
  if (t.reader && !t.reader.finished()) {
    Future<void> r = std::move(t.reader);
    t.reader = {};
    r.complete();
  }
}
}  // namespace

void readStreamLoop(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  if (cd->fd < 0) return;
  auto* t = static_cast<StreamTransport*>(cd->udata);
  Rc<StreamTransport> hold(t);
  if (t->state.has(TS::ReadClosed)) {
    t->state.add(TS::ReadPaused);
    wakeReader(*t);
    return;
  }
  // A second copy of this callback (queued by a nested turn) can find the
  // buffer filled by the first, which paused reading already: a receive of
  // zero bytes would then read as the end of the stream.
  if (!t->direct && size_t(t->offset) >= t->buffer.size()) return;
  for (;;) {
    uint8_t* to = t->direct ? t->direct : t->buffer.data() + t->offset;
    size_t room = t->direct ? size_t(t->directLeft) : t->buffer.size() - size_t(t->offset);
    ssize_t n = sys().recv(t->fd, to, room, 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (notReady(err)) {  // keep the state; wait for the next event
        clearReadiness(t->fd, EventRead, true);
        return;
      }
      if (err == ECONNRESET) {
        t->state.add({TS::ReadEof, TS::ReadPaused});
        removeReader(t->fd);
      } else {
        t->state.add({TS::ReadPaused, TS::ReadError});
        t->error = transportOsErrorPtr(err);
        removeReader(t->fd);
      }
    } else if (n == 0) {
      t->state.add({TS::ReadEof, TS::ReadPaused});
      removeReader(t->fd);
    } else if (t->direct) {
      if (size_t(n) < room) clearReadiness(t->fd, EventRead);  // drained
      t->direct += n;
      t->directLeft -= n;
    } else {
      t->offset += n;
      if (size_t(n) < room) clearReadiness(t->fd, EventRead);  // drained
      if (size_t(t->offset) == t->buffer.size()) {
        t->state.add(TS::ReadPaused);
        removeReader(t->fd);
      }
    }
    break;
  }
  wakeReader(*t);
}

namespace {
// A cancelled wait whose read has not unwound yet no longer holds the slot.
bool readWaiting(const StreamTransport& t) {
  return (t.reader && !t.reader.finished()) || (t.until && !t.until.finished());
}

void checkReadable(StreamTransport& t) {
  if (t.state.has(TS::ReadClosed) || t.state.has(TS::WriteClosed))
    throw TransportError("Transport is already closed!");
  if (readWaiting(t)) throw TransportError("Read operation already pending!");
}

[[noreturn]] void raiseStoredError(StreamTransport& t) {
  std::exception_ptr e = std::move(t.error);
  t.error = nullptr;
  // Already taken by an earlier read: still a read error.
  if (!e) throw TransportError("Transport read error already reported");
  std::rethrow_exception(e);
}

void consume(StreamTransport& t, int64_t c) {
  if (t.offset > c) {
    std::memmove(t.buffer.data(), t.buffer.data() + c, size_t(t.offset - c));
    t.offset -= c;
  } else {
    t.offset = 0;
  }
}

Future<void> startWait(StreamTransport& t, const char* name) {
  Future<void> r = newFuture<void>(name);
  t.reader = r;
  if (t.state.has(TS::ReadPaused)) resumeRead(t);
  return r;
}

// A cancelled wait leaves the slot empty, so later reads still work.
void dropCancelledReader(StreamTransport& t, const Future<void>& r) {
  if (t.reader == r) t.reader = {};
}

void dropDirectRead(void* env, void*) {
  auto* t = static_cast<StreamTransport*>(env);
  t->reader = {};
  t->direct = nullptr;
}

// A cancelled short read loses what it had gathered, as a read through the
// buffer loses what it had copied out.
void dropShortRead(void* env, void*) {
  auto* t = static_cast<StreamTransport*>(env);
  t->reader = {};
  t->shortOut = nullptr;
  t->shortWant = 0;
  t->offset = 0;
}
}  // namespace

namespace {
Future<void> readExactlyBuffered(Rc<StreamTransport> transp, uint8_t* out, int64_t nbytes) {
  StreamTransport& t = *transp;
  checkReadable(t);
  TB_ASSERT(nbytes >= 0, "negative read count");
  int64_t index = 0;
  for (;;) {
    if (t.offset == 0) {
      if (t.state.has(TS::ReadError)) raiseStoredError(t);
      if (t.state.has(TS::ReadClosed) || atEof(t)) throw TransportIncompleteError("Data incomplete!");
    }
    if (t.offset >= nbytes - index) {
      int64_t n = nbytes - index;
      if (n > 0) std::memcpy(out + index, t.buffer.data(), size_t(n));
      consume(t, n);
      co_return;
    }
    if (t.offset > 0) {
      std::memcpy(out + index, t.buffer.data(), size_t(t.offset));
      index += t.offset;
    }
    Future<void> r = startWait(t, "stream.transport.readExactly");
    t.offset = 0;
    try {
      co_await r;
    } catch (const CancelledError&) {
      dropCancelledReader(t, r);
      throw;
    }
  }
}

// A read of at least a buffer's worth that finds the buffer empty cannot gain
// from read-ahead: the read callback receives straight into the caller's
// memory and finishes this future itself, a copy and a turn sooner.
Future<void> readDirect(StreamTransport& t, uint8_t* out, int64_t nbytes) {
  Future<void> f = newFuture<void>("stream.transport.readExactly");
  t.reader = f;
  t.direct = out;
  t.directLeft = nbytes;
  f.setCancelCallback(CallbackProc{dropDirectRead, &t}, Rc<RcObject>(&t));
  if (t.state.has(TS::ReadPaused)) resumeRead(t);
  return f;
}

// A smaller read that finds the buffer empty waits for the read callback
// alone: it copies the bytes out and finishes this future itself, which saves
// the turn a waiting coroutine would take to resume and finish its own.
Future<void> readShort(StreamTransport& t, uint8_t* out, int64_t nbytes) {
  Future<void> f = newFuture<void>("stream.transport.readExactly");
  t.reader = f;
  t.shortOut = out;
  t.shortWant = nbytes;
  f.setCancelCallback(CallbackProc{dropShortRead, &t}, Rc<RcObject>(&t));
  if (t.state.has(TS::ReadPaused)) resumeRead(t);
  return f;
}
}  // namespace

Future<void> readExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes) {
  StreamTransport& t = *transp;
  auto* out = static_cast<uint8_t*>(pbytes);
  const bool quiet = !closed(transp) && !readWaiting(t) && !t.state.has(TS::ReadError) && !t.state.has(TS::ReadEof);
  if (quiet && t.offset == 0 && nbytes > 0) {
    if (nbytes >= int64_t(t.buffer.size())) return readDirect(t, out, nbytes);
    return readShort(t, out, nbytes);
  }
  return readExactlyBuffered(std::move(transp), out, nbytes);
}

namespace {
// Copies buffered bytes to the read's memory up to and including the
// separator; false when the buffer ran out first (it is then empty), or
// with `limitHit` when the limit came first.
bool scanUntil(StreamTransport& t, StreamTransport::UntilRead& u, bool& limitHit) {
  const Separator& sep = u.sep;
  uint8_t* out = u.out;
  const int64_t nbytes = u.limit;
  size_t& match = u.match;
  int64_t& k = u.count;
  int64_t index = 0;
  const uint8_t* buf = t.buffer.data();
  while (index < t.offset) {
    if (match == 0) {
      // Outside a match only the separator's first byte matters: copy up to it at once.
      const void* hit = std::memchr(buf + index, sep[0], size_t(t.offset - index));
      int64_t skip = hit ? static_cast<const uint8_t*>(hit) - (buf + index) : t.offset - index;
      if (skip > 0) {
        int64_t fit = std::min(skip, nbytes - k);
        std::memcpy(out + k, buf + index, size_t(fit));
        k += fit;
        if (fit < skip) {
          limitHit = true;
          return false;
        }
        index += skip;
        continue;
      }
    }
    uint8_t ch = buf[index];
    match = (ch == sep[match]) ? match + 1 : 0;
    if (k < nbytes) {
      out[k++] = ch;
    } else {
      limitHit = true;
      return false;
    }
    if (match == sep.size()) {
      consume(t, index + 1);
      return true;
    }
    ++index;
  }
  t.offset = 0;
  return false;
}

// One step of a readUntil over what the buffer holds: true once the read has
// ended, with `error` set unless it found its separator.
bool stepUntil(StreamTransport& t, StreamTransport::UntilRead& u, std::exception_ptr& error) {
  if (t.state.has(TS::ReadError)) {
    error = std::move(t.error);
    t.error = nullptr;
    // Already taken by an earlier read: still a read error.
    if (!error) error = std::make_exception_ptr(TransportError("Transport read error already reported"));
    return true;
  }
  if (t.state.has(TS::ReadClosed) || atEof(t)) {
    error = std::make_exception_ptr(TransportIncompleteError("Data incomplete!"));
    return true;
  }
  bool limitHit = false;
  if (scanUntil(t, u, limitHit)) return true;
  if (limitHit) error = std::make_exception_ptr(TransportLimitError("Limit reached!"));
  return limitHit;
}

// A cancelled readUntil loses what it had copied out, as before.
void dropUntilRead(void* env, void*) {
  auto* t = static_cast<StreamTransport*>(env);
  t->until = {};
  t->untilRead = {};
}
}  // namespace

// Not a coroutine: the read callback finishes a waiting readUntil itself, a
// turn sooner than a coroutine it woke would.
Future<int64_t> readUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep) {
  Future<int64_t> f = newFuture<int64_t>("stream.transport.readUntil");
  StreamTransport& t = *transp;
  try {
    checkReadable(t);
    TB_ASSERT(!sep.empty(), "empty separator");
    TB_ASSERT(nbytes >= 0, "negative read limit");
  } catch (...) {
    f.fail(std::current_exception());
    return f;
  }
  StreamTransport::UntilRead u;
  u.out = static_cast<uint8_t*>(pbytes);
  u.limit = nbytes;
  u.sep = std::move(sep);
  std::exception_ptr error;
  if (stepUntil(t, u, error)) {
    if (error) {
      f.fail(error);
    } else {
      f.complete(u.count);
    }
    return f;
  }
  t.untilRead = std::move(u);
  t.until = f;
  f.setCancelCallback(CallbackProc{dropUntilRead, &t}, Rc<RcObject>(&t));
  if (t.state.has(TS::ReadPaused)) resumeRead(t);
  return f;
}

Future<toolbin::Bytes> read(Rc<StreamTransport> transp, int64_t n) {
  StreamTransport& t = *transp;
  checkReadable(t);
  toolbin::Bytes result;
  for (;;) {
    if (t.state.has(TS::ReadError)) raiseStoredError(t);
    if (t.state.has(TS::ReadClosed) || atEof(t)) break;
    if (t.offset > 0) {
      const uint8_t* data = t.buffer.data();
      if (n > 0) {
        const int64_t left = n - int64_t(result.size());
        if (t.offset >= left) {
          result.insert(result.end(), data, data + left);
          consume(t, left);
          break;
        }
      }
      // Everything at once, so that a buffer that filled (and paused reading)
      // is resumed in this same pass.
      result.insert(result.end(), data, data + t.offset);
      t.offset = 0;
    }
    Future<void> r = startWait(t, "stream.transport.read");
    try {
      co_await r;
    } catch (const CancelledError&) {
      dropCancelledReader(t, r);
      throw;
    }
  }
  co_return result;
}

namespace {
void dropInputWait(void* env, void* udata) {
  auto* t = static_cast<StreamTransport*>(env);
  if (t->reader.get() == udata) t->reader = {};
}
}  // namespace

const char* name(Input i) {
  switch (i) {
    case Input::Bytes: return "bytes";
    case Input::Ended: return "ended";
  }
  return "unknown";
}

namespace {
// Only once the plain wait has ended: it ends after a fill or an end of reading.
Input inputOf(const Rc<StreamTransport>& transp) { return transp->offset > 0 ? Input::Bytes : Input::Ended; }

bool inputOrEnd(const Rc<StreamTransport>& transp) {
  const StreamTransport& t = *transp;
  return t.offset > 0 || closed(transp) || t.state.has(TS::ReadEof) || t.state.has(TS::ReadError);
}
}  // namespace

Future<Input> waitForInput(Rc<StreamTransport> transp) {
  StreamTransport& t = *transp;
  if (readWaiting(t)) throw TransportError("Read operation already pending!");
  if (!inputOrEnd(transp)) {
    // The plain waiting read: the read callback completes it after any fill or end.
    Future<void> f = newFuture<void>("stream.transport.waitForInput");
    t.reader = f;
    f.setCancelCallback(CallbackProc{dropInputWait, &t}, Rc<RcObject>(&t));
    if (t.state.has(TS::ReadPaused)) resumeRead(t);
    co_await f;
  }
  co_return inputOf(transp);
}

// ---- reads with a time limit --------------------------------------------------

const char* name(ReadOutcome o) {
  switch (o) {
    case ReadOutcome::Done: return "done";
    case ReadOutcome::Timeout: return "timeout";
    case ReadOutcome::Eof: return "end of stream";
    case ReadOutcome::Limit: return "limit";
    case ReadOutcome::OsError: return "os error";
    case ReadOutcome::Error: return "error";
  }
  return "unknown";
}

namespace {
Duration remaining(Moment deadline) {
  if (deadline.value == InfiniteDuration.value) return InfiniteDuration;
  Moment at = now();
  return deadline > at ? deadline - at : ZeroDuration;
}

// Called inside a catch handler for a recoverable error other than a cancellation.
ReadResult failedRead() {
  ReadResult r;
  try {
    throw;
  } catch (const TransportLimitError&) {
    r.outcome = ReadOutcome::Limit;
  } catch (const TransportIncompleteError&) {
    r.outcome = ReadOutcome::Eof;
  } catch (const TransportOsError& e) {
    r.outcome = ReadOutcome::OsError;
    r.code = e.code;
    r.message = toolbin::messageOf(e);
  } catch (const CatchableError& e) {
    r.outcome = ReadOutcome::Error;
    r.message = toolbin::messageOf(e);
  }
  return r;
}
}  // namespace

namespace {
// A finished read sorted into its outcome: `count` for a success; a
// cancellation by the read's time limit is a Timeout; any other
// cancellation, and anything not recoverable, raises.
ReadResult sortedRead(const OutcomeBase& r, int64_t count, bool timedOut) {
  ReadResult res;
  switch (r.kind()) {
    case OutcomeKind::Ok: res.count = count; return res;
    case OutcomeKind::Cancelled:
      if (!timedOut) r.rethrow();
      res.outcome = ReadOutcome::Timeout;
      return res;
    case OutcomeKind::Error:
      try {
        r.rethrow();
      } catch (const CatchableError&) {
        return failedRead();
      }
    case OutcomeKind::Defect: break;
  }
  r.rethrow();
}

// An exact read counts the bytes it was asked for; readUntil its own.
template <class T>
ReadResult sortedRead(const Outcome<T>& r, int64_t nbytes, bool timedOut) {
  if constexpr (std::is_void_v<T>) {
    return sortedRead(static_cast<const OutcomeBase&>(r), nbytes, timedOut);
  } else {
    return sortedRead(static_cast<const OutcomeBase&>(r), r.ok() ? r.value() : 0, timedOut);
  }
}

// The part of a timed read that has to wait: only a read still pending at
// the call pays for this frame and the time limit.
template <class T>
Future<ReadResult> awaitTimedRead(Future<T> reading, int64_t nbytes, Duration limit) {
  const TimeLimit within(reading, limit);
  const auto read = co_await settle(reading);
  co_return sortedRead(read, nbytes, within.expired());
}

template <class T>
Future<ReadResult> timedRead(Future<T> reading, int64_t nbytes, Duration limit, const char* name) {
  if (!reading.finished()) return awaitTimedRead(std::move(reading), nbytes, limit);
  Future<ReadResult> f = newFuture<ReadResult>(name);
  try {
    f.complete(sortedRead(outcomeOf(reading), nbytes, false));
  } catch (...) {
    f.fail(std::current_exception());  // as the awaiting frame would store it
  }
  return f;
}
}  // namespace

ReadResult readResultOf(const Outcome<int64_t>& reading, const TimeLimit& limit) {
  return sortedRead(reading, 0, limit.expired());
}

Future<ReadResult> timedReadExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Duration limit) {
  Future<void> reading = readExactly(std::move(transp), pbytes, nbytes);
  return timedRead(std::move(reading), nbytes, limit, "stream.transport.timedReadExactly");
}

Future<ReadResult> timedReadExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Moment deadline) {
  return timedReadExactly(std::move(transp), pbytes, nbytes, remaining(deadline));
}

Future<ReadResult> timedReadUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep,
                                  Duration limit) {
  Future<int64_t> reading = readUntil(std::move(transp), pbytes, nbytes, std::move(sep));
  return timedRead(std::move(reading), 0, limit, "stream.transport.timedReadUntil");
}

Future<ReadResult> timedReadUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes, Separator sep,
                                  Moment deadline) {
  return timedReadUntil(std::move(transp), pbytes, nbytes, std::move(sep), remaining(deadline));
}

namespace {
TransportAddress queryAddress(StreamTransport& t, TransportAddress& cache,
                              int (*query)(int, sockaddr*, socklen_t*)) {
  if (t.kind != TransportKind::Socket) throw TransportError("Socket required!");
  if (cache.family == AddressFamily::None) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (query(t.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) raiseTransportOsError(errno);
    fromSAddr(&ss, len, cache);
  }
  return cache;
}
}  // namespace

TransportAddress localAddress(const Rc<StreamTransport>& t) { return queryAddress(*t, t->local, sys().getsockname); }
TransportAddress remoteAddress(const Rc<StreamTransport>& t) {
  return queryAddress(*t, t->remote, sys().getpeername);
}

// ---- writes and closing ------------------------------------------------------

namespace {
void resumeWrite(StreamTransport& t) {
  t.state.remove(TS::WritePaused);
  addWriter(t.fd, CallbackProc{writeStreamLoop}, &t);
}

Future<int64_t> queueWrite(StreamTransport& t, Future<int64_t> fut, StreamVector v) {
  if (t.state.has(TS::ReadClosed) || t.state.has(TS::WriteClosed)) {
    fut.fail(closedError());
    return fut;
  }
  if (t.state.has(TS::WriteEof)) {
    fut.fail(TransportError("Transport connection is already dropped!"));
    return fut;
  }
  v.writer = fut;
  t.queue.pushBack(std::move(v));
  if (t.state.has(TS::WritePaused)) resumeWrite(t);
  return fut;
}

int64_t chosenLength(int64_t msglen, size_t size) {
  // A length past the end is clamped rather than read out of bounds.
  if (msglen > 0) return std::min<int64_t>(msglen, int64_t(size));
  return int64_t(size);
}

// Each pending write fails with an error object of its own (makeError gives
// a null pointer for completion with `value`): every raise of an error adds
// to its traceback, so one object shared by the writers of thousands of
// small frames would grow with each of them, in quadratic time and memory.
template <class MakeError>
void settleQueue(RingQueue<StreamVector>& q, int64_t value, MakeError makeError) {
  while (!q.empty()) {
    StreamVector v = q.popFront();
    if (v.writer.finished()) continue;
    if (std::exception_ptr error = makeError())
      v.writer.fail(error);
    else
      v.writer.complete(value);
  }
}

std::exception_ptr noError() { return nullptr; }
}  // namespace

Future<int64_t> write(Rc<StreamTransport> transp, const void* pbytes, int64_t nbytes) {
  auto fut = newFuture<int64_t>("stream.transport.write(pointer)");
  StreamVector v;
  int64_t n = std::max<int64_t>(nbytes, 0);
  if (n > 0) {
    auto* p = static_cast<const uint8_t*>(pbytes);
    if (size_t(n) <= StreamVector::kInline) {
      std::memcpy(v.small.data(), p, size_t(n));
      v.holder = StreamVector::Holder::Inline;
    } else {
      v.bytes.assign(p, p + n);
    }
  }
  v.buflen = n;
  return queueWrite(*transp, std::move(fut), std::move(v));
}

Future<int64_t> write(Rc<StreamTransport> transp, std::string msg, int64_t msglen) {
  auto fut = newFuture<int64_t>("stream.transport.write(string)");
  StreamVector v;
  v.buflen = chosenLength(msglen, msg.size());
  v.text = std::move(msg);
  v.holder = StreamVector::Holder::Text;
  return queueWrite(*transp, std::move(fut), std::move(v));
}

Future<int64_t> write(Rc<StreamTransport> transp, toolbin::Bytes msg, int64_t msglen) {
  auto fut = newFuture<int64_t>("stream.transport.write(seq)");
  StreamVector v;
  v.buflen = chosenLength(msglen, msg.size());
  v.bytes = std::move(msg);
  return queueWrite(*transp, std::move(fut), std::move(v));
}

namespace {
void pauseWrite(StreamTransport& t) {
  t.state.add(TS::WritePaused);
  if (isRegistered(t.fd) && !t.state.has(TS::WriteClosed)) removeWriter(t.fd);
}
}  // namespace

void writeStreamLoop(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  if (cd->fd < 0) return;
  auto* t = static_cast<StreamTransport*>(cd->udata);
  Rc<StreamTransport> hold(t);
  if (t->queue.empty()) {
    pauseWrite(*t);
    return;
  }
  StreamVector& v = t->queue.front();
  for (;;) {
    ssize_t n = sys().send(t->fd, v.buf(), size_t(v.buflen), MSG_NOSIGNAL);
    if (n >= 0) {
      v.size += n;
      if (n == v.buflen) {
        StreamVector done = t->queue.popFront();
        if (!done.writer.finished()) done.writer.complete(done.size);
        // The last one out: pausing now spares a run that would only find
        // the queue empty, and the turn that run keeps the loop from waiting.
        if (t->queue.empty()) pauseWrite(*t);
      } else {
        clearReadiness(t->fd, EventWrite);  // the socket buffer is full
        v.pos += size_t(n);
        v.buflen -= n;
      }
      return;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (notReady(err)) {  // the vector keeps its place
      clearReadiness(t->fd, EventWrite, true);
      return;
    }
    if (!t->state.has(TS::WriteClosed)) removeWriter(t->fd);
    if (isConnResetError(err)) {
      t->state.add({TS::WriteEof, TS::WritePaused});
      settleQueue(t->queue, 0, &noError);
    } else {
      t->state.add({TS::WriteError, TS::WritePaused});
      settleQueue(t->queue, 0, [err] { return transportOsErrorPtr(err); });
    }
    return;
  }
}

namespace {
void closeContinuation(void* env, void*) {
  auto* t = static_cast<StreamTransport*>(env);
  if (t->future.finished()) return;
  // Writes the last write-loop run did not reach fail instead of hanging.
  settleQueue(t->queue, 0, &closedError);
  t->future.complete();
  untrackStream();
  t->rcRelease();  // the loop's reference
}
}  // namespace

void close(const Rc<StreamTransport>& t) {
  if (closed(t)) return;
  t->state.add({TS::ReadClosed, TS::WriteClosed});
  closeSocket(t->fd, CallbackProc{closeContinuation, t.get()});
}

namespace {
struct JoinState : FutureStateT<void> {
  Future<void> closeFuture;
  static void onClosed(void* env, void*) {
    auto* st = static_cast<JoinState*>(env);
    if (st->beginComplete(HORLO_HERE)) st->endComplete();
  }
  static void onCancel(void* env, void*) {
    auto* st = static_cast<JoinState*>(env);
    st->closeFuture.removeCallback(CallbackProc{onClosed, st}, st);
  }
};
}  // namespace

Future<void> join(const Rc<StreamTransport>& t) {
  auto* st = new JoinState();
  st->initState(SrcLoc("stream.transport.join", __FILE__, __LINE__));
  Future<void> ret{Rc<FutureStateT<void>>(static_cast<FutureStateT<void>*>(st))};
  if (t->future.finished()) {
    ret.complete();
    return ret;
  }
  st->closeFuture = t->future;
  t->future.addCallback(CallbackProc{JoinState::onClosed, st}, st, ret.rc());
  st->cancelcb = CallbackProc{JoinState::onCancel, st};
  return ret;
}

Future<void> closeWait(const Rc<StreamTransport>& t) {
  close(t);
  return join(t);
}

// ---- connect -------------------------------------------------------------------

namespace {
struct ConnectState : FutureStateT<Rc<StreamTransport>> {
  int fd = -1;
  int64_t bufferSize = 4096;
  Rc<StreamTransport> child;
  Rc<RcObject> selfRef;  // held while the loop refers to this record

  void deliver() {
    Rc<StreamTransport> t = newStreamSocketTransport(fd, bufferSize, std::move(child));
    trackStream();
    if (beginComplete(HORLO_HERE)) {
      value.emplace(std::move(t));
      endComplete();
    }
  }

  static void releaseSelf(void* env, void*) {
    auto* st = static_cast<ConnectState*>(env);
    st->selfRef = nullptr;
  }

  static void onWritable(void*, void* udata) {
    auto* cd = static_cast<CompletionData*>(udata);
    auto* st = static_cast<ConnectState*>(cd->udata);
    Rc<FutureStateBase> hold(st);
    if (st->finished()) return;
    removeWriter(st->fd);
    int err = 0;
    if (!getSocketError(st->fd, err)) {
      int e = errno;
      closeSocket(st->fd);
      st->failWith(transportOsErrorPtr(e), HORLO_HERE);
    } else if (err != 0) {
      closeSocket(st->fd);
      st->failWith(transportOsErrorPtr(err), HORLO_HERE);
    } else {
      st->deliver();
    }
    st->selfRef = nullptr;
  }

  // Runs whenever a cancellation reaches the future, also after it had
  // delivered its transport: that transport is then closed properly.
  static void onCancel(void* env, void*) {
    auto* st = static_cast<ConnectState*>(env);
    if (st->value && *st->value) {
      close(*st->value);
    } else if (st->fd >= 0 && st->selfRef) {
      closeSocket(st->fd, CallbackProc{releaseSelf, st});
    }
  }
};
}  // namespace

Future<Rc<StreamTransport>> connect(TransportAddress address, int64_t bufferSize, Rc<StreamTransport> child) {
  auto* st = new ConnectState();
  st->initState(SrcLoc("stream.transport.connect", __FILE__, __LINE__));
  Future<Rc<StreamTransport>> ret{Rc<FutureStateT<Rc<StreamTransport>>>(st)};
  sockaddr_storage ss{};
  socklen_t sl = 0;
  toSAddr(address, ss, sl);
  int proto = address.family == AddressFamily::Unix ? 0 : IPPROTO_TCP;
  int fd = createAsyncSocket(getDomain(address), SOCK_STREAM, proto);
  if (fd < 0) {
    ret.fail(transportOsErrorPtr(errno));
    return ret;
  }
  st->fd = fd;
  st->bufferSize = bufferSize;
  st->child = std::move(child);
  st->cancelcb = CallbackProc{ConnectState::onCancel, st};
  int r = sys().connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  if (r == 0) {
    st->deliver();
    return ret;
  }
  int err = errno;
  if (err == EINPROGRESS || err == EINTR) {
    st->selfRef = ret.rc();
    addWriter(fd, CallbackProc{ConnectState::onWritable}, st);
    return ret;
  }
  closeSocket(fd);
  ret.fail(transportOsErrorPtr(err));
  return ret;
}

// ---- server ---------------------------------------------------------------------

SocketServer::~SocketServer() {
  if (sock >= 0) sys().close(sock);
}

namespace {
// The loop that held the server ends: its handler and user data may hold the
// server in turn (an RPC server that keeps its listeners).
void dropOnLoopEnd(RcObject& obj) {
  auto& s = static_cast<StreamServer&>(obj);
  s.udataRef = nullptr;
  s.function = nullptr;
  s.init = nullptr;
}
}  // namespace

Rc<StreamServer> createStreamServer(TransportAddress host, ConnectionCallback cbproc, StreamServerOptions options) {
  const ServerFlags flags = options.flags;
  bool ownSocket = options.sock == -1;
  int fd = acquireSocket(host, SOCK_STREAM, options.sock);
  auto failStep = [&](int err) {
    if (ownSocket) closeSocket(fd);
    raiseTransportOsError(err);
  };
  if (host.family == AddressFamily::IPv4 || host.family == AddressFamily::IPv6) {
    if (flags.has(ServerFlag::ReuseAddr) && !setSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) failStep(errno);
    if (flags.has(ServerFlag::TcpNoDelay) && !setSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1)) failStep(errno);
  } else if (host.family == AddressFamily::Unix) {
    // Remove a stale socket file only; never another kind of file.
    std::string path = toString(host);
    if (!path.empty() && sys().lstat_is_socket(path.c_str()) == 1) sys().unlink(path.c_str());
  }
  sockaddr_storage ss{};
  socklen_t sl = 0;
  toSAddr(host, ss, sl);
  if (sys().bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) failStep(errno);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (sys().getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) failStep(errno);
  TransportAddress boundAddr;
  fromSAddr(&bound, blen, boundAddr);
  if (sys().listen(fd, options.backlog) != 0) failStep(errno);

  Rc<StreamServer> s = options.child ? std::move(options.child) : makeRc<StreamServer>();
  s->sock = fd;
  s->flags = flags;
  s->function = std::move(cbproc);
  s->init = std::move(options.init);
  s->status = ServerStatus::Starting;
  s->bufferSize = options.bufferSize;
  s->loopFuture = newFuture<void>("stream.transport.server");
  s->udata = options.udata;
  s->local = boundAddr.family != AddressFamily::None ? boundAddr : host;
  trackServer();
  holdForLoop(s, dropOnLoopEnd);  // the loop's reference; a server lives as long as the loop
  return s;
}

void start(const Rc<StreamServer>& server) {
  if (server->status != ServerStatus::Starting) return;
  resumeAccept(server);
  server->status = ServerStatus::Running;
}

void resumeAccept(const Rc<StreamServer>& server) {
  addReader(server->sock, CallbackProc{acceptLoop}, server.get());
}

namespace {
constexpr int64_t kAcceptPauseMs = 500;

void rearmAccept(void*, void* udata) {
  auto* s = static_cast<StreamServer*>(udata);
  if (s->status == ServerStatus::Running && isRegistered(s->sock)) resumeAccept(Rc<StreamServer>(s));
}

// Out of descriptors or memory: stop accepting for a while instead of
// spinning on a listening socket that stays readable.
bool isResourceError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
bool isFatalAcceptError(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP;
}
}  // namespace

void acceptLoop(void*, void* udata) {
  auto* cd = static_cast<CompletionData*>(udata);
  if (cd->fd < 0) return;
  Rc<StreamServer> server(static_cast<StreamServer*>(cd->udata));
  int fd;
  for (;;) {
    fd = sys().accept(server->sock, nullptr, nullptr);
    if (fd >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (notReady(err)) return;
    if (isResourceError(err)) {
      removeReader(server->sock);
      addTimer(fromNow(milliseconds(kAcceptPauseMs)), CallbackProc{rearmAccept}, server.get(),
               Rc<RcObject>(server.get()));
      return;
    }
    if (isFatalAcceptError(err)) raiseTransportOsError(err);
    return;  // the peer gave up or a network error: skip this one
  }
  if (wrapAsyncSocket(fd) < 0) return;
  Rc<StreamTransport> t;
  if (server->init) {
    t = newStreamSocketTransport(fd, server->bufferSize, server->init(server, fd));
  } else {
    t = newStreamSocketTransport(fd, server->bufferSize, {});
  }
  trackStream();
  asyncCheck(server->function(server, t));
}

}  // namespace horlo
