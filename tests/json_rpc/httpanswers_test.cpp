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
}

TEST(HttpAnswers, HeadChecksInOrder) {
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    std::string head;
    std::optional<HttpCode> want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt},
      {"GET / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt},
      {"OPTIONS / HTTP/1.1\r\nContent-Length: 2\r\n" + json, std::nullopt},
      {"PATCH / HTTP/1.0\r\nContent-Length: 2\r\n" + json, std::nullopt},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\n" + json, HttpCode::Http405},
      {"DELETE / HTTP/1.1\r\n", HttpCode::Http405},  // the method is checked first
      {"POST / HTTP/1.1\r\n" + json, HttpCode::Http411},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n" + json, HttpCode::Http411},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n" + json, HttpCode::Http411},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n" + json, HttpCode::Http411},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n" + json, HttpCode::Http411},
      {"POST / HTTP/1.1\r\nContent-Length: 131072\r\n" + json, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 131073\r\n", HttpCode::Http413},  // before the type check
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n", HttpCode::Http415},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n", HttpCode::Http415},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: Application/JSON; charset=utf-8\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n" + json, HttpCode::Http415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto head = httputils::parseRequest(c.head + "\r\n");
    ASSERT_TRUE(head.success());
    const auto r = checkRequestHead(head);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->code, *c.want);
    }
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
