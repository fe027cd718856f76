/*
 * Generates HTTP load against a server on the loopback address from a separate process, and brings
 * the measured answer rate back to the caller. startLoad runs the current binary again with the
 * plan as arguments; in that child runLoadIfAsked rebuilds the plan and runs the epoll loop, which
 * prints one number to stdout. That stdout is a pipe, which finishLoad reads to its end before it
 * reaps the child. A program that uses this must therefore call runLoadIfAsked early in main,
 * before its own argument handling.
 */
#include "rpc_load.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace rpcbench {

namespace {

using Clock = std::chrono::steady_clock;

// One busy connection: the answer read so far.
struct Client {
  int fd = -1;
  std::vector<char> answer;
  size_t got = 0;
};

}  // namespace

// Returns the full length of the message at the start of s, or 0 while the blank line after the
// headers has not arrived. The length field counts only when it lies before that blank line, so a
// body that contains the same text is ignored. With "HTTP/1.1 200 OK", "Content-Length: 5" and the
// blank line, end is 34 and the result 34 + 4 + 5 = 43.
size_t httpMessageSize(std::string_view s) {
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const size_t at = s.find("Content-Length: ");
  size_t length = 0;
  if (at != std::string_view::npos && at < end)
    for (size_t i = at + 16; i < end && s[i] >= '0' && s[i] <= '9'; ++i) length = length * 10 + size_t(s[i] - '0');
  return end + 4 + length;
}

int connectLoopback(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small requests and its delay would show up in
  // the measured rate.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// A flooding connection: how far into the request its next send starts.
struct Flooder {
  int fd = -1;
  size_t at = 0;
};

// Sends the request again and again until the socket takes no more; false
// once the server has closed the connection (it is then dropped).
bool flood(Flooder& f, const std::string& request) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole generator.
    const ssize_t n = ::send(f.fd, request.data() + f.at, request.size() - f.at, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // Keeps the byte stream a seamless chain of whole requests across partial sends: with a
    // request of 100 bytes, at = 80 and n = 20 wrap to 0, while n = 5 leaves the next send to
    // start at 85.
    f.at = (f.at + size_t(n)) % request.size();
  }
}

// Event tags above every busy client's index.
constexpr uint64_t kFloodTag = uint64_t{1} << 32;

// Runs the plan and returns the exit code of the process: 0 after printing the rate, 2 when a
// connection cannot be set up at the start, 3 when a request cannot be sent or a client reopened,
// 4 when answers stop, 5 when the server closes a kept connection. finishLoad reports each nonzero
// code as -1.
int generate(const LoadPlan& plan) {
  rlimit lim{};
  // Raises the soft descriptor limit to the hard one, since each idle, stalling, busy or flooding
  // connection holds a descriptor until the end.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> idle;
  for (int i = 0; i < plan.idle; ++i) {
    const int fd = connectLoopback(plan.port);
    if (fd < 0) return 2;
    idle.push_back(fd);
  }
  // Stallers are held as they are: whatever the server does with them.
  const std::string stallHead =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 131072\r\n\r\n";
  std::vector<int> stalling;
  for (int i = 0; i < plan.stallers; ++i) {
    const int fd = connectLoopback(plan.port);
    if (fd < 0) return 2;
    (void)::send(fd, stallHead.data(), stallHead.size(), MSG_NOSIGNAL);
    stalling.push_back(fd);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(size_t(plan.connections));
  // A busy client's connection, new or the same one again.
  const auto open = [&](size_t i) {
    Client& c = clients[i];
    c.fd = connectLoopback(plan.port);
    if (c.fd < 0) return false;
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.got = 0;
    epoll_event e{};
    e.events = EPOLLIN;
    // The tag is the client's index, not its descriptor, so it stays valid when a fresh client
    // gets a new socket.
    e.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
    return true;
  };
  // A fresh client's connection goes with a reset, which leaves no port waiting.
  const auto drop = [&](Client& c) {
    const linger reset{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  };
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].answer.resize(65536);
    if (!open(i)) return 2;
  }
  // Flooders start before the busy clients and keep going while they are measured.
  std::string floodRequest = plan.request;
  if (plan.floodEchoBytes > 0) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[")" +
                             std::string(size_t(plan.floodEchoBytes), 'x') + "\"]}";
    floodRequest = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::vector<Flooder> flooders(size_t(plan.flooders));
  for (size_t i = 0; i < flooders.size(); ++i) {
    Flooder& f = flooders[i];
    f.fd = connectLoopback(plan.port, plan.floodReceiveBuffer);
    if (f.fd < 0) return 2;
    ::fcntl(f.fd, F_SETFL, O_NONBLOCK);
    epoll_event e{};
    // Edge-triggered: the next event comes only after the socket has become writable again, which
    // is why flood sends until it is refused. Answers to flooders are never read, so they pile up
    // toward the server, sooner with a small receive buffer.
    e.events = EPOLLOUT | EPOLLET;
    e.data.u64 = kFloodTag + i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &e);
  }
  // A request that is only partly accepted counts as a failure, as no code here would send the
  // rest.
  const auto send = [&](Client& c) {
    return ::send(c.fd, plan.request.data(), plan.request.size(), MSG_NOSIGNAL) == ssize_t(plan.request.size());
  };
  for (auto& c : clients)
    if (!send(c)) return 3;

  // The clock starts once every busy client has its first request under way, so connecting is not
  // part of the warm-up.
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration<double>(plan.warmupSeconds);
  const auto measureTo = measureFrom + std::chrono::duration<double>(plan.seconds);
  bool measuring = false;
  int64_t answered = 0;
  std::vector<epoll_event> events(256);
  // A lone client spins instead of sleeping, so its own wake-ups do not
  // count against the server.
  const bool spin = plan.connections == 1;
  auto lastAnswer = Clock::now();
  for (;;) {
    // The wait is bounded so that the time checks below still run when no event arrives. Without
    // busy clients it wakes every 50 ms to notice the end of the run.
    const int k = ::epoll_wait(ep, events.data(), int(events.size()), spin ? 0 : clients.empty() ? 50 : 2000);
    if (k < 0 && errno == EINTR) continue;
    // (a generator of flooders alone waits for no answer)
    // (a fresh client that the server turns away tries again: no answers are a rate of 0)
    if (!clients.empty() && !plan.fresh &&
        (k < 0 || (k == 0 && !spin && flooders.empty()) || Clock::now() - lastAnswer > std::chrono::seconds(2)))
      return 4;  // the server stopped answering
    for (int j = 0; j < k; ++j) {
      const uint64_t tag = events[size_t(j)].data.u64;
      if (tag >= kFloodTag) {
        Flooder& f = flooders[tag - kFloodTag];
        if (f.fd >= 0 && !flood(f, floodRequest)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, f.fd, nullptr);
          ::close(f.fd);
          f.fd = -1;
        }
        continue;
      }
      // A client has one registered socket and so at most one event in a batch; replacing that
      // socket here leaves no stale event behind.
      Client& c = clients[tag];
      const ssize_t n = ::recv(c.fd, c.answer.data() + c.got, c.answer.size() - c.got, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (!plan.fresh) return 5;
        drop(c);  // turned away: another connection
        if (!open(tag) || !send(c)) return 3;
        continue;
      }
      c.got += size_t(n);
      const size_t whole = httpMessageSize(std::string_view(c.answer.data(), c.got));
      // An answer may come in pieces; they gather in the buffer until the whole message is there.
      if (whole == 0 || c.got < whole) continue;
      c.got = 0;  // one request in flight: nothing follows the answer
      lastAnswer = Clock::now();
      ++answered;
      // Each answer then costs the server a new connection as well as a request.
      if (plan.fresh) {
        drop(c);
        if (!open(tag)) return 3;
      }
      if (!send(c)) return 3;
    }
    const auto now = Clock::now();
    if (!measuring && now >= measureFrom) {
      measuring = true;
      // Drops the answers of the warm-up, so only later ones enter the rate.
      answered = 0;
    } else if (measuring && now >= measureTo) {
      // Divides by the time that really passed, not by the planned one: if the loop wakes late and
      // 5.1 s have gone by, 51000 answers still give 10000.0.
      const double secs = std::chrono::duration<double>(now - measureFrom).count();
      std::printf("%.1f\n", double(answered) / secs);
      std::fflush(stdout);
      break;
    }
  }
  for (auto& c : clients)
    if (c.fd >= 0) ::close(c.fd);
  for (const auto& f : flooders)
    if (f.fd >= 0) ::close(f.fd);
  for (const int fd : idle) ::close(fd);
  for (const int fd : stalling) ::close(fd);
  ::close(ep);
  return 0;
}

}  // namespace

// On failure the returned process is left as constructed, with neither pid nor output filled in.
LoadProcess startLoad(const LoadPlan& plan) {
  LoadProcess p;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 loses that
  // flag and becomes its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return p;
  const std::string port = std::to_string(plan.port), connections = std::to_string(plan.connections),
                    idle = std::to_string(plan.idle), flooders = std::to_string(plan.flooders), warmup = std::to_string(plan.warmupSeconds),
                    seconds = std::to_string(plan.seconds), stallers = std::to_string(plan.stallers),
                    receiveBuffer = std::to_string(plan.floodReceiveBuffer), fresh = plan.fresh ? "1" : "0",
                    echoBytes = std::to_string(plan.floodEchoBytes);
  // The order must match the indices in runLoadIfAsked. Program, flag and eleven values make the
  // 13 arguments it insists on. The pointers refer to the strings above, which live until the
  // spawn has returned.
  std::vector<char*> argv;
  for (const std::string* s : {&port, &connections, &idle, &flooders, &warmup, &seconds, &stallers, &receiveBuffer,
                               &fresh, &echoBytes, &plan.request})
    argv.push_back(const_cast<char*>(s->c_str()));
  argv.insert(argv.begin(), {const_cast<char*>("/proc/self/exe"), const_cast<char*>(kLoadFlag)});
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return p;
  }
  p.pid = pid;
  p.output = fds[0];
  return p;
}

// Blocks until the generator ends: the read loop sees the end of the pipe only when the child's
// stdout is closed, which works because startLoad closed the parent's own write end. Returns
// answers per second, or -1 for any failure.
double finishLoad(LoadProcess& process) {
  if (process.pid < 0) return -1;
  std::string text;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(process.output, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(process.output);
  int status = 0;
  while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  process = {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::strtod(text.c_str(), nullptr);
}

// Returns false for an ordinary start, and the caller goes on as usual. True means that this
// process was the generator and the caller should leave with exitCode, which is 1 for a wrong
// argument count.
bool runLoadIfAsked(int argc, char** argv, int& exitCode) {
  if (argc < 2 || std::strcmp(argv[1], kLoadFlag) != 0) return false;
  if (argc != 13) {
    exitCode = 1;
    return true;
  }
  LoadPlan plan;
  plan.port = uint16_t(std::atoi(argv[2]));
  plan.connections = std::atoi(argv[3]);
  plan.idle = std::atoi(argv[4]);
  plan.flooders = std::atoi(argv[5]);
  plan.warmupSeconds = std::strtod(argv[6], nullptr);
  plan.seconds = std::strtod(argv[7], nullptr);
  plan.stallers = std::atoi(argv[8]);
  plan.floodReceiveBuffer = std::atoi(argv[9]);
  plan.fresh = std::strcmp(argv[10], "1") == 0;
  plan.floodEchoBytes = std::atoi(argv[11]);
  plan.request = argv[12];
  exitCode = generate(plan);
  return true;
}

}  // namespace rpcbench
