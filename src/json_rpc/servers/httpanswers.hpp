// The decisions of the JSON-RPC HTTP server that need no transport: the bytes
// of an answer, the checks of a parsed head and the keep-alive rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httputils/httputils.hpp"

namespace json_rpc {

inline constexpr size_t maxHttpHeadSize = 8192;     // the final CR LF CR LF included
inline constexpr size_t maxHttpBodySize = 131072;
inline constexpr std::string_view HeadersMark = "\r\n\r\n";

// Status line, Date, Content-Type (only with a body), Content-Length,
// "Connection: close" when the server closes after this answer, the empty
// line, the body.
std::string answerBytes(httputils::HttpVersion version, httputils::HttpCode code, std::string_view data,
                        int64_t unixSeconds, bool closes = false);

// What a head's Content-Length headers announce, every header and every
// element of a comma list in one read.
struct AnnouncedLength {
  int64_t value = 0;         // the length they agree on; -1 when one is blank or not a usable number
  bool present = false;      // at least one Content-Length header
  bool conflicting = false;  // several values that differ (repeats of one value agree)
};
AnnouncedLength announcedLength(const httputils::HttpRequestHeader& head);

// Why a parsed head is refused, with the DEBUG text to log.
struct HeadRejection {
  httputils::HttpCode code;
  std::string_view logMessage;
  // The connection cannot go on: a body may follow whose end this server
  // would have to guess, and a proxy in front may frame it otherwise.
  bool closes = false;
};
// Any Transfer-Encoding (501) and Content-Length values that differ (400)
// first, as they leave the request's end unknown; then PUT/DELETE (405), a
// missing or unusable Content-Length (411), one above the body limit (413), a
// Content-Type without "application/json" (415). Only a head that announces
// no body (no Content-Length or the value 0, and no Transfer-Encoding) leaves
// the connection open after a rejection.
std::optional<HeadRejection> checkRequestHead(const httputils::HttpRequestHeader& head);

// After an answer: HTTP/0.9 and 1.0 close; otherwise the connection stays open
// unless the last accepted request said exactly "Connection: close".
bool keepAliveAfter(httputils::HttpVersion version, std::string_view connectionText);

}  // namespace json_rpc
