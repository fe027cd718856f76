// Non-blocking sockets registered with the loop, and socket options.
#pragma once

namespace horlo {

// A new non-blocking socket registered with the loop, or -1 (errno set).
int createAsyncSocket(int domain, int sockType, int protocol);
// Makes `sock` non-blocking and registers it; on failure closes it, gives -1.
int wrapAsyncSocket(int sock);
bool setSocketBlocking(int s, bool blocking);
bool setSockOpt(int socket, int level, int optname, int optval);
bool getSockOpt(int socket, int level, int optname, int& value);
bool getSocketError(int socket, int& err);

}  // namespace horlo
