// A load generator for HTTP request benchmarks that runs in its own process,
// so the server under test has a core of its own: a small epoll client that
// keeps every connection busy with the same keep-alive request, one request
// in flight per connection, and reports the requests per second it saw.
// Beside them it may run flooding connections that pipeline a request as
// fast as the server takes it and never read an answer, and stalling
// connections that send a head announcing a body and then nothing. A busy
// client may instead open a fresh connection for each request.
//
// The benchmark binary starts itself again as the generator (`--rpc-load`),
// so the child inherits none of the server's loop state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpcbench {

struct LoadPlan {
  uint16_t port = 0;          // on 127.0.0.1
  int connections = 64;       // busy connections
  int idle = 0;               // connections opened first and never used
  int flooders = 0;           // connections that send without end and never read
  int stallers = 0;           // connections that send a head announcing 131072 bytes, then nothing
  int floodReceiveBuffer = 0; // SO_RCVBUF of each flooder before it connects; 0 leaves the system's
  bool fresh = false;         // each busy request on a new connection (reset once answered)
  double warmupSeconds = 0.15;
  double seconds = 0.3;       // measured after the warm-up
  std::string request;        // sent again as soon as its answer is complete
  // Above 0: the flooders pipeline an "echo" request whose one parameter is a
  // text of this many bytes instead of the request (too long for a command line).
  int floodEchoBytes = 0;
};

struct LoadProcess {
  pid_t pid = -1;
  int output = -1;  // read end of the generator's standard output
};

inline constexpr const char* kLoadFlag = "--rpc-load";

// A blocking connect to 127.0.0.1:port with Nagle's algorithm off; -1 when it
// fails. A receive buffer above 0 is set before the connect.
int connectLoopback(uint16_t port, int receiveBuffer = 0);

// In the parent: starts the generator (this program with kLoadFlag).
LoadProcess startLoad(const LoadPlan& plan);
// Waits for the generator to end; its requests per second, or -1 when it failed.
double finishLoad(LoadProcess& process);

// The size of a whole request or answer once its head is in (Content-Length
// read plainly, as the benchmarks write it); 0 while the head is incomplete.
size_t httpMessageSize(std::string_view s);

// In the child: true when argv asks for the generator; then `exitCode` is set.
bool runLoadIfAsked(int argc, char** argv, int& exitCode);

}  // namespace rpcbench
