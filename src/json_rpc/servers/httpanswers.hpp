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

// Status line, Date, Content-Type (only with a body), Content-Length, the empty line, the body.
std::string answerBytes(httputils::HttpVersion version, httputils::HttpCode code, std::string_view data,
                        int64_t unixSeconds);

// Why a parsed head is refused, with the DEBUG text to log.
struct HeadRejection {
  httputils::HttpCode code;
  std::string_view logMessage;
};
// PUT/DELETE (405), a missing or unusable Content-Length (411), one above the
// body limit (413), a Content-Type without "application/json" (415).
std::optional<HeadRejection> checkRequestHead(const httputils::HttpRequestHeader& head);

// After an answer: HTTP/0.9 and 1.0 close; otherwise the connection stays open
// unless the last accepted request said exactly "Connection: close".
bool keepAliveAfter(httputils::HttpVersion version, std::string_view connectionText);

}  // namespace json_rpc
