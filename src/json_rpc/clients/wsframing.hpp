// The sending half of RFC 6455 framing: frame encoding, masking keys and
// writing one message as one frame on a connection.
#pragma once

#include <cstdint>
#include <string>

#include "horlo/asyncfutures2.hpp"
#include "horlo/transports/stream.hpp"
#include "toolbin/bytes.hpp"

namespace json_rpc {

enum class ReadyState : uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

enum class Opcode : uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WebSocketFrame {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  Opcode opcode = Opcode::Cont;
  bool mask = false;
  toolbin::Bytes data;
};

class WebSocket : public horlo::RcObject {
public:
  horlo::Rc<horlo::StreamTransport> transp;
  int version = 0;
  std::string key;
  std::string protocol;
  ReadyState readyState = ReadyState::Connecting;
  bool maskFrames = false;
  // Finishes when the latest send (and every send before it) has ended: a
  // frame written in several pieces is never interleaved with another.
  horlo::Future<void> lastSend;
};

// Pieces of a frame handed to the transport at once, and the pause after each.
inline constexpr int64_t wsMaxPieceSize = 1048576;
inline constexpr int64_t wsPiecePauseMs = 1;

// Four bytes from the system random source. Raises ValueError when the source
// cannot deliver: a predictable key would defeat the masking.
toolbin::ByteArray<4> genMaskKey();

// Header (2, 4 or 10 bytes), the masking key when masked, then the payload.
// The reserved bits are always written as 0.
toolbin::Bytes encodeFrame(const WebSocketFrame& frame);

// Frames `text` as one final frame of `opcode` and writes it in pieces of at
// most wsMaxPieceSize, after any send still under way on the connection.
horlo::Future<void> send(horlo::Rc<WebSocket> ws, std::string text, Opcode opcode);
// Writes all of `data` and waits for the write.
horlo::Future<void> send(horlo::Rc<horlo::StreamTransport> transp, toolbin::Bytes data);

}  // namespace json_rpc
