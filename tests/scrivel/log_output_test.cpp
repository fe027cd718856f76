/*
 * Pins down log output byte by byte, from single values up to whole lines. Values become text
 * first, through the built-in forms or a formatLogValue found beside their type, and that text is
 * then quoted where needed and coloured. Some tests send whole lines through the SLOG macros into
 * captured stdout; others build a record with initLogRecord and setProperty and read its buffer.
 * Tests on LineTest rely on its fixed clock, zone and thread id, which the expected text from head
 * and prop assumes.
 */
#include "scrivel/scrivel.hpp"

#include "scrivel/line_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// Shows up in lines written by the SLOG macros; records built by hand pass their own topics to
// initLogRecord.
SLOG_TOPIC("kademlia");

namespace peerland {
// Types of another layer, printed through their own formatters found by ADL.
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
struct Address {
  std::string ip;
  uint16_t udpPort, tcpPort;
};
void formatLogValue(std::string& out, const Address& a) {
  scrivel::appendRecord(out, scrivel::field("ip", a.ip), scrivel::field("udpPort", a.udpPort),
                        scrivel::field("tcpPort", a.tcpPort));
}
// A fixed-size array prints as [1, 2, 3, 4], while a vector prints with a leading @.
struct MDigest {
  std::array<uint8_t, 4> data;
};
void formatLogValue(std::string& out, const MDigest& d) { scrivel::appendRecord(out, scrivel::field("data", d.data)); }
enum class Reason : uint8_t { DisconnectRequested = 0, TcpError = 1 };
void formatLogValue(std::string& out, Reason r) {
  // A value outside the enumeration gets an empty name, which makes appendEnumText fall back to
  // the number: 12 becomes "12 (invalid data!)".
  const char* n = r == Reason::DisconnectRequested ? "DisconnectRequested" : r == Reason::TcpError ? "TcpError" : "";
  scrivel::appendEnumText(out, n, static_cast<int64_t>(r));
}
// Stands for a value whose formatter fails while a line is being written.
struct Broken {};
void formatLogValue(std::string&, const Broken&) { throw std::runtime_error("Incomplete enode"); }
}  // namespace peerland

namespace {

using namespace scrivel_test;
using scrivel::LogLevel;

std::string head(const std::string& colour, const std::string& tag) {
  return colour + tag + R + " 2026-12-20 10:15:30+01:00";
}
// Expects the value in its final form, quotes and escapes included. The key takes the colour of
// the line's level, while the value has the same colour at each level.
std::string prop(const std::string& colour, const std::string& key, const std::string& value) {
  return " " + colour + key + R + "=" + V + value + R;
}

TEST_F(LineTest, GoldenWarnLineWithTopic) {
  // The macro call stands exactly two lines below, and its line number is part of the expected
  // output. Adding or removing a line in between breaks the test.
  const int at = __LINE__ + 2;
  const std::string line = captureStdout([] {
    SLOG_WARN("Trying to add ourselves to the routing table", ("node", peerland::Node{"127.0.0.1", 30303}));
  });
  const std::string w = "\x1b[93m";
  // Fixes the order of the parts: level, time, message, topics, thread id, source position, then
  // the caller's properties. The message has 44 characters, more than the padding width, so no
  // spaces follow it.
  const std::string expected = head(w, "WRN") + " " + B + "Trying to add ourselves to the routing table" + R +
                               " topics=\"" + T + "kademlia" + R + "\"" + prop(w, "tid", "4242") +
                               prop(w, "file", "log_output_test.cpp:" + std::to_string(at)) +
                               prop(w, "node", "Node[127.0.0.1:30303]") + "\n";
  EXPECT_EQ(line, expected);
}

TEST_F(LineTest, LevelTagsAndColours) {
  struct Row {
    LogLevel level;
    const char* colour;
    const char* tag;
  };
  // The tag of NONE is three spaces, so the timestamp starts in the same column at every level.
  const Row rows[] = {{LogLevel::NONE, "\x1b[37m", "   "},  {LogLevel::TRACE, "\x1b[92m", "TRC"},
                      {LogLevel::DEBUG, "\x1b[92m", "DBG"}, {LogLevel::INFO, "\x1b[32m", "INF"},
                      {LogLevel::NOTICE, "\x1b[33m", "NOT"}, {LogLevel::WARN, "\x1b[93m", "WRN"},
                      {LogLevel::ERROR, "\x1b[31m", "ERR"}, {LogLevel::FATAL, "\x1b[91m", "FAT"}};
  for (const auto& row : rows) {
    scrivel::TextLineRecord r;
    scrivel::defaultValue(r);
    // With topics and message both empty, neither part is written and the first property directly
    // follows the timestamp.
    scrivel::initLogRecord(r, row.level, "", "");
    scrivel::setProperty(r, "k", 1);
    EXPECT_EQ(r.output.buffer, head(row.colour, row.tag) + prop(row.colour, "k", "1")) << row.tag;
  }
}

TEST_F(LineTest, MessagePaddingAndTopics) {
  struct Row {
    std::string message;
    std::string topics;
    std::string tail;  // what follows the timestamp
  };
  // These lengths lie around the padding width of 42: 41 characters gain one space and 42 gain
  // none. The padding comes before the reset, so "hi" is followed by 40 bold spaces. An empty
  // message gets no padding at all.
  const std::string m41(41, 'm'), m42(42, 'm'), m50(50, 'm');
  const Row rows[] = {
      {m41, "", " " + B + m41 + " " + R},
      {m42, "", " " + B + m42 + R},
      {m50, "", " " + B + m50 + R},  // never cut
      {"", "", ""},
      {"", "a b\"=", " topics=\"" + T + "a b\"=" + R + "\""},  // topics unchanged, unquoted
      {"hi", "rlpx", " " + B + "hi" + std::string(40, ' ') + R + " topics=\"" + T + "rlpx" + R + "\""},
  };
  for (const auto& row : rows) {
    scrivel::TextLineRecord r;
    scrivel::initLogRecord(r, LogLevel::INFO, row.topics, row.message);
    EXPECT_EQ(r.output.buffer, head("\x1b[32m", "INF") + row.tail) << row.message;
  }
}

TEST(Quoting, Table) {
  struct Row {
    std::string in;
    std::string out;
  };
  // A space, an equals sign, a double quote, a backslash or a control byte brings on the quotes. A
  // single quote does not, but it is escaped once something else has. A carriage return is written
  // as \c, and bytes from 0x80 up pass through unchanged. The input with a zero byte needs an
  // explicit length, or the string would end at that byte.
  const Row rows[] = {
      {"", ""},
      {"abc", "abc"},
      {"it's", "it's"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb", "\"a\\nb\""},
      {"a\rb", "\"a\\cb\""},
      {"it's\n", "\"it\\'s\\n\""},
      {"\a\b\v\f", "\"\\a\\b\\v\\f\""},
      // Every other control byte and DEL is escaped too, so peer text cannot
      // drive the terminal or forge a line.
      {"a\tb", "\"a\\tb\""},
      {"\x1b[31mred", "\"\\e[31mred\""},
      {"\x7f", "\"\\x7F\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\x01\x1f", "\"\\x01\\x1F\""},
      {"caf\xc3\xa9\n", "\"caf\xc3\xa9\\n\""},
      {"\x80 x", "\"\x80 x\""},
  };
  for (const auto& row : rows) {
    std::string out;
    scrivel::appendQuoted(out, row.in);
    EXPECT_EQ(out, row.out) << "input: " << row.in;
  }
}

TEST(Quoting, NoByteReachesTheLineAsAControlByte) {
  // The counter is an int because an unsigned char would wrap to 0 after 255 and the loop would
  // not end.
  for (int b = 0; b < 256; ++b) {
    const std::string in = std::string("x") + static_cast<char>(b);
    std::string out;
    scrivel::appendQuoted(out, in);
    for (const char ch : out) {
      // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below
      // 0x20 without this cast.
      const auto c = static_cast<unsigned char>(ch);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "byte " << b;
    }
  }
}

TEST(ValueText, Floats) {
  struct Row {
    double v;
    const char* text;
  };
  // Whole numbers keep a fraction, as in 3.0 and 123456.0, until the exponent form takes over,
  // seen here at 1e16. Negative zero keeps its sign, but a NaN loses it.
  const Row rows[] = {{1.0, "1.0"},        {0.5, "0.5"},     {0.1, "0.1"},         {1e22, "1e+22"},
                      {0.002, "0.002"},    {3, "3.0"},       {123456, "123456.0"}, {1e16, "1e+16"},
                      {1e20, "1e+20"},     {-2.5, "-2.5"},   {-0.0, "-0.0"},
                      {std::numeric_limits<double>::infinity(), "inf"},
                      {-std::numeric_limits<double>::infinity(), "-inf"},
                      {std::nan(""), "nan"},       {-std::nan(""), "nan"}};
  for (const auto& row : rows) EXPECT_EQ(scrivel::floatText(row.v), row.text) << row.text;
}

TEST(ValueText, BuiltInAndCompoundForms) {
  // Gives the text before any quoting, so spaces appear here without quotes around them.
  auto text = [](const auto& v) {
    std::string s;
    scrivel::appendValueText(s, v);
    return s;
  };
  EXPECT_EQ(text(int64_t{-42}), "-42");
  EXPECT_EQ(text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(text(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(text(uint32_t{7}), "7");
  EXPECT_EQ(text(uint8_t{255}), "255");
  EXPECT_EQ(text(true), "true");
  // A null C string is allowed and prints as empty text.
  EXPECT_EQ(text(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(text("zero-terminated"), "zero-terminated");
  EXPECT_EQ(text(std::vector<uint8_t>{}), "@[]");
  EXPECT_EQ(text(std::vector<uint8_t>{1, 2, 255}), "@[1, 2, 255]");
  EXPECT_EQ(text(std::array<uint8_t, 3>{0, 16, 9}), "[0, 16, 9]");
  EXPECT_EQ(text(std::optional<int>{}), "none");
  EXPECT_EQ(text(peerland::MDigest{{1, 2, 3, 4}}), "(data: [1, 2, 3, 4])");
  EXPECT_EQ(text(peerland::Address{"127.0.0.1", 30303, 30304}), "(ip: 127.0.0.1, udpPort: 30303, tcpPort: 30304)");
  EXPECT_EQ(text(std::vector<peerland::Node>{{"127.0.0.1", 1}, {"::1", 2}}), "@[Node[127.0.0.1:1], Node[::1:2]]");
  EXPECT_EQ(text(peerland::Reason::TcpError), "TcpError");
  EXPECT_EQ(text(static_cast<peerland::Reason>(12)), "12 (invalid data!)");
  // The ordered JSON type keeps the order of insertion; the library's default type would sort "a"
  // before "b".
  const nlohmann::ordered_json j = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(text(j), "{\"b\":1,\"a\":[1,2]}");
}

TEST_F(LineTest, PropertiesAreQuotedAfterFormatting) {
  scrivel::TextLineRecord r;
  scrivel::initLogRecord(r, LogLevel::INFO, "", "");
  // Marks where the properties start, so that the comparison below can leave out the level and the
  // timestamp.
  const std::size_t headSize = r.output.buffer.size();
  scrivel::setProperty(r, "nodes", std::vector<peerland::Node>{{"127.0.0.1", 30303}});
  scrivel::setProperty(r, "a", peerland::Address{"127.0.0.1", 1, 2});
  scrivel::setProperty(r, "reason", static_cast<peerland::Reason>(12));
  scrivel::setProperty(r, "empty", std::string());
  // The line feed and the escape byte come out as the visible characters \n and \e, so this value
  // can neither start a new line nor clear the screen.
  scrivel::setProperty(r, "clientId", std::string("evil\n\x1b[2J"));
  const std::string g = "\x1b[32m";
  EXPECT_EQ(r.output.buffer.substr(headSize),
            prop(g, "nodes", "@[Node[127.0.0.1:30303]]") +  // one node: no space, no quotes
                prop(g, "a", "\"(ip: 127.0.0.1, udpPort: 1, tcpPort: 2)\"") +
                prop(g, "reason", "\"12 (invalid data!)\"") + prop(g, "empty", "") +
                prop(g, "clientId", "\"evil\\n\\e[2J\""));
}

TEST_F(LineTest, ThrowingFormatterWritesPlaceholder) {
  // The exception must not reach the caller of the log macro. Its message goes into the
  // placeholder, which is quoted for its spaces, and the property after it is still written.
  const std::string line = captureStdout([] { SLOG_INFO("x", ("self", peerland::Broken{}), ("after", 1)); });
  const std::string g = "\x1b[32m";
  EXPECT_NE(line.find(prop(g, "self", "\"<unprintable: Incomplete enode>\"") + prop(g, "after", "1") + "\n"),
            std::string::npos)
      << line;
}

TEST_F(LineTest, TimestampZones) {
  struct Row {
    const char* tz;
    std::time_t at;
    const char* text;
  };
  // The sign in a POSIX zone string is the reverse of the printed offset: EST5 gives -05:00 and
  // IST-5:30 gives +05:30. In the next-day row, 09:15:30 plus 13:45 is 23:00:30 UTC, and one more
  // hour crosses midnight.
  const Row rows[] = {
      {"UTC0", kFixedSeconds, "2026-12-20 09:15:30+00:00"},
      {"EST5", kFixedSeconds, "2026-12-20 04:15:30-05:00"},
      {"IST-5:30", kFixedSeconds, "2026-12-20 14:45:30+05:30"},
      {"NST3:30", kFixedSeconds, "2026-12-20 05:45:30-03:30"},
      {"CET-1", kFixedSeconds + 13 * 3600 + 45 * 60, "2026-12-21 00:00:30+01:00"},  // next day
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782000000, "2026-06-21 02:00:00+02:00"},     // summer time
      {"UTC0", 0, "1970-01-01 00:00:00+00:00"},
  };
  for (const auto& row : rows) {
    setZone(row.tz);
    EXPECT_EQ(scrivel::rfcTimestampAt(row.at), row.text) << row.tz;
  }
  setZone("UTC0");
  EXPECT_EQ(scrivel::rfcTimestamp(), "2026-12-20 09:15:30+00:00");  // whole seconds of the injected clock
}

TEST(ThreadId, FetchedOncePerThreadAndMainIsPid) {
  const int64_t mine = scrivel::getLogThreadId();
  EXPECT_EQ(mine, scrivel::getLogThreadId());
  // On Linux the main thread's id equals the process id, so this holds only while the test runs on
  // the main thread.
  EXPECT_EQ(mine, ::getpid());
  int64_t other = 0;
  // The join comes before other is read, so the checks below see the finished value.
  std::thread([&] { other = scrivel::getLogThreadId(); }).join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, mine);
}

TEST_F(LineTest, ScopedPropertiesInnerFirst) {
  struct Binding : scrivel::ScopeBindingBase {
    const char* value;
  };
  auto appender = [](scrivel::TextLineRecord& r, const scrivel::ScopeBindingBase& b) {
    // The cast is valid because every binding that carries this appender is a Binding; the base
    // class knows only the name and the appender.
    scrivel::setProperty(r, b.name, static_cast<const Binding&>(b).value);
  };
  Binding outer;
  outer.name = "outer";
  outer.appender = appender;
  outer.value = "1";
  // The copies also take over the appender and the value "1"; only their names change.
  Binding inner1 = outer, inner2 = outer;
  inner1.name = "in1";
  inner2.name = "in2";
  const scrivel::ScopeBindingBase* outerList[] = {&outer};
  const scrivel::ScopeBindingBase* innerList[] = {&inner1, &inner2};
  scrivel::TextLineRecord r;
  scrivel::initLogRecord(r, LogLevel::INFO, "", "");
  const std::size_t headSize = r.output.buffer.size();
  {
    // The frame opened last is written first, and within a frame the order of the list holds: in1,
    // in2, then outer. Both frames close at the end of the block, after which no current frame is
    // left.
    scrivel::ScopedBindings o(outerList, 1);
    scrivel::ScopedBindings i(innerList, 2);
    scrivel::logAllDynamicProperties(r);
  }
  const std::string g = "\x1b[32m";
  EXPECT_EQ(r.output.buffer.substr(headSize), prop(g, "in1", "1") + prop(g, "in2", "1") + prop(g, "outer", "1"));
  EXPECT_EQ(scrivel::currentBindingsFrame(), nullptr);
  scrivel::logAllDynamicProperties(r);  // no frame: nothing added
  // The names in1 and in2 are equally long, so doubling the size of one property covers both.
  EXPECT_EQ(r.output.buffer.size(), headSize + (prop(g, "in1", "1").size() * 2) + prop(g, "outer", "1").size());
}

TEST_F(LineTest, EveryLineEndsWithResetAndLineFeed) {
  const std::string line = captureStdout([] {
    SLOG_INFO("");
    SLOG_ERROR("m", ("v", 1.5));
  });
  std::size_t pos = 0, count = 0;
  // Checks the bytes just before each line feed. Stepping past the match is needed, or the next
  // search would find the same line feed again.
  while ((pos = line.find('\n', pos)) != std::string::npos) {
    EXPECT_EQ(line.substr(pos - R.size(), R.size()), R);
    ++pos;
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // The ERROR line must begin directly behind the first line feed, with no stray byte between the
  // two lines.
  EXPECT_EQ(line.rfind("\x1b[31mERR", std::string::npos), line.find('\n') + 1);
}

}  // namespace
