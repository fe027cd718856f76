/*
 * Pins the rules for answering an HTTP request as plain function calls, with no server or
 * connection set up. Tables of header text go through httputils::parseRequest, and the parsed head
 * is handed to checkRequestHead or announcedLength; answerBytes and keepAliveAfter are called
 * directly with their inputs. An empty result from checkRequestHead means the head is accepted,
 * otherwise it holds the status code, whether the connection closes, and for a 403 the Host value.
 * The tests share no state, so they can run in any order. Rows mostly differ from an accepted head
 * in one or two headers, so a changed rule shows up as a specific row.
 */
#include "json_rpc/servers/httpanswers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace json_rpc;
using httputils::HttpCode;
using httputils::HttpVersion;

TEST(HttpAnswers, ExactBytes) {
  // The time is an argument in Unix seconds, so the Date line can be compared byte for byte:
  // 784111777 gives 08:49:37 on 6 November 1994. Content-Length counts the body's own line end:
  // two braces plus CR and LF make 4.
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion11, HttpCode::Http200, "{}\r\n", 784111777),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: application/json\r\n"
            "Content-Length: 4\r\n\r\n{}\r\n");
  // An empty body drops the Content-Type line but keeps "Content-Length: 0", which tells a client
  // on a kept-alive connection that nothing follows the head. The status line repeats the version
  // passed in, here HTTP/1.0.
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion10, HttpCode::Http503, "", 0),
            "HTTP/1.0 503 Service Unavailable\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  // An answer after which the server closes says so.
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion11, HttpCode::Http413, "", 0, true),
            "HTTP/1.1 413 Request Entity Too Large\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Many rows break several rules at once, and the expected code shows which check runs first. A
// foreign Host with a length of 131073 gives 403, not 413; a local Host with that length and no
// type gives 413, not 415. Reordering the checks in checkRequestHead therefore fails here even if
// every single check still works.
TEST(HttpAnswers, HeadChecksInOrder) {
  const std::string json = "Content-Type: application/json\r\n";
  // Supplies a Host that passes, so the outcome of a row built with it depends on the lines it
  // adds. Rows that test the Host or another method spell out their whole head.
  const auto post = [](const std::string& lines) { return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines; };
  const struct {
    // Request line and header lines, each ended by CRLF but without the blank line that ends a
    // head; the loop adds that.
    std::string head;
    // Empty when the head must be accepted; the closes value of such a row is then never compared.
    std::optional<HttpCode> want;
    bool closes;  // of a rejection: whether a body may follow it
  } cases[] = {
      {post("Content-Length: 2\r\n" + json), std::nullopt, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      {"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      {"PATCH / HTTP/1.0\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      // The framing first: a transfer coding, then lengths that differ.
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a.example\r\n", HttpCode::Http501, true},
      {post("transfer-encoding: \r\nContent-Length: 2\r\n" + json), HttpCode::Http501, true},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n", HttpCode::Http400, true},
      {post("Content-Length: 2, 3\r\n" + json), HttpCode::Http400, true},
      {post("Content-Length: 2\r\ncontent-length: x\r\n" + json), HttpCode::Http400, true},
      // Then the Host, before the method and the length, so that a page under
      // a rebound name has nothing read or run; it closes.
      {"PUT / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 2\r\n" + json, HttpCode::Http403, true},
      {"DELETE / HTTP/1.1\r\nHost: a.example\r\n", HttpCode::Http403, true},
      {"POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 131073\r\n", HttpCode::Http403, true},
      {"DELETE / HTTP/1.1\r\n", HttpCode::Http400, true},
      {post("Content-Length: 0\r\nContent-Length: 00\r\n" + json), HttpCode::Http411, false},
      {post("Content-Length: 2\r\nContent-Length: 2 ,\t2\r\n" + json), std::nullopt, false},
      {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + json, HttpCode::Http405, true},
      {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n", HttpCode::Http405, false},  // the method before the length
      {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n", HttpCode::Http405, false},
      {post(json), HttpCode::Http411, false},
      {post("Content-Length: 0\r\n" + json), HttpCode::Http411, false},
      {post("Content-Length: -5\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: abc\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: \r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: 99999999999999999999\r\n" + json), HttpCode::Http411, true},
      // Only SP and TAB may surround a length or the elements of a list.
      {post("Content-Length:\f\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: \v\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: 102\v\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: \v63\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: 6\f3\r\n" + json), HttpCode::Http411, true},
      {post("Content-Length: \t2 \t\r\n" + json), std::nullopt, false},
      {post("Content-Length: 2,\f2\r\n" + json), HttpCode::Http400, true},
      {post("Content-Length: \f, \f\r\n" + json), HttpCode::Http400, true},
      {post("Content-Length: 2 \x01, 2\r\n" + json), HttpCode::Http400, true},
      {post("Content-Length: 131072\r\n" + json), std::nullopt, false},
      {post("Content-Length: 131073\r\n"), HttpCode::Http413, true},  // before the type check
      {post("Content-Length: 2\r\n"), HttpCode::Http415, true},
      {post("Content-Length: 2\r\nContent-Type: text/plain\r\n"), HttpCode::Http415, true},
      {post("Content-Length: 2\r\nContent-Type: Application/JSON; charset=utf-8\r\n"), std::nullopt, false},
      {post("Content-Length: 2\r\nContent-Type: text/plain\r\n" + json), HttpCode::Http415, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto head = httputils::parseRequest(c.head + "\r\n");
    // A head that fails to parse would say nothing about the order of the checks, so it stops the
    // test here.
    ASSERT_TRUE(head.success());
    const auto r = checkRequestHead(head);
    // Must be an ASSERT: the block below dereferences c.want whenever r holds a value, which is
    // valid only if both are set or both are empty.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->code, *c.want);
      EXPECT_EQ(r->closes, c.closes);
    }
  }
}

// The Host of a head that passes every other check: the value (or the lines),
// the version, and the refusal, which always closes; a 403 carries the value.
TEST(HttpAnswers, HostChecks) {
  // Valid length and type plus the blank line that ends the head. It follows the row's own lines,
  // so the Host is the only thing left that can cause a refusal.
  const std::string rest = "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n";
  const struct {
    // Complete header lines, or empty for a request without a Host.
    std::string lines;
    // Decides what a missing Host means: accepted in HTTP/0.9 and HTTP/1.0, a 400 in HTTP/1.1 and
    // HTTP/2.0.
    const char* version;
    std::optional<HttpCode> want;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", "HTTP/1.1", std::nullopt},
      {"Host: 127.0.0.1:8545\r\n", "HTTP/1.1", std::nullopt},
      {"Host: 0.0.0.0\r\n", "HTTP/1.1", std::nullopt},
      {"Host: 255.255.255.255:65535\r\n", "HTTP/1.1", std::nullopt},
      {"Host: 127.0.0.1 \t\r\n", "HTTP/1.1", std::nullopt},  // trailing blanks are no part of the value
      {"Host: [::1]\r\n", "HTTP/1.1", std::nullopt},
      {"Host: [::1]:8545\r\n", "HTTP/1.1", std::nullopt},
      {"Host:[::1]:8545\r\n", "HTTP/1.1", std::nullopt},
      {"Host: [2001:DB8::8:800:200C:417A]\r\n", "HTTP/1.1", std::nullopt},
      {"Host: [1:2:3:4:5:6:7:8]:1\r\n", "HTTP/1.1", std::nullopt},
      {"Host: [::ffff:127.0.0.1]\r\n", "HTTP/1.1", std::nullopt},
      {"Host: [1::]\r\n", "HTTP/1.1", std::nullopt},
      {"Host: localhost\r\n", "HTTP/1.1", std::nullopt},
      {"Host: LOCALHOST:1\r\n", "HTTP/1.1", std::nullopt},
      {"host: LocalHost:8545\r\n", "HTTP/2.0", std::nullopt},
      {"Host: localhost\r\n", "HTTP/1.0", std::nullopt},
      {"", "HTTP/1.0", std::nullopt},
      {"", "HTTP/0.9", std::nullopt},
      // Names, and texts that only look like addresses.
      {"Host: attacker.example:8545\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: attacker.example\r\n", "HTTP/1.0", HttpCode::Http403},
      {"Host: a.localhost\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost.\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost.:8545\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhostx\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 127.0.0.1.nip.io\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 127.0.0.1.\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 1.2.3\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 1.2.3.4.5\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 1.2.3.256\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 1.2.3.0004\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 1..2.3\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 0x7f.0.0.1\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: 2130706433\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: ::1\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [::1\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: ::1]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: []\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [localhost]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [127.0.0.1]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [:::1]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [1::2::3]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [1:2:3:4:5:6:7:8:9]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [1:2:3:4:5:6:7]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [12345::1]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [fe80::1%25eth0]\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [::1]x\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: [::1]:\r\n", "HTTP/1.1", HttpCode::Http403},
      // Ports: digits only, at most 65535.
      {"Host: 127.0.0.1:\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost:65536\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost:000080\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost:+80\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost:80:80\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: localhost:8 0\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host: \x01localhost\r\n", "HTTP/1.1", HttpCode::Http403},
      // An empty Host names nothing this server answers for.
      {"Host:\r\n", "HTTP/1.1", HttpCode::Http403},
      {"Host:  \r\n", "HTTP/1.0", HttpCode::Http403},
      // None from HTTP/1.1 on, or more than one in any version.
      {"", "HTTP/1.1", HttpCode::Http400},
      {"", "HTTP/2.0", HttpCode::Http400},
      {"X-Host: 127.0.0.1\r\nHosts: 127.0.0.1\r\n", "HTTP/1.1", HttpCode::Http400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1", HttpCode::Http400},
      {"Host: 127.0.0.1\r\nhost: a.example\r\n", "HTTP/1.0", HttpCode::Http400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.lines);
    const auto head = httputils::parseRequest("POST / " + std::string(c.version) + "\r\n" + c.lines + rest);
    ASSERT_TRUE(head.success());
    const auto r = checkRequestHead(head);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    EXPECT_EQ(r->code, *c.want);
    EXPECT_TRUE(r->closes);
    // The expected host comes from the parser, not from c.lines, which also holds the header name
    // and surrounding blanks. For "Host: attacker.example:8545" it is the value with its port; for
    // an empty Host both sides are empty.
    if (r->code == HttpCode::Http403) {
      EXPECT_EQ(r->host, head.value("Host"));
    } else {
      // A 400 here means no Host or more than one, so there is no single value to report.
      EXPECT_TRUE(r->host.empty());
    }
  }
}

// Values from repeated lines and from comma lists count as one sequence. "12, 12,12" agrees on 12,
// while 12 and 13 give -1 and a conflict. A lone "x" is -1 without a conflict, but "x" twice is a
// conflict. checkRequestHead answers along the same split: one unusable value gets 411,
// disagreeing ones get 400.
TEST(HttpAnswers, AnnouncedLengthReadsEveryHeader) {
  const struct {
    std::string lines;
    // The agreed length, -1 when the header is there but gives no usable number, and 0 when it is
    // absent.
    int64_t value;
    // Tells an absent header from an announced length of 0, since the value alone is 0 for a
    // missing one.
    bool present;
    // Set when there is more than one element and they do not all give the same usable number.
    bool conflicting;
  } cases[] = {
      {"", 0, false, false},
      {"Content-Length: 12\r\n", 12, true, false},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", 12, true, false},
      {"Content-Length: 12, 12,12\r\n", 12, true, false},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", -1, true, true},
      {"Content-Length: 12,13\r\n", -1, true, true},
      {"Content-Length: x\r\n", -1, true, false},
      {"Content-Length: x\r\nContent-Length: x\r\n", -1, true, true},  // no usable value to agree on
      {"Content-Length: 12, ,12\r\n", -1, true, true},  // a blank element
      {"Content-Length: \t12 \r\n", 12, true, false},
      {"Content-Length: \f\r\n", -1, true, false},  // no blank but SP and TAB
      {"Content-Length: 12\v\r\n", -1, true, false},
      {"Content-Length: 12,\f12\r\n", -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // No Host is needed despite HTTP/1.1, because announcedLength is called directly and the Host
    // check in checkRequestHead never runs.
    const auto head = httputils::parseRequest("POST / HTTP/1.1\r\n" + c.lines + "\r\n");
    ASSERT_TRUE(head.success());
    const AnnouncedLength l = announcedLength(head);
    EXPECT_EQ(l.value, c.value);
    EXPECT_EQ(l.present, c.present);
    EXPECT_EQ(l.conflicting, c.conflicting);
  }
}

// The version decides first: below HTTP/1.1 the connection ends even if the client sends
// "keep-alive". From HTTP/1.1 on it stays open unless the Connection value is exactly "close".
TEST(HttpAnswers, KeepAliveRule) {
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion10, ""));
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion09, "keep-alive"));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, ""));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion20, ""));
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion11, "close"));
  // The comparison is exact, with no case folding or trimming, so "Close" and "close " both leave
  // the connection open.
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, "Close"));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, "close "));
}

}  // namespace
