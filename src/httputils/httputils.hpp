// HTTP/1.x request heads: a single table-driven pass over the bytes, plus the
// small helpers an HTTP server needs around it (header look-up, Content-Length,
// status and version texts, the Date header text).
//
// The enumerations, spans and character classes are shared with the
// response-head parser of the JSON-RPC client.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "toolbin/bytes.hpp"

namespace httputils {

enum class HttpMethod : uint8_t {
  MethodGet = 0,
  MethodPost = 1,
  MethodHead = 2,
  MethodPut = 3,
  MethodDelete = 4,
  MethodTrace = 5,
  MethodOptions = 6,
  MethodConnect = 7,
  MethodPatch = 8,
  MethodError = 9,
};

// 1.1 comes before 1.0: the ordinals are part of the shared contract.
enum class HttpVersion : uint8_t {
  HttpVersion09 = 0,
  HttpVersion11 = 1,
  HttpVersion10 = 2,
  HttpVersion20 = 3,
  HttpVersionError = 4,
};

enum class HttpStatus : uint8_t { Success = 0, Failure = 1 };

// Status codes, in ordinal order 0..46; toString gives "NNN Reason".
enum class HttpCode : uint8_t {
  Http100, Http101,
  Http200, Http201, Http202, Http203, Http204, Http205, Http206,
  Http300, Http301, Http302, Http303, Http304, Http305, Http307,
  Http400, Http401, Http403, Http404, Http405, Http406, Http407, Http408,
  Http409, Http410, Http411, Http412, Http413, Http414, Http415, Http416,
  Http417, Http418, Http421, Http422, Http426, Http428, Http429, Http431,
  Http451,
  Http500, Http501, Http502, Http503, Http504, Http505,
};
inline constexpr int httpCodeCount = 47;

// First and last byte index (both inclusive) of one element in the head's data.
// (-1, -1) marks a header whose value is empty.
struct HttpHeaderPart {
  int64_t s = 0;
  int64_t e = 0;
  friend bool operator==(const HttpHeaderPart&, const HttpHeaderPart&) = default;
};

struct HttpHeader {
  HttpHeaderPart name;
  HttpHeaderPart value;
};

struct HttpRequestHeader {
  toolbin::Bytes data;
  HttpMethod meth = HttpMethod::MethodError;
  HttpVersion version = HttpVersion::HttpVersionError;
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart url{0, 0};
  int64_t state = 0;  // table cell read for the last byte examined
  std::vector<HttpHeader> hdrs;
  int64_t length = 0;  // bytes of the head up to and including the final LF

  bool success() const { return status == HttpStatus::Success; }
  // Value of the first header named `key` (ASCII case ignored), untrimmed;
  // empty when absent, empty-valued, or when the parse failed.
  std::string operator[](std::string_view key) const;
  // The same as a view into `data`, valid while the head lives unchanged.
  std::string_view value(std::string_view key) const;
  // The request target as text; empty when the parse failed.
  std::string target() const;
};

// Character classes 0..11 of every byte.
uint8_t httpCharClass(uint8_t byte);

// The transition table: 14 states by 16 classes, cell = requestSM[state * 16 + class].
extern const std::array<int64_t, 14 * 16> requestSM;

// Parses the head at the start of `data`; never throws, the outcome is in `status`.
// The parser looks at no byte after the empty line; `length` says where the head ended.
HttpRequestHeader parseRequest(toolbin::ByteView data);
HttpRequestHeader parseRequest(std::string_view data);
// The same into an existing head, whose storage a server reuses for each request.
void parseRequest(toolbin::ByteView data, HttpRequestHeader& into);

HttpMethod processMethod(toolbin::ByteView data, int64_t s, int64_t e);
HttpVersion processVersion(toolbin::ByteView data, int64_t s, int64_t e);

// 0 when the header's name equals `key` ignoring ASCII case; otherwise the
// length difference, or the difference of the first differing lowered bytes.
int compare(toolbin::ByteView data, const HttpHeader& header, std::string_view key);
// The text of one element of a head's data; empty for an empty or broken part.
std::string_view partView(toolbin::ByteView data, HttpHeaderPart p);
// The value of the first header named `key` (letter case ignored); empty when none.
std::string_view headerValue(toolbin::ByteView data, const std::vector<HttpHeader>& hdrs, std::string_view key);

// The body length the head announces: 0 when absent or blank (SP and TAB
// only), -1 for a failed head, a malformed number (any other byte around or
// inside the digits) or a number above the signed 64-bit range.
int64_t contentLength(const HttpRequestHeader& head);
// The same reading of one Content-Length value text (request and response heads).
int64_t contentLengthValue(std::string_view value);

std::string_view toString(HttpVersion v);
std::string_view toString(HttpCode c);
std::string_view name(HttpMethod m);
std::ostream& operator<<(std::ostream& os, HttpVersion v);
std::ostream& operator<<(std::ostream& os, HttpCode c);
std::ostream& operator<<(std::ostream& os, HttpMethod m);

// "ddd, dd MMM yyyy HH:mm:ss GMT" of a UTC time given in seconds since the epoch.
std::string httpDate(int64_t unixSeconds);

}  // namespace httputils
