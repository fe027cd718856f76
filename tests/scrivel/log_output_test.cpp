#include "scrivel/scrivel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

SLOG_TOPIC("kademlia");

namespace peerland {
// A type of another layer, printed through its own formatter found by ADL.
struct Node {
  std::string ip;
  uint16_t udpPort;
};
void formatLogValue(std::string& out, const Node& n) {
  out.append("Node[");
  out.append(n.ip);
  out.push_back(':');
  scrivel::appendValueText(out, n.udpPort);
  out.push_back(']');
}
struct Broken {};
void formatLogValue(std::string&, const Broken&) { throw std::runtime_error("Incomplete enode"); }
}  // namespace peerland

namespace {

using scrivel::LogLevel;

timespec fixedClock() { return timespec{1797758130, 123456789}; }  // 2026-12-20 09:15:30 UTC

class LineTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    scrivel::detail::setWallClockForTesting(&fixedClock);
    scrivel::detail::setLogThreadIdForTesting(4242);
    scrivel::detail::resetFilterForTesting();
  }
  void TearDown() override {
    scrivel::detail::setWallClockForTesting(nullptr);
    scrivel::detail::setLogThreadIdForTesting(0);
    scrivel::detail::resetFilterForTesting();
  }
};

std::string capture(void (*statement)()) {
  ::testing::internal::CaptureStdout();
  statement();
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(LineTest, GoldenWarnLineWithTopic) {
  const std::string line = capture([] {
    SLOG_WARN("Trying to add ourselves to the routing table",
              ("node", peerland::Node{"127.0.0.1", 30303}));
  });
  const std::string expected =
      "\x1b[93mWRN\x1b[0m 2026-12-20 10:15:30+01:00 \x1b[1mTrying to add ourselves to the routing "
      "table\x1b[0m topics=\"\x1b[93mkademlia\x1b[0m\" \x1b[93mtid\x1b[0m=\x1b[94m4242\x1b[0m "
      "\x1b[93mfile\x1b[0m=\x1b[94mlog_output_test.cpp:" +
      std::to_string(__LINE__ - 7) + "\x1b[0m \x1b[93mnode\x1b[0m=\x1b[94mNode[127.0.0.1:30303]\x1b[0m\n";
  EXPECT_EQ(line, expected);
}

}  // namespace
