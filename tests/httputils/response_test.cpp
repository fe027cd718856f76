// HTTP response heads: the grammar, the table walk, look-ups and lengths.
#include <gtest/gtest.h>

#include <string>

#include "httputils/response.hpp"

namespace httputils {
namespace {

using S = HttpStatus;

TEST(ResponseHeadTest, ATypicalHeadParsesIntoItsParts) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const auto h = parseResponse(text);
  ASSERT_EQ(h.status, S::Success);
  EXPECT_EQ(h.version, HttpVersion::HttpVersion11);
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(reason(h), "OK");
  EXPECT_EQ(h.hdrs.size(), 2u);
  EXPECT_EQ(h.length, int64_t(text.size() - 2));  // the body is not part of the head
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(contentLength(h), 2);

  // Without a blank after the code there is no reason at all, which is valid and leaves the part
  // at {-1, -1}.
  const auto bare = parseResponse("HTTP/1.0 204\r\n\r\n");
  ASSERT_EQ(bare.status, S::Success);
  EXPECT_EQ(bare.code, 204);
  EXPECT_EQ(bare.rsn, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(reason(bare), "");
  EXPECT_TRUE(bare.hdrs.empty());
}

// The grammar is not that of request heads in every point: a separator such as "(" may directly
// follow the colon here, but is refused after skipped blanks, where a request head takes it.
TEST(ResponseHeadTest, GrammarCases) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 \r\n\r\n", false},                  // a blank after the code needs a reason
      {"HTTP/1.1  200 OK\r\n\r\n", false},               // two blanks before the code
      {"http/1.1 200 OK\r\n\r\n", false},                // the version is case-sensitive
      {"HTTP/1.2 200 OK\r\n\r\n", false},
      {"HTTP/0.9 200 OK\r\n\r\n", true},
      {"HTTP/2.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 20 OK\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/1.1 200 O\"K\r\n\r\n", false},              // class-0 byte in the reason
      {"HTTP/1.1 200 O\xc3\xa9\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nName : x\r\n\r\n", false},    // blank before the colon
      {"HTTP/1.1 200 OK\r\nName:(x)\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nName: (x)\r\n\r\n", false},   // separator after skipped blanks
      {"HTTP/1.1 200 OK\r\nName:\tx\x01y\xff\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n Name: x\r\n\r\n", false},    // no continuation lines
      {"HTTP/1.1 200 OK\n\r\n", false},                  // bare LF
      {"HTTP/1.1 200 OK\r\nA: b\n\r\n", false},
      {"HTTP/1.1 200 OK\rX\n\r\n", false},               // CR without LF
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false},            // no empty line
      {"HTTP/1.1 200 OK\r\n\r", false},
      {"1TTP/1.1 200 OK\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const auto h = parseResponse(std::string(c.text));
    EXPECT_EQ(h.status == S::Success, c.ok) << c.text;
    if (!c.ok) {
      // A failure reports no length, so a caller can't skip ahead by a partly read head.
      EXPECT_EQ(h.length, 0) << c.text;
    }
  }
}

TEST(ResponseHeadTest, ReasonAndHeaderValueSpans) {
  const auto twoBlanks = parseResponse(std::string("HTTP/1.1 200  OK\r\n\r\n"));
  ASSERT_EQ(twoBlanks.status, S::Success);
  // Exactly one blank separates the code from the reason; a second one is already part of the
  // text.
  EXPECT_EQ(reason(twoBlanks), " OK");

  const auto h = parseResponse(std::string(
      "HTTP/1.1 200 OK\r\nName:x\r\nSpaced:   x  \r\nEmpty:\r\nBlank:  \r\nname:second\r\n\r\nbody"));
  ASSERT_EQ(h.status, S::Success);
  EXPECT_EQ(h["Name"], "x");  // the first of two names that differ in case
  EXPECT_EQ(h["Spaced"], "x  ");
  EXPECT_EQ(h["Empty"], "");
  EXPECT_EQ(h.hdrs[2].value, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(h.hdrs[3].value, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(h["Missing"], "");
  // The four bytes of "body" stay in data but are not counted, so length is the offset of the
  // body.
  EXPECT_EQ(h.length, int64_t(h.data.size() - 4));
}

TEST(ResponseHeadTest, AFailedHeadKeepsWhatItHadAndAnswersNothing) {
  // The blank after "Bad" rejects inside a header name, when version, code and reason have already
  // been read.
  const auto h = parseResponse(std::string("HTTP/1.1 404 Not Found\r\nBad Name: x\r\n\r\n"));
  EXPECT_EQ(h.status, S::Failure);
  EXPECT_EQ(h.version, HttpVersion::HttpVersion11);
  EXPECT_EQ(h.code, 404);
  // The fields keep their values after a failure, but the functions that answer from the head look
  // at the status first: the code is still 404 while the reason reads as empty.
  EXPECT_EQ(reason(h), "");
  EXPECT_EQ(h["Bad"], "");
  EXPECT_EQ(contentLength(h), -1);

  const auto empty = parseResponse(std::string());
  // With no byte examined the fields hold their starting values, -1 for the code and the error
  // value for the version.
  EXPECT_EQ(empty.status, S::Failure);
  EXPECT_EQ(empty.version, HttpVersion::HttpVersionError);
  EXPECT_EQ(empty.code, -1);
  EXPECT_TRUE(empty.hdrs.empty());
  EXPECT_TRUE(empty.data.empty());
}

TEST(ResponseHeadTest, ContentLengthReadings) {
  const struct {
    const char* value;
    int64_t length;
  } cases[] = {{"2", 2}, {" \t42 \t", 42}, {"", 0}, {"   ", 0}, {"abc", -1}, {"1 2", -1}, {"-1", -1},
               {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", -1},
               // Blanks are SP and TAB only, as in request heads.
               {"\f", -1}, {"\v", -1}, {"2\v", -1}, {"\f2", -1}};
  for (const auto& c : cases) {
    // The value follows the colon directly, so the blanks in a row are exactly those that
    // contentLength has to deal with.
    const auto h = parseResponse("HTTP/1.1 200 OK\r\nContent-Length:" + std::string(c.value) + "\r\n\r\n");
    ASSERT_EQ(h.status, S::Success) << c.value;
    EXPECT_EQ(contentLength(h), c.length) << c.value;
  }
  // A missing header reads as 0, the same as an empty one; only an unusable value gives -1.
  EXPECT_EQ(contentLength(parseResponse(std::string("HTTP/1.1 200 OK\r\n\r\n"))), 0);
}

TEST(ResponseHeadTest, StatusCodesAndMethodTexts) {
  const toolbin::Bytes d{'2', '0', '4', '9'};
  // Both offsets are inclusive, so 0 to 2 covers the digits 204. Two or four digits are refused
  // rather than cut or padded.
  EXPECT_EQ(processCode(d, 0, 2), 204);
  EXPECT_EQ(processCode(d, 0, 1), -1);
  EXPECT_EQ(processCode(d, 0, 3), -1);
  EXPECT_EQ(toString(HttpMethod::MethodPost), "POST");
  EXPECT_EQ(toString(HttpMethod::MethodOptions), "OPTIONS");
  EXPECT_EQ(toString(HttpMethod::MethodError), "ERROR");
  // A value outside the enumeration gives an empty text, unlike MethodError, which has one.
  EXPECT_EQ(toString(static_cast<HttpMethod>(42)), "");
}

// Every (state, class) cell: a prefix that ends in the state, then one byte
// of the class; the head records exactly that cell, a rejecting cell ends the
// parse and later bytes change nothing.
TEST(ResponseHeadTest, EveryStateAndClassAppliesItsCell) {
  // The index is the state each prefix ends in. If the table is renumbered, these have to be put
  // in the new order.
  const char* prefixes[16] = {
      "",
      "H",
      "HTTP/1.1 ",
      "HTTP/1.1 2",
      "HTTP/1.1 200\r",
      "HTTP/1.1 200 ",
      "HTTP/1.1 200 O",
      "HTTP/1.1 200 OK\r",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nA:b\r\n",
      "HTTP/1.1 200 OK\r\nA",
      "HTTP/1.1 200 OK\r\nA:",
      "HTTP/1.1 200 OK\r\nA: ",
      "HTTP/1.1 200 OK\r\nA:b",
      "HTTP/1.1 200 OK\r\nA:b\r",
      "HTTP/1.1 200 OK\r\n\r",
  };
  const char sample[12] = {'\x01', 'a', '5', '!', '|', '(', '\r', '\n', ':', '/', '.', ' '};
  // Checks the samples against the class map first, so that a changed map fails here and not as a
  // puzzling cell mismatch later.
  for (int cls = 0; cls < 12; ++cls) ASSERT_EQ(httpCharClass(uint8_t(sample[cls])), cls);
  for (int state = 0; state < 16; ++state) {
    const std::string prefix = prefixes[state];
    // The empty prefix stands for state 0, the start, and has no examined byte whose cell could be
    // checked.
    if (!prefix.empty()) {
      const auto reached = parseResponse(prefix);
      // Proves that the prefix really leads to the state under test; otherwise the cells below
      // would be compared with the wrong row.
      ASSERT_EQ(reached.state & 15, state) << "prefix of state " << state;
      ASSERT_LT(reached.state, 192) << "prefix of state " << state;
    }
    for (int cls = 0; cls < 12; ++cls) {
      const int64_t cell = responseSM[size_t(state) * 16 + size_t(cls)];
      const std::string text = prefix + sample[cls];
      const auto h = parseResponse(text);
      EXPECT_EQ(h.state, cell) << "state " << state << " class " << cls;
      if (cell >= 192) {
        EXPECT_EQ(h.status, S::Failure);
        // A complete valid head after the refused byte must not revive the parse or replace the
        // recorded cell.
        EXPECT_EQ(parseResponse(text + "HTTP/1.1 200 OK\r\n\r\n").state, cell) << "went on after a reject";
      }
      // Success hangs on the whole cell, not on the state in its low bits: 159 & 15 is 15, which
      // is also the state just before the final line feed. Every other cell leaves the head
      // refused or unfinished, and both count as failure.
      EXPECT_EQ(h.status == S::Success, cell == 159) << "state " << state << " class " << cls;
    }
    // The padding columns reject in this table too.
    for (int cls = 12; cls < 16; ++cls) EXPECT_EQ(responseSM[size_t(state) * 16 + size_t(cls)], 207);
  }
}

}  // namespace
}  // namespace httputils
