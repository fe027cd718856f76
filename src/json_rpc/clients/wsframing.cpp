/*
 * Encodes messages as WebSocket frames and writes them one after another on a shared connection.
 * Sends queue through the connection's lastSend: each takes the current marker as its predecessor,
 * puts its own in place, and waits for the predecessor before writing. The marker completes when
 * the send ends, whether it succeeded or threw, so a failed send does not block those behind it.
 */
#include "json_rpc/clients/wsframing.hpp"

#include <algorithm>
#include <utility>

#include "ciphra/sysrand.hpp"
#include "toolbin/errors.hpp"

namespace json_rpc {

using horlo::Future;
using horlo::Rc;

toolbin::ByteArray<4> genMaskKey() {
  toolbin::ByteArray<4> key{};
  if (ciphra::randomBytes(key.data(), key.size()) != int64_t(key.size()))
    throw toolbin::ValueError("The system random source cannot deliver a masking key");
  return key;
}

toolbin::Bytes encodeFrame(const WebSocketFrame& frame) {
  const uint64_t len = frame.data.size();
  toolbin::Bytes out;
  // 14 is the largest overhead: 2 fixed bytes, 8 of extended length and 4 of masking key.
  out.reserve(14 + frame.data.size());
  out.push_back(uint8_t((frame.fin ? 0x80 : 0) | (uint8_t(frame.opcode) & 0x0F)));
  const uint8_t maskBit = frame.mask ? 0x80 : 0;
  if (len <= 125) {
    out.push_back(uint8_t(maskBit | len));
  } else if (len <= 0xFFFF) {
    // Lengths 126 to 65535 follow in two bytes, high byte first: 300 is written as 126, 1, 44.
    out.push_back(uint8_t(maskBit | 126));
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
  } else {
    out.push_back(uint8_t(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(len >> shift));
  }
  if (!frame.mask) {
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
  }
  const toolbin::ByteArray<4> key = genMaskKey();
  out.insert(out.end(), key.begin(), key.end());
  const size_t start = out.size();
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  // The key repeats every four bytes, so payload byte 5 is XORed with key[1]; the header and the
  // key itself stay unmasked.
  for (size_t i = 0; i < frame.data.size(); ++i) out[start + i] ^= key[i & 3];
  return out;
}

Future<void> send(Rc<horlo::StreamTransport> transp, toolbin::Bytes data) {
  Future<int64_t> writing = horlo::write(transp, std::move(data));
  co_await writing;
}

namespace {

// Completes a queued send's marker once its predecessor has ended too.
struct Relay : horlo::RcObject {
  Future<void> done;
  static void run(void* env, void*) {
    auto* r = static_cast<Relay*>(env);
    if (!r->done.finished()) r->done.complete();
  }
};

// Ends this send's turn on every way out: at once when the sends before it
// have ended, else as soon as they have.
struct TurnGuard {
  Future<void> previous;
  Future<void> done;
  ~TurnGuard() {
    if (!previous || previous.finished()) {
      if (!done.finished()) done.complete();
      return;
    }
    // Reached when this send ends while still waiting, for example by cancellation. Completing the
    // marker now would let the next send write into the middle of the predecessor's frame.
    Rc<Relay> relay = horlo::makeRc<Relay>();
    relay->done = done;
    previous.addCallback(horlo::CallbackProc{&Relay::run, relay.get()}, nullptr, relay);
  }
};

}  // namespace

Future<void> send(Rc<WebSocket> ws, std::string text, Opcode opcode) {
  TurnGuard turn{ws->lastSend, horlo::newFuture<void>("websocket.send.turn")};
  // Must come before the first co_await, or two sends could wait on the same predecessor and then
  // interleave their pieces.
  ws->lastSend = turn.done;
  if (turn.previous && !turn.previous.finished()) {
    // Whatever the earlier send ended with, this one goes next.
    Future<void> earlier = horlo::allFutures({turn.previous});
    co_await earlier;
  }
  WebSocketFrame frame;
  frame.fin = true;
  frame.opcode = opcode;
  frame.mask = ws->maskFrames;
  frame.data.assign(text.begin(), text.end());
  const toolbin::Bytes bytes = encodeFrame(frame);
  // An unmasked payload of 2500000 bytes gives a frame of 2500010, written as two pieces of
  // 1048576 and one of 402858.
  for (size_t offset = 0; offset < bytes.size(); offset += size_t(wsMaxPieceSize)) {
    const size_t end = std::min(bytes.size(), offset + size_t(wsMaxPieceSize));
    Future<void> writing = send(ws->transp, toolbin::Bytes(bytes.begin() + offset, bytes.begin() + end));
    co_await writing;
    Future<void> pause = horlo::sleepAsync(horlo::milliseconds(wsPiecePauseMs));
    co_await pause;
  }
}

}  // namespace json_rpc
