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

// Whether a Host value names this server by address rather than by a name
// that someone else's DNS answers for: an IPv4 dotted quad, an IPv6 address
// in brackets (no zone) or "localhost" in any letter case, each with an
// optional ":port" of at most five digits up to 65535; trailing blanks are
// ignored. A page served from a name that its owner then points at this
// machine is same-origin with the server in a browser; refusing every name
// but localhost keeps such pages out.
bool isAddressOrLocalhost(std::string_view host);

// Why a parsed head is refused, with the DEBUG text to log.
struct HeadRejection {
  httputils::HttpCode code;
  std::string_view logMessage;
  // The connection cannot go on: a body may follow whose end this server
  // would have to guess, and a proxy in front may frame it otherwise.
  bool closes = false;
  // The refused Host value, to log beside the message (outside text: the log
  // line escapes it); a view into the head's data, empty for other refusals.
  std::string_view host = {};
};
// Any Transfer-Encoding (501) and Content-Length values that differ (400)
// first, as they leave the request's end unknown; then the Host: a repeated
// one, or none from HTTP/1.1 on (400), and one that is neither an IP address
// nor localhost (403), so that a page under a rebound name runs no method
// and has no body read; then PUT/DELETE (405), a missing or unusable
// Content-Length (411: a blank element, or any byte but digits inside SP and
// TAB), one above the body limit (413), a Content-Type without
// "application/json" (415). The framing and Host refusals close; of the
// others only a head that announces no body (no Content-Length or the value
// 0, and no Transfer-Encoding) leaves the connection open. A head that
// passes sets `bodyLength` (when given) to the length it announces, so that
// the server reads no header twice.
std::optional<HeadRejection> checkRequestHead(const httputils::HttpRequestHeader& head,
                                              int64_t* bodyLength = nullptr);

// After an answer: HTTP/0.9 and 1.0 close; otherwise the connection stays open
// unless the last accepted request said exactly "Connection: close".
bool keepAliveAfter(httputils::HttpVersion version, std::string_view connectionText);

}  // namespace json_rpc
