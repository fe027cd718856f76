#include "json_rpc/servers/httpanswers.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace json_rpc {

using httputils::HttpCode;
using httputils::HttpMethod;
using httputils::HttpVersion;

namespace {
// Whether `text`, lowered to ASCII lower case, contains `lower`.
bool containsLowered(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t at = 0; at + lower.size() <= text.size(); ++at) {
    size_t k = 0;
    for (; k < lower.size(); ++k) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != lower[k]) break;
    }
    if (k == lower.size()) return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the header is named `name`, in any case: the length first, which
// rules out nearly every other header without a call (every request pays it).
// Clients nearly always spell a name as given here, so a plain comparison
// comes before the one without case.
bool named(const httputils::HttpRequestHeader& head, const httputils::HttpHeader& h, std::string_view name) {
  if (h.name.e - h.name.s + 1 != static_cast<int64_t>(name.size())) return false;
  const std::string_view text = httputils::partView(head.data, h.name);
  if (text == name) return true;
  return httputils::compare(head.data, h, name) == 0;
}

bool hasHeader(const httputils::HttpRequestHeader& head, std::string_view name) {
  for (const auto& h : head.hdrs)
    if (named(head, h, name)) return true;
  return false;
}
}  // namespace

std::string answerBytes(HttpVersion version, HttpCode code, std::string_view data, int64_t unixSeconds, bool closes) {
  std::string out;
  out.reserve(128 + data.size());
  out += httputils::toString(version);
  out += ' ';
  out += httputils::toString(code);
  out += "\r\nDate: ";
  // One text per second serves every answer of that second.
  // Plain storage: no destructor to run at exit, and only the loop thread writes answers.
  static int64_t cachedSecond = INT64_MIN;
  static char cachedDate[48];
  static size_t cachedLength = 0;
  if (unixSeconds != cachedSecond) {
    const std::string date = httputils::httpDate(unixSeconds);
    cachedLength = std::min(date.size(), sizeof cachedDate);
    std::memcpy(cachedDate, date.data(), cachedLength);
    cachedSecond = unixSeconds;
  }
  out.append(cachedDate, cachedLength);
  out += "\r\n";
  if (!data.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: ";
  out += std::to_string(data.size());
  out += closes ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  out += data;
  return out;
}

AnnouncedLength announcedLength(const httputils::HttpRequestHeader& head) {
  AnnouncedLength out;
  if (!head.success()) {
    out.value = -1;
    return out;
  }
  bool first = true;
  for (const auto& h : head.hdrs) {
    if (!named(head, h, "Content-Length")) continue;
    out.present = true;
    const std::string_view text = httputils::partView(head.data, h.value);
    size_t at = 0;
    for (;;) {
      const size_t comma = std::min(text.find(',', at), text.size());
      std::string_view element = text.substr(at, comma - at);
      while (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
      while (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
      // A blank element frames nothing: as unusable as a word.
      const int64_t value = element.empty() ? -1 : httputils::contentLengthValue(element);
      if (first) {
        out.value = value;
        first = false;
      } else if (value != out.value || value < 0) {
        out.conflicting = true;
      }
      if (comma == text.size()) break;
      at = comma + 1;
    }
  }
  if (out.conflicting) out.value = -1;
  return out;
}

std::optional<HeadRejection> checkRequestHead(const httputils::HttpRequestHeader& head) {
  // No transfer coding is decoded here, so the request's end is unknown.
  if (hasHeader(head, "Transfer-Encoding"))
    return HeadRejection{HttpCode::Http501, "Transfer-Encoding is not supported", true};
  const AnnouncedLength length = announcedLength(head);
  if (length.conflicting) return HeadRejection{HttpCode::Http400, "Content-Length values differ", true};
  const bool bodyFollows = length.present && length.value != 0;
  if (head.meth == HttpMethod::MethodPut || head.meth == HttpMethod::MethodDelete)
    return HeadRejection{HttpCode::Http405, "PUT/DELETE methods are not allowed", bodyFollows};
  if (length.value <= 0) return HeadRejection{HttpCode::Http411, "Content-Length is missing or 0", bodyFollows};
  if (static_cast<uint64_t>(length.value) > maxHttpBodySize)
    return HeadRejection{HttpCode::Http413, "Maximum size of request body reached", true};
  if (!containsLowered(head.value("Content-Type"), "application/json"))
    return HeadRejection{HttpCode::Http415, "Content type must be application/json", true};
  return std::nullopt;
}

bool keepAliveAfter(HttpVersion version, std::string_view connectionText) {
  if (version == HttpVersion::HttpVersion09 || version == HttpVersion::HttpVersion10) return false;
  return connectionText != "close";
}

}  // namespace json_rpc
