// Log texts of the runtime's address types, as lines print them.
#include "horlo/transports/common.hpp"
#include "scrivel/scrivel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string logText(const auto& v) {
  std::string s;
  scrivel::appendValueText(s, v);
  return s;
}

TEST(RuntimeLogText, TransportAddresses) {
  EXPECT_EQ(logText(horlo::initTAddress(horlo::parseIpAddress("127.0.0.1"), 30303)), "127.0.0.1:30303");
  EXPECT_EQ(logText(horlo::initTAddress(horlo::parseIpAddress("::1"), 8545)), "[::1]:8545");
  EXPECT_EQ(logText(horlo::initUnixAddress("/tmp/s")), "/tmp/s");
  EXPECT_EQ(logText(horlo::parseIpAddress("::1")), "::1");
  // Family None raises inside the formatter; a statement writes the placeholder instead.
  scrivel::TextLineRecord r;
  scrivel::initLogRecord(r, scrivel::LogLevel::INFO, "", "");
  const std::size_t head = r.output.buffer.size();
  scrivel::setProperty(r, "address", horlo::TransportAddress{});
  EXPECT_EQ(r.output.buffer.substr(head),
            " \x1b[32maddress\x1b[0m=\x1b[94m\"<unprintable: Unknown address family!>\"\x1b[0m");
}

}  // namespace
