/*
 * Checks the parser of HTTP request heads, along with the status texts and dates that go with it.
 * A head runs through parseRequest, which leaves offsets into its data, the converted method and
 * version, and the last table cell; look-ups and contentLength then work from that result. Cells
 * of 192 and above reject, 142 accepts, and the low four bits of the others give the next state.
 * The parser is held to hand-written tables, to a fresh parse when a header object is reused, and
 * to a plain walk over requestSM.
 */
#include "httputils/httputils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace httputils;

// One row of the head table. Rejected rows leave out the method and version, which are compared
// only when ok is set.
struct HeadCase {
  const char* label;
  std::string text;
  bool ok;
  HttpMethod meth = HttpMethod::MethodError;
  HttpVersion version = HttpVersion::HttpVersionError;
};

// Ends the last line and adds the empty line that closes a head. It is a std::string so that a
// literal plus kEnd concatenates instead of adding pointers.
const std::string kEnd = "\r\n\r\n";

TEST(HttpHead, TableOfRequestHeads) {
  const HeadCase cases[] = {
      {"minimal", "GET / HTTP/1.1" + kEnd, true, HttpMethod::MethodGet, HttpVersion::HttpVersion11},
      {"tab for first blank", "GET\t/ HTTP/1.1" + kEnd, true, HttpMethod::MethodGet, HttpVersion::HttpVersion11},
      {"tab for second blank", "POST /x\tHTTP/1.0" + kEnd, true, HttpMethod::MethodPost, HttpVersion::HttpVersion10},
      {"version 0.9", "PUT / HTTP/0.9" + kEnd, true, HttpMethod::MethodPut, HttpVersion::HttpVersion09},
      {"version 2.0", "PATCH / HTTP/2.0" + kEnd, true, HttpMethod::MethodPatch, HttpVersion::HttpVersion20},
      {"delete", "DELETE / HTTP/1.1" + kEnd, true, HttpMethod::MethodDelete, HttpVersion::HttpVersion11},
      {"trace", "TRACE / HTTP/1.1" + kEnd, true, HttpMethod::MethodTrace, HttpVersion::HttpVersion11},
      {"options", "OPTIONS * HTTP/1.1" + kEnd, true, HttpMethod::MethodOptions, HttpVersion::HttpVersion11},
      {"connect", "CONNECT a:1 HTTP/1.1" + kEnd, true, HttpMethod::MethodConnect, HttpVersion::HttpVersion11},
      {"target marks", "GET /a%20b?c=d@e HTTP/1.1" + kEnd, true, HttpMethod::MethodGet, HttpVersion::HttpVersion11},
      {"headers", "POST / HTTP/1.1\r\nHost: a\r\nX-A:(b)\r\n\r\n", true, HttpMethod::MethodPost,
       HttpVersion::HttpVersion11},
      {"high bytes in value", "GET / HTTP/1.1\r\nA: \xc3\xa9\xff\r\n\r\n", true, HttpMethod::MethodGet,
       HttpVersion::HttpVersion11},
      {"empty value", "GET / HTTP/1.1\r\nA:\r\nB:   \r\n\r\n", true, HttpMethod::MethodGet, HttpVersion::HttpVersion11},
      // A value may start with a separator after the blanks as directly after the colon.
      {"separator after blanks", "GET / HTTP/1.1\r\nA: (b)\r\nB:\t\t;c\r\n\r\n", true, HttpMethod::MethodGet,
       HttpVersion::HttpVersion11},
      {"bracketed host after a blank", "GET / HTTP/1.1\r\nHost: [::1]:8545\r\n\r\n", true, HttpMethod::MethodGet,
       HttpVersion::HttpVersion11},
      // rejected by the table
      {"two blanks", "GET  / HTTP/1.1" + kEnd, false},
      {"blank before method", " GET / HTTP/1.1" + kEnd, false},
      {"leading empty line", "\r\nGET / HTTP/1.1" + kEnd, false},
      {"hyphen in method", "GE-T / HTTP/1.1" + kEnd, false},
      {"digit in method", "GET1 / HTTP/1.1" + kEnd, false},
      {"quote in target", "GET /\" HTTP/1.1" + kEnd, false},
      {"brace in target", "GET /{ HTTP/1.1" + kEnd, false},
      {"backslash in target", "GET /\\ HTTP/1.1" + kEnd, false},
      {"circumflex in target", "GET /^ HTTP/1.1" + kEnd, false},
      {"grave in target", "GET /` HTTP/1.1" + kEnd, false},
      {"bar in target", "GET /| HTTP/1.1" + kEnd, false},
      {"high byte in target", "GET /\x80 HTTP/1.1" + kEnd, false},
      {"bare LF after request line", "GET / HTTP/1.1\n\r\n", false},
      {"bare LF after header", "GET / HTTP/1.1\r\nA: b\n\r\n", false},
      {"bare LF after blanks", "GET / HTTP/1.1\r\nA: \n\r\n", false},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false},
      {"blank before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", false},
      {"truncated", "GET / HTTP/1.1\r\nA: b\r\n\r", false},
      {"no target", "GET HTTP/1.1" + kEnd, false},
      // pass the table, fail the conversions
      {"lower-case method", "get / HTTP/1.1" + kEnd, false},
      {"HEAD unknown", "HEAD / HTTP/1.1" + kEnd, false},
      {"lower-case version", "GET / http/1.1" + kEnd, false},
      {"version 1.2", "GET / HTTP/1.2" + kEnd, false},
      {"version 3.0", "GET / HTTP/3.0" + kEnd, false},
      {"nine-byte version", "GET / HTTP/1.10" + kEnd, false},
      {"empty", "", false},
  };
  // One head parsed into again and again, as a server does, ends as a fresh parse.
  HttpRequestHeader reused;
  // The order of the rows matters for the reused object: failures follow successes that had
  // headers, so a field the parser forgot to reset would show up as a difference from the fresh
  // parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto h = parseRequest(c.text);
    parseRequest(toolbin::ByteView(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), reused);
    EXPECT_EQ(reused.data, h.data);
    EXPECT_EQ(reused.meth, h.meth);
    EXPECT_EQ(reused.version, h.version);
    EXPECT_EQ(reused.status, h.status);
    EXPECT_EQ(reused.url, h.url);
    EXPECT_EQ(reused.state, h.state);
    EXPECT_EQ(reused.length, h.length);
    ASSERT_EQ(reused.hdrs.size(), h.hdrs.size());
    // Header parts are offsets, not text, so equal parts mean equal values only because the data
    // was compared above.
    for (size_t i = 0; i < h.hdrs.size(); ++i) {
      EXPECT_EQ(reused.hdrs[i].name, h.hdrs[i].name);
      EXPECT_EQ(reused.hdrs[i].value, h.hdrs[i].value);
    }
    EXPECT_EQ(h.success(), c.ok);
    if (c.ok) {
      EXPECT_EQ(h.meth, c.meth);
      EXPECT_EQ(h.version, c.version);
      // 142 is the cell of the line feed that ends the empty line, and length then counts the
      // whole head including that byte.
      EXPECT_EQ(h.state, 142);
      EXPECT_EQ(h.length, static_cast<int64_t>(c.text.size()));
    } else {
      EXPECT_EQ(h.length, 0);
      // An empty text has no examined byte and so no cell to report.
      if (!c.text.empty()) {
        EXPECT_GE(h.state, 128);
      }
    }
  }
}

TEST(HttpHead, MinimalHeadSpansAndLength) {
  const auto h = parseRequest("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(h.success());
  // A part holds the first and last offset, both inclusive: the one-byte target after "GET " is
  // {4, 4}. An empty part therefore cannot be written as equal offsets.
  EXPECT_EQ(h.url, (HttpHeaderPart{4, 4}));
  EXPECT_TRUE(h.hdrs.empty());
  EXPECT_EQ(h.length, 18);
  EXPECT_EQ(h.target(), "/");
}

TEST(HttpHead, RejectingCellsAndKeptElements) {
  // The rejecting cell of the state is reported; elements read before stay.
  auto h = parseRequest("GET  /");
  // The method is converted at the first blank, before the second one hits a rejecting cell, which
  // is why it is still set below.
  EXPECT_EQ(h.state, 194);
  EXPECT_EQ(h.meth, HttpMethod::MethodGet);
  h = parseRequest("GET / HTTP/1.1\r\nA: b\n");
  // The bare line feed is refused inside the header value, long after the request line has been
  // stored.
  EXPECT_EQ(h.state, 199);
  EXPECT_EQ(h.version, HttpVersion::HttpVersion11);
  EXPECT_EQ(h.url, (HttpHeaderPart{4, 4}));
  h = parseRequest("get / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.state, 130);  // the action whose conversion failed
  // Look-ups on a failed head answer as if nothing was there, while contentLength gives -1, so a
  // caller can't mistake the failure for a missing body length, which reads as 0.
  EXPECT_EQ(h["Host"], "");
  EXPECT_EQ(contentLength(h), -1);
}

TEST(HttpHead, BytesAfterTheHeadAreNotExamined) {
  const std::string head = "POST / HTTP/1.1\r\nA: b\r\n\r\n";
  // The hex escape stops at the g, so the first byte after the head is 0x01. The length stays at
  // the 25 bytes of the head, which is where a caller finds the body.
  const auto h = parseRequest(head + "\x01garbage {\"x\":1}");
  ASSERT_TRUE(h.success());
  EXPECT_EQ(h.length, static_cast<int64_t>(head.size()));
}

// The cell the table alone gives for the last byte examined, byte by byte.
int64_t cellByTable(const std::string& text) {
  int64_t state = 0, cell = 0;
  for (const char ch : text) {
    // Rows are 16 cells wide although there are only 12 classes, so the index is the state times
    // 16 plus the class of the byte.
    cell = requestSM[static_cast<size_t>(state) * 16 + httpCharClass(static_cast<uint8_t>(ch))];
    // The walk must stop before the state is taken from a final cell: 142 & 15 is 14, which is
    // past the states 0 to 13.
    if (cell >= 192 || cell == 142) break;
    state = cell & 15;
  }
  return cell;
}

TEST(HttpHead, EveryPrefixEndsOnTheTablesCellAndValuesKeepEveryByte) {
  // Values with blanks, colons, NUL, bytes above 127 and a lone CR before its LF.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL; a plain literal turned into a string
  // would end there.
  const std::string head = "POST /a?b=c HTTP/1.1\r\nX-Odd:  a:b\t c\0\xff\x7f \r\n"s +
                           "Empty:\r\nContent-Length: 12\r\n\r\n";
  // The full head is left out, so even the prefix that lacks only the final line feed has to fail.
  for (size_t n = 0; n < head.size(); ++n) {
    const std::string prefix = head.substr(0, n);
    const HttpRequestHeader h = parseRequest(prefix);
    EXPECT_FALSE(h.success()) << n;
    if (n > 0) {
      EXPECT_EQ(h.state, cellByTable(prefix)) << n;
    }
  }
  const HttpRequestHeader h = parseRequest(head);
  ASSERT_TRUE(h.success());
  // The two blanks after the colon are skipped, but the one before the CR belongs to the value.
  EXPECT_EQ(h.value("X-Odd"), "a:b\t c\0\xff\x7f "s);
  EXPECT_EQ(h.value("Empty"), "");
  EXPECT_EQ(contentLength(h), 12);
  EXPECT_EQ(h.length, static_cast<int64_t>(head.size()));
}

TEST(HttpHead, HeaderLookUp) {
  const auto h = parseRequest(
      "POST / HTTP/1.1\r\ncontent-length: 5\r\nX-Dup: first\r\nx-dup: second\r\nEmpty:\r\nBlanks: \t \r\n"
      "Paren:(v)\r\nTrail: v  \r\nAfter:  \tv\r\n\r\n");
  ASSERT_TRUE(h.success());
  // Repeated names stay separate entries in the order they came; nothing is merged.
  ASSERT_EQ(h.hdrs.size(), 8u);
  EXPECT_EQ(h["Content-Length"], "5");
  EXPECT_EQ(h["X-DUP"], "first");
  EXPECT_EQ(h["x-dup"], "first");  // a later header spelled exactly as asked does not win over the first
  EXPECT_EQ(h["Empty"], "");
  // {-1, -1} marks a value without bytes, whether nothing followed the colon or only blanks did.
  // Code that slices the data by these offsets has to test for it first.
  EXPECT_EQ(h.hdrs[3].value, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(h["Blanks"], "");
  EXPECT_EQ(h.hdrs[4].value, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(h["Paren"], "(v)");
  EXPECT_EQ(h["Trail"], "v  ");
  EXPECT_EQ(h["After"], "v");
  EXPECT_EQ(h["Missing"], "");
  // A name that is merely a prefix of a stored one must not match.
  EXPECT_EQ(h["Content-Lengt"], "");
}

// Zero means equal without regard to case. Where one name is a prefix of the other the result is
// the difference in length, 3 - 2 = 1 and 3 - 5 = -2; otherwise it is the difference of the first
// unequal bytes, here in lower case.
TEST(HttpHead, CompareResults) {
  const auto h = parseRequest("GET / HTTP/1.1\r\nAbc: v\r\n\r\n");
  ASSERT_EQ(h.hdrs.size(), 1u);
  EXPECT_EQ(compare(h.data, h.hdrs[0], "aBC"), 0);
  EXPECT_EQ(compare(h.data, h.hdrs[0], "ab"), 1);
  EXPECT_EQ(compare(h.data, h.hdrs[0], "abcde"), -2);
  EXPECT_EQ(compare(h.data, h.hdrs[0], "abd"), 'c' - 'd');
}

// Three kinds of answer: the number, 0 when the header is absent or blank, and -1 when it is
// present but unusable. The largest accepted value is the top of int64_t, and leading zeros don't
// count towards the overflow.
TEST(HttpHead, ContentLengthTable) {
  const struct {
    std::string header;
    int64_t want;
  } cases[] = {
      {"Content-Length: 12\r\n", 12},
      {"Content-Length: 12 \t \r\n", 12},
      {"Content-Length:\t12\r\n", 12},
      {"Content-Length: 0012\r\n", 12},
      {"Content-Length: 00000000000000000042\r\n", 42},
      {"Content-Length: 9223372036854775807\r\n", 9223372036854775807},
      {"Content-Length: 9223372036854775808\r\n", -1},
      {"Content-Length: 99999999999999999999\r\n", -1},
      {"Content-Length: 18446744073709551626\r\n", -1},  // wraps to 10 without the overflow check
      {"Content-Length: +12\r\n", -1},
      {"Content-Length: -1\r\n", -1},
      {"Content-Length: 1 2\r\n", -1},
      {"Content-Length: 12a\r\n", -1},
      {"Content-Length: 0x10\r\n", -1},
      // Only SP and TAB surround a length: other bytes there make it unusable.
      {"Content-Length:\f\r\n", -1},
      {"Content-Length:\v\r\n", -1},
      {"Content-Length: 102\v\r\n", -1},
      {"Content-Length: \v63\r\n", -1},
      {"Content-Length: 1\f2\r\n", -1},
      {"Content-Length: \f 12\r\n", -1},
      {std::string("Content-Length: 12") + '\0' + "\r\n", -1},
      {"Content-Length: 12\x7f\r\n", -1},
      {"Content-Length:\r\n", 0},
      {"Content-Length:   \r\n", 0},
      {"Other: 5\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto h = parseRequest("POST / HTTP/1.1\r\n" + c.header + "\r\n");
    // Every row is a well-formed head, odd bytes included, so a -1 below comes from reading the
    // value and not from a failed parse.
    ASSERT_TRUE(h.success());
    EXPECT_EQ(contentLength(h), c.want);
  }
}

TEST(HttpHead, CharClassesOfEveryByte) {
  // The index in this array is the class number. Class 0 has no list: it takes each byte found in
  // none of the others, among them the control bytes and everything above 127.
  const std::string_view classes[12] = {
      "", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "0123456789", "!#$%&'*+-_~", "^`|",
      "(),;=?@[]", "\r", "\n", ":", "/", ".", " \t"};
  for (int b = 0; b < 256; ++b) {
    int want = 0;
    for (int k = 1; k < 12; ++k)
      if (classes[k].find(static_cast<char>(b)) != std::string_view::npos) want = k;
    EXPECT_EQ(httpCharClass(static_cast<uint8_t>(b)), want) << "byte " << b;
  }
  // Columns 12 to 15 belong to no class and only pad a row to 16. They hold a rejecting cell, so a
  // class out of range would end the parse rather than move to some state.
  for (size_t st = 0; st < 14; ++st)
    for (size_t col = 12; col < 16; ++col) EXPECT_EQ(requestSM[st * 16 + col], 207);
}

TEST(HttpHead, Texts) {
  EXPECT_EQ(toString(HttpVersion::HttpVersion09), "HTTP/0.9");
  EXPECT_EQ(toString(HttpVersion::HttpVersion10), "HTTP/1.0");
  EXPECT_EQ(toString(HttpVersion::HttpVersion11), "HTTP/1.1");
  EXPECT_EQ(toString(HttpVersion::HttpVersion20), "HTTP/2.0");
  // The error value has no text of its own and prints as version 1.0.
  EXPECT_EQ(toString(HttpVersion::HttpVersionError), "HTTP/1.0");
  // The enumerators are positions in a list, not status numbers, so a cast from 505 would be
  // wrong. The loop below relies on the positions running from 0 without gaps.
  EXPECT_EQ(static_cast<int>(HttpCode::Http505), 46);
  EXPECT_EQ(toString(HttpCode::Http100), "100 Continue");
  EXPECT_EQ(toString(HttpCode::Http200), "200 OK");
  EXPECT_EQ(toString(HttpCode::Http307), "307 Temporary Redirect");
  EXPECT_EQ(toString(HttpCode::Http403), "403 Forbidden");
  EXPECT_EQ(toString(HttpCode::Http413), "413 Request Entity Too Large");
  EXPECT_EQ(toString(HttpCode::Http418), "418 I'm a teapot");
  EXPECT_EQ(toString(HttpCode::Http503), "503 Service Unavailable");
  EXPECT_EQ(toString(HttpCode::Http505), "505 HTTP Version Not Supported");
  for (int i = 0; i < httpCodeCount; ++i) {  // every text is "NNN Reason"
    const auto t = toString(static_cast<HttpCode>(i));
    ASSERT_GT(t.size(), 4u);
    EXPECT_EQ(t[3], ' ');
  }
}

// The dates cover the start of the epoch, the leap day of a century year divisible by 400, and a
// second count above 2147483647, which would not fit a signed 32-bit integer.
TEST(HttpHead, Dates) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // the RFC 7231 example
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(httpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

}  // namespace
