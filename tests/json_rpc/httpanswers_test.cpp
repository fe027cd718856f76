#include "json_rpc/servers/httpanswers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace json_rpc;
using httputils::HttpCode;
using httputils::HttpVersion;

TEST(HttpAnswers, ExactBytes) {
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion11, HttpCode::Http200, "{}\r\n", 784111777),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: application/json\r\n"
            "Content-Length: 4\r\n\r\n{}\r\n");
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion10, HttpCode::Http503, "", 0),
            "HTTP/1.0 503 Service Unavailable\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  // An answer after which the server closes says so.
  EXPECT_EQ(answerBytes(HttpVersion::HttpVersion11, HttpCode::Http413, "", 0, true),
            "HTTP/1.1 413 Request Entity Too Large\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST(HttpAnswers, HeadChecksInOrder) {
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    std::string head;
    std::optional<HttpCode> want;
    bool closes;  // of a rejection: whether a body may follow it
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      {"GET / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      {"OPTIONS / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      {"PATCH / HTTP/1.0\r\nContent-Length: 2\r\n" + json, std::nullopt, false},
      // The framing first: a transfer coding, then lengths that differ.
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", HttpCode::Http501, true},
      {"POST / HTTP/1.1\r\ntransfer-encoding: \r\nContent-Length: 2\r\n" + json, HttpCode::Http501, true},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n", HttpCode::Http400, true},
      {"POST / HTTP/1.1\r\nContent-Length: 2, 3\r\n" + json, HttpCode::Http400, true},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: x\r\n" + json, HttpCode::Http400, true},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 00\r\n" + json, HttpCode::Http411, false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2 ,\t2\r\n" + json, std::nullopt, false},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\n" + json, HttpCode::Http405, true},
      {"DELETE / HTTP/1.1\r\n", HttpCode::Http405, false},  // the method is checked before the length
      {"DELETE / HTTP/1.1\r\nContent-Length: 0\r\n", HttpCode::Http405, false},
      {"POST / HTTP/1.1\r\n" + json, HttpCode::Http411, false},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n" + json, HttpCode::Http411, false},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n" + json, HttpCode::Http411, true},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n" + json, HttpCode::Http411, true},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n" + json, HttpCode::Http411, true},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n" + json, HttpCode::Http411, true},
      {"POST / HTTP/1.1\r\nContent-Length: 131072\r\n" + json, std::nullopt, false},
      {"POST / HTTP/1.1\r\nContent-Length: 131073\r\n", HttpCode::Http413, true},  // before the type check
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n", HttpCode::Http415, true},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n", HttpCode::Http415, true},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: Application/JSON; charset=utf-8\r\n", std::nullopt, false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n" + json, HttpCode::Http415, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto head = httputils::parseRequest(c.head + "\r\n");
    ASSERT_TRUE(head.success());
    const auto r = checkRequestHead(head);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->code, *c.want);
      EXPECT_EQ(r->closes, c.closes);
    }
  }
}

TEST(HttpAnswers, AnnouncedLengthReadsEveryHeader) {
  const struct {
    std::string lines;
    int64_t value;
    bool present;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const auto head = httputils::parseRequest("POST / HTTP/1.1\r\n" + c.lines + "\r\n");
    ASSERT_TRUE(head.success());
    const AnnouncedLength l = announcedLength(head);
    EXPECT_EQ(l.value, c.value);
    EXPECT_EQ(l.present, c.present);
    EXPECT_EQ(l.conflicting, c.conflicting);
  }
}

TEST(HttpAnswers, KeepAliveRule) {
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion10, ""));
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion09, "keep-alive"));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, ""));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion20, ""));
  EXPECT_FALSE(keepAliveAfter(HttpVersion::HttpVersion11, "close"));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, "Close"));
  EXPECT_TRUE(keepAliveAfter(HttpVersion::HttpVersion11, "close "));
}

}  // namespace
