// HTTP/1.x response heads, the client-side twin of the request-head parser:
// the same character classes, cell coding and header-line grammar, one pass
// over the bytes, nothing copied until a caller asks for a text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httputils/httputils.hpp"
#include "toolbin/bytes.hpp"

namespace httputils {

struct HttpResponseHeader {
  toolbin::Bytes data;  // the parsed bytes, moved in from the caller
  HttpVersion version = HttpVersion::HttpVersionError;
  int64_t code = -1;
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart rsn{0, 0};  // the reason phrase; (-1, -1) when the status line has none
  int64_t state = 0;         // table cell applied last
  std::vector<HttpHeader> hdrs;
  int64_t length = 0;  // bytes of the head up to and including the final LF

  bool success() const { return status == HttpStatus::Success; }
  // Value of the first header named `key` (ASCII case ignored); empty when
  // absent, empty-valued, or when the parse failed.
  std::string operator[](std::string_view key) const;
};

// 16 states by 16 classes, cell = responseSM[state * 16 + class].
extern const std::array<int64_t, 16 * 16> responseSM;

// Never throws: a malformed or unfinished head has status Failure.
HttpResponseHeader parseResponse(toolbin::Bytes data);
HttpResponseHeader parseResponse(std::string_view data);

// A three-digit status code at the inclusive span, or -1.
int64_t processCode(toolbin::ByteView data, int64_t s, int64_t e);

// The reason phrase; empty for a failed head or a status line without one.
std::string reason(const HttpResponseHeader& head);

// 0 when absent or blank, -1 for a failed head or a malformed or too large number.
int64_t contentLength(const HttpResponseHeader& head);

// The method as a request line spells it ("POST"); empty outside the enumeration.
std::string_view toString(HttpMethod m);

}  // namespace httputils
