// A connected pair of stream transports over loopback, for transport tests.
#pragma once

#include <string>
#include <vector>

#include "horlo/transports/stream.hpp"
#include "support/loop_fixture.hpp"

namespace horlo::testing {

// Tests call makePair, which starts a server on first use, connects to it and waits until
// keepConnection has stored the accepted end. The two vectors hold both ends until TearDown.
class StreamPairFixture : public LoopFixture {
protected:
  // Static because keepConnection has no fixture instance to write to, so the list outlives a test
  // and SetUp has to clear it.
  static inline std::vector<Rc<StreamTransport>> accepted;

  static Future<void> keepConnection(Rc<StreamServer>, Rc<StreamTransport> t) {
    accepted.push_back(t);
    Future<void> done = newFuture<void>("test.accept");
    done.complete();
    return done;
  }

  void SetUp() override {
    LoopFixture::SetUp();
    accepted.clear();
  }
  void TearDown() override {
    for (auto& t : transports)
      if (!closed(t)) close(t);
    for (auto& t : accepted)
      if (!closed(t)) close(t);
    // Runs the loop after the closes, while the transports are still referenced.
    runTurns(3);
    accepted.clear();
    transports.clear();
    LoopFixture::TearDown();
  }

  Rc<StreamServer> listen(const char* host = "127.0.0.1") {
    // Port 0 lets the system pick a free port; makePair reads the real one from server->local.
    auto srv = createStreamServer(initTAddress(parseIpAddress(host), 0), keepConnection,
                                  {.flags = {ServerFlag::ReuseAddr}});
    start(srv);
    return srv;
  }

  // client first, then the accepted side.
  std::pair<Rc<StreamTransport>, Rc<StreamTransport>> makePair(int64_t clientBuf = 4096) {
    if (!server) server = listen();
    size_t before = accepted.size();
    auto fut = connect(server->local, clientBuf);
    // Waits for both sides, since back() must be this call's connection: with one pair already
    // open, before is 1 and the size must reach 2.
    EXPECT_TRUE(runUntil([&] { return fut.finished() && accepted.size() > before; }, 50));
    auto client = fut.read();
    transports.push_back(client);
    return {client, accepted.back()};
  }

  // The first line of a failed future's error message.
  template <class T>
  static std::string errorOf(const Future<T>& f) {
    if (!f.failed()) return "<not failed>";
    try {
      std::rethrow_exception(f.readError());
    } catch (const toolbin::Error& e) {
      std::string m = e.msg;
      return m.substr(0, m.find('\n'));
    }
  }

  Rc<StreamServer> server;
  std::vector<Rc<StreamTransport>> transports;
};

inline std::string text(const toolbin::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace horlo::testing
