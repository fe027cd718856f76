#include "json_rpc/servers/httpanswers.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace json_rpc {

using httputils::HttpCode;
using httputils::HttpMethod;
using httputils::HttpVersion;

namespace {
char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `text`, lowered to ASCII lower case, contains `lower`.
bool containsLowered(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t at = 0; at + lower.size() <= text.size(); ++at) {
    size_t k = 0;
    for (; k < lower.size(); ++k)
      if (lowered(text[at + k]) != lower[k]) break;
    if (k == lower.size()) return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the header is named `name`, in any case: the length first, which
// rules out nearly every other header without a call (every request pays it).
// Clients nearly always spell a name as given here, so a plain comparison
// comes before the one without case; inlined, it compares a literal's
// bytes in place.
[[gnu::always_inline]] inline bool named(const httputils::HttpRequestHeader& head, const httputils::HttpHeader& h,
                                         std::string_view name) {
  if (h.name.e - h.name.s + 1 != static_cast<int64_t>(name.size())) return false;
  if (h.name.s < 0 || static_cast<size_t>(h.name.e) >= head.data.size()) return false;
  if (std::memcmp(head.data.data() + h.name.s, name.data(), name.size()) == 0) return true;
  return httputils::compare(head.data, h, name) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One to five digits, up to 65535.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

// Where the dotted quad at the start of `text` ends (four decimal parts of
// one to three digits, each up to 255), or npos when there is none.
size_t ipv4End(std::string_view text) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (at == text.size() || text[at] != '.') return std::string_view::npos;
      ++at;
    }
    const size_t start = at;
    uint32_t value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
      if (at - start == 3) return std::string_view::npos;
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    if (at == start || value > 255) return std::string_view::npos;
  }
  return at;
}

bool isIpv4(std::string_view text) { return ipv4End(text) == text.size(); }

// Groups of one to four hex digits between colons, eight of them, or fewer
// where one "::" stands for the rest; the last two may be an IPv4 quad.
bool isIpv6(std::string_view text) {
  size_t at = 0;
  int groups = 0;
  bool gap = false;
  if (text.substr(0, 2) == "::") {
    gap = true;
    at = 2;
    if (at == text.size()) return true;
  }
  for (;;) {
    size_t end = at;
    while (end < text.size() && end - at <= 4 && isHexDigit(text[end])) ++end;
    if (end < text.size() && text[end] == '.') {
      if (!isIpv4(text.substr(at))) return false;
      groups += 2;
      break;
    }
    if (end == at || end - at > 4) return false;
    ++groups;
    at = end;
    if (at == text.size()) break;
    if (text[at] != ':') return false;
    ++at;
    if (at == text.size()) return false;  // one colon at the end
    if (text[at] == ':') {
      if (gap) return false;
      gap = true;
      if (++at == text.size()) break;
    }
  }
  return gap ? groups < 8 : groups == 8;
}

bool isLocalhost(std::string_view name) {
  constexpr std::string_view word = "localhost";
  if (name.size() != word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lowered(name[k]) != word[k]) return false;
  return true;
}

// One element of a Content-Length value (-1 when unusable) beside the earlier ones.
void addElement(AnnouncedLength& out, bool& first, int64_t value) {
  if (first) {
    out.value = value;
    first = false;
  } else if (value != out.value || value < 0) {
    out.conflicting = true;
  }
}

// Adds the elements of one Content-Length value to what the earlier ones announced.
void addLengthValue(AnnouncedLength& out, bool& first, std::string_view text) {
  out.present = true;
  // Nearly every value is a number alone: read it without the search for
  // commas. Eighteen digits cannot overflow.
  if (!text.empty() && text.size() <= 18) {
    int64_t value = 0;
    size_t k = 0;
    for (; k < text.size() && isDigit(text[k]); ++k) value = value * 10 + (text[k] - '0');
    if (k == text.size()) {
      addElement(out, first, value);
      return;
    }
  }
  size_t at = 0;
  for (;;) {
    const size_t comma = std::min(text.find(',', at), text.size());
    std::string_view element = text.substr(at, comma - at);
    while (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
    while (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
    // A blank element frames nothing: as unusable as a word.
    addElement(out, first, element.empty() ? -1 : httputils::contentLengthValue(element));
    if (comma == text.size()) break;
    at = comma + 1;
  }
}
}  // namespace

bool isAddressOrLocalhost(std::string_view host) {
  while (!host.empty() && isBlank(host.back())) host.remove_suffix(1);
  size_t end = 0;  // where the address or name ends, and a port may follow
  if (!host.empty() && host.front() == '[') {
    end = host.find(']');
    if (end == std::string_view::npos || !isIpv6(host.substr(1, end - 1))) return false;
    ++end;
  } else {
    end = ipv4End(host);
    if (end == std::string_view::npos) {
      end = std::min(host.find(':'), host.size());
      if (!isLocalhost(host.substr(0, end))) return false;
    }
  }
  return end == host.size() || (host[end] == ':' && isPort(host.substr(end + 1)));
}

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
  for (const auto& h : head.hdrs)
    if (named(head, h, "Content-Length")) addLengthValue(out, first, httputils::partView(head.data, h.value));
  if (out.conflicting) out.value = -1;
  return out;
}

std::optional<HeadRejection> checkRequestHead(const httputils::HttpRequestHeader& head, int64_t* bodyLength) {
  // One pass finds every header the checks read, by the length of its name
  // first: every request pays for it.
  bool coded = false;
  AnnouncedLength length;
  bool firstLength = true;
  const httputils::HttpHeader* host = nullptr;
  bool hostRepeated = false;
  std::string_view type;
  bool typeSeen = false;
  for (const auto& h : head.hdrs) {
    switch (h.name.e - h.name.s + 1) {
      case 4:
        if (named(head, h, "Host")) {
          hostRepeated = hostRepeated || host != nullptr;
          host = &h;
        }
        break;
      case 12:
        if (!typeSeen && named(head, h, "Content-Type")) {
          type = httputils::partView(head.data, h.value);
          typeSeen = true;
        }
        break;
      case 14:
        if (named(head, h, "Content-Length"))
          addLengthValue(length, firstLength, httputils::partView(head.data, h.value));
        break;
      case 17:
        coded = coded || named(head, h, "Transfer-Encoding");
        break;
      default:
        break;
    }
  }
  if (length.conflicting || !head.success()) length.value = -1;

  // No transfer coding is decoded here, so the request's end is unknown.
  if (coded) return HeadRejection{HttpCode::Http501, "Transfer-Encoding is not supported", true};
  if (length.conflicting) return HeadRejection{HttpCode::Http400, "Content-Length values differ", true};
  if (hostRepeated) return HeadRejection{HttpCode::Http400, "Host header is repeated", true};
  if (host == nullptr) {
    // HTTP/1.0 and 0.9 clients may leave it out.
    if (head.version != HttpVersion::HttpVersion10 && head.version != HttpVersion::HttpVersion09)
      return HeadRejection{HttpCode::Http400, "Host header is missing", true};
  } else if (const std::string_view name = httputils::partView(head.data, host->value); !isAddressOrLocalhost(name)) {
    return HeadRejection{HttpCode::Http403, "Host is neither an IP address nor localhost", true, name};
  }
  const bool bodyFollows = length.present && length.value != 0;
  if (head.meth == HttpMethod::MethodPut || head.meth == HttpMethod::MethodDelete)
    return HeadRejection{HttpCode::Http405, "PUT/DELETE methods are not allowed", bodyFollows};
  if (length.value <= 0) return HeadRejection{HttpCode::Http411, "Content-Length is missing or 0", bodyFollows};
  if (static_cast<uint64_t>(length.value) > maxHttpBodySize)
    return HeadRejection{HttpCode::Http413, "Maximum size of request body reached", true};
  if (!containsLowered(type, "application/json"))
    return HeadRejection{HttpCode::Http415, "Content type must be application/json", true};
  if (bodyLength != nullptr) *bodyLength = length.value;
  return std::nullopt;
}

bool keepAliveAfter(HttpVersion version, std::string_view connectionText) {
  if (version == HttpVersion::HttpVersion09 || version == HttpVersion::HttpVersion10) return false;
  return connectionText != "close";
}

}  // namespace json_rpc
