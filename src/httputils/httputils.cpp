/*
 * Turns the raw bytes of an HTTP/1.x request head into spans, enums and a status, and offers the
 * text helpers used around it. parseRequest copies the input into the head and lets
 * runRequestMachine walk that copy: a class map reduces each byte to a column, requestSM gives the
 * next cell, and action cells record where elements start and end. Spans are indexes into the
 * head's own data, so a look-up goes through partView, which turns a span back into text. A failed
 * parse can leave fields partly filled, which is why the accessors test the status first. The
 * remaining functions map enum ordinals to texts, read a body length and format a date.
 */
#include "httputils/httputils.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace httputils {

namespace {

// Bytes share a class when the table treats them alike in every state. Class 0 (controls, quotes,
// braces, bytes from 128 up) is accepted only inside header values. The classes end at 11, so the
// last four of the table's 16 columns are never reached.
constexpr std::array<uint8_t, 256> makeClassMap() {
  std::array<uint8_t, 256> m{};  // everything not named below is class 0
  for (int c = 'A'; c <= 'Z'; ++c) m[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) m[c] = 1;
  for (int c = '0'; c <= '9'; ++c) m[c] = 2;
  // Accepted in targets and in header names, unlike the next two groups: class 4 may appear in
  // names but not in a target, class 5 in a target but not in names.
  for (char c : std::string_view("!#$%&'*+-_~")) m[static_cast<uint8_t>(c)] = 3;
  for (char c : std::string_view("^`|")) m[static_cast<uint8_t>(c)] = 4;
  for (char c : std::string_view("(),;=?@[]")) m[static_cast<uint8_t>(c)] = 5;
  m['\r'] = 6;
  m['\n'] = 7;
  // The colon needs a class of its own because it ends a header name, yet is an ordinary byte in a
  // target.
  m[':'] = 8;
  m['/'] = 9;
  m['.'] = 10;
  m[' '] = 11;
  m['\t'] = 11;
  return m;
}

// Built at compile time. With 256 entries, every uint8_t is a valid index and needs no bounds
// check.
constexpr std::array<uint8_t, 256> classMap = makeClassMap();

// Cells >= 192 reject; 128 + n is an action whose next state is n.
enum : int64_t {
  // The low four bits of an action are the next state, so these values and the table rows must
  // change together: kColonBlank is 138 = 128 + 10, and row 10 handles the blanks after a colon.
  kMethodStart = 129,
  kMethodEnd = 130,
  kUrlStart = 131,
  kUrlEnd = 132,
  kVersionStart = 133,
  kVersionEnd = 134,
  // Shared by the request line and the header lines: after either one, state 7 expects another
  // header or the empty line.
  kLineLf = 135,
  kNameStart = 136,
  kNameEnd = 137,
  kColonBlank = 138,
  kValueStart = 139,
  kValueEnd = 140,
  kEmptyLineCr = 141,
  kEmptyLineLf = 142,
  kRejectFirst = 192,
};

// Despite the name nothing is lowered: the comparison is exact, so method and version words match
// in their listed letter case only.
constexpr bool lowerEq(uint8_t a, char b) { return a == static_cast<uint8_t>(b); }

// Does no bounds check. The caller must have made sure that word.size() bytes exist from s on.
bool bytesAre(toolbin::ByteView d, int64_t s, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k)
    if (!lowerEq(d[static_cast<size_t>(s) + k], word[k])) return false;
  return true;
}

// Changes only A to Z; bytes from 128 up pass through, so the result does not depend on a locale.
constexpr uint8_t lowerAscii(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

// Only SP and TAB may surround a length: a reader that strips other bytes
// frames a body that a stricter one in front does not.
bool isBlank(uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

// Both ends are inclusive, hence the + 1: {4, 4} is one byte. The (-1, -1) of an empty value fails
// the first test and gives an empty view, as does a span that reaches past the data.
std::string_view partView(toolbin::ByteView data, HttpHeaderPart p) {
  if (p.s < 0 || p.e < p.s || static_cast<size_t>(p.e) >= data.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(data.data()) + p.s, static_cast<size_t>(p.e - p.s + 1));
}

// Headers are tried in the order received and the first match wins. An empty result does not tell
// a missing header from one with an empty value.
std::string_view headerValue(toolbin::ByteView data, const std::vector<HttpHeader>& hdrs, std::string_view key) {
  for (const auto& h : hdrs) {
    if (h.name.e - h.name.s + 1 != static_cast<int64_t>(key.size())) continue;
    // Clients nearly always spell a name as the caller does: a plain
    // comparison first, the byte-by-byte one without case only when it differs.
    const std::string_view name = partView(data, h.name);
    // The size is tested again because partView gives an empty view for a broken span, and memcmp
    // would then read key.size() bytes that are not there.
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0)
      return partView(data, h.value);
    if (compare(data, h, key) == 0) return partView(data, h.value);
  }
  return {};
}

// clang-format off
const std::array<int64_t, 14 * 16> requestSM = {
  // 0 start of the request line
  192, 129, 192, 192, 192, 192, 192, 192, 192, 192, 192, 192, 207, 207, 207, 207,
  // 1 in the method
  193,   1, 193, 193, 193, 193, 193, 193, 193, 193, 193, 130, 207, 207, 207, 207,
  // 2 after the method's blank
  194, 131, 131, 131, 194, 131, 194, 194, 131, 131, 131, 194, 207, 207, 207, 207,
  // 3 in the target
  194,   3,   3,   3, 194,   3, 194, 194,   3,   3,   3, 132, 207, 207, 207, 207,
  // 4 after the target's blank
  195, 133, 195, 195, 195, 195, 195, 195, 195, 195, 195, 195, 207, 207, 207, 207,
  // 5 in the version
  195,   5,   5, 195, 195, 195, 134, 195, 195,   5,   5, 195, 207, 207, 207, 207,
  // 6 after the request line's CR
  196, 196, 196, 196, 196, 196, 196, 135, 196, 196, 196, 196, 207, 207, 207, 207,
  // 7 start of a header line or of the empty line
  197, 136, 136, 136, 136, 197, 141, 197, 197, 197, 136, 197, 207, 207, 207, 207,
  // 8 in a header name
  197,   8,   8,   8,   8, 197, 197, 197, 137, 197,   8, 197, 207, 207, 207, 207,
  // 9 right after the colon
  139, 139, 139, 139, 139, 139, 140, 198, 139, 139, 139, 138, 207, 207, 207, 207,
  // 10 in the blanks after the colon
  139, 139, 139, 139, 139, 139, 140, 198, 139, 139, 139,  10, 207, 207, 207, 207,
  // 11 in a value
   11,  11,  11,  11,  11,  11, 140, 199,  11,  11,  11,  11, 207, 207, 207, 207,
  // 12 after a header line's CR
  199, 199, 199, 199, 199, 199, 199, 135, 199, 199, 199, 199, 207, 207, 207, 207,
  // 13 after the CR of the empty line
  200, 200, 200, 200, 200, 200, 200, 142, 200, 200, 200, 200, 207, 207, 207, 207,
};
// clang-format on

uint8_t httpCharClass(uint8_t byte) { return classMap[byte]; }

HttpMethod processMethod(toolbin::ByteView d, int64_t s, int64_t e) {
  if (s < 0 || e < s || static_cast<size_t>(e) >= d.size()) return HttpMethod::MethodError;
  const int64_t len = e - s + 1;
  struct Name {
    std::string_view text;
    HttpMethod meth;
  };
  static constexpr Name names[] = {
      {"GET", HttpMethod::MethodGet},         {"POST", HttpMethod::MethodPost},
      {"PUT", HttpMethod::MethodPut},         {"PATCH", HttpMethod::MethodPatch},
      {"DELETE", HttpMethod::MethodDelete},   {"TRACE", HttpMethod::MethodTrace},
      {"OPTIONS", HttpMethod::MethodOptions}, {"CONNECT", HttpMethod::MethodConnect},
  };
  // Comparing lengths first keeps bytesAre inside the range and stops a prefix from matching: "GE"
  // is not GET.
  for (const auto& n : names)
    if (static_cast<int64_t>(n.text.size()) == len && bytesAre(d, s, n.text)) return n.meth;
  return HttpMethod::MethodError;
}

HttpVersion processVersion(toolbin::ByteView d, int64_t s, int64_t e) {
  // A version is exactly eight bytes, five for "HTTP/" and three for the number, so the fixed
  // reads at s + 5 to s + 7 stay inside the data.
  if (s < 0 || e != s + 7 || static_cast<size_t>(e) >= d.size()) return HttpVersion::HttpVersionError;
  if (!bytesAre(d, s, "HTTP/")) return HttpVersion::HttpVersionError;
  const int64_t v = s + 5;
  if (bytesAre(d, v, "1.0")) return HttpVersion::HttpVersion10;
  if (bytesAre(d, v, "1.1")) return HttpVersion::HttpVersion11;
  if (bytesAre(d, v, "0.9")) return HttpVersion::HttpVersion09;
  if (bytesAre(d, v, "2.0")) return HttpVersion::HttpVersion20;
  return HttpVersion::HttpVersionError;
}

HttpRequestHeader parseRequest(std::string_view data) {
  return parseRequest(toolbin::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

HttpRequestHeader parseRequest(toolbin::ByteView input) {
  HttpRequestHeader r;
  parseRequest(input, r);
  return r;
}

namespace {

// The pass over the head's bytes; gives the cell read for the last byte
// examined. It lives in a local until the pass ends: a store into the head
// on every byte would be reloaded after each byte read, since a byte may
// alias it.
int64_t runRequestMachine(const toolbin::ByteView d, HttpRequestHeader& r) {
  int64_t cell = 0;
  int64_t state = 0;
  int64_t start = -1;  // start of the element being read, -1 when none is open
  HttpHeaderPart lineName{-1, -1};
  const uint8_t* const bytes = d.data();
  const size_t size = d.size();

  for (size_t idx = 0; idx < size; ++idx) {
    const auto i = static_cast<int64_t>(idx);
    // LF is accepted in states 6, 12 and 13 only, each entered by a CR, so a line ended by a bare
    // LF lands on a rejecting cell. So does a header line that begins with a blank.
    cell = requestSM[static_cast<size_t>(state) * 16 + classMap[bytes[idx]]];
    // Cells below 16 are plain next states with nothing to record, the case for most bytes within
    // an element.
    if (cell >= 16) {
      switch (cell) {
        case kMethodStart:
        case kUrlStart:
        case kVersionStart:
        case kNameStart:
        case kValueStart:
          start = i;
          break;
        case kMethodEnd: {
          if (start < 0) return cell;
          // i is the blank that ended the method, so its last byte is i - 1. An unknown word
          // returns the action cell 130 rather than a rejecting one, while the status stays
          // Failure.
          const HttpMethod m = processMethod(d, start, i - 1);
          if (m == HttpMethod::MethodError) return cell;
          r.meth = m;
          start = -1;
          break;
        }
        case kUrlEnd:
          if (start < 0) return cell;
          r.url = {start, i - 1};
          start = -1;
          break;
        case kVersionEnd: {
          if (start < 0) return cell;
          const HttpVersion v = processVersion(d, start, i - 1);
          if (v == HttpVersion::HttpVersionError) return cell;
          r.version = v;
          start = -1;
          break;
        }
        case kNameEnd:
          if (start < 0) return cell;
          // The name is kept aside until the value ends, since both go into hdrs as one entry.
          // Resetting start here is what lets kValueEnd notice an empty value.
          lineName = {start, i - 1};
          start = -1;
          break;
        case kValueEnd:
          // start is still -1 when CR follows the colon or its blanks directly, as in "A: " and
          // CR. Leading blanks were skipped before kValueStart, but trailing ones remain part of
          // the span.
          r.hdrs.push_back({lineName, start < 0 ? HttpHeaderPart{-1, -1} : HttpHeaderPart{start, i - 1}});
          start = -1;
          break;
        case kLineLf:
        case kColonBlank:
        case kEmptyLineCr:
          break;
        case kEmptyLineLf:
          // For "GET / HTTP/1.1", CR LF, CR LF the last LF is at index 17, so length is 18. Bytes
          // from there on belong to whatever follows the head.
          r.length = i + 1;
          r.status = HttpStatus::Success;
          return cell;
        default:  // rejecting cells and any unknown action; status is still Failure
          return cell;
      }
    }
    // Works for both kinds of cell: 3 stays 3, and kLineLf 135 becomes 7.
    state = cell & 15;
    // Inside a value every byte but CR and LF leads back to the same cell:
    // skip them without the table.
    if (state == 11 && idx + 1 < size && bytes[idx + 1] != '\r' && bytes[idx + 1] != '\n') {
      // Stops on the last byte before a CR or LF, so the for loop's own step brings that CR or LF
      // to the table.
      do {
        ++idx;
      } while (idx + 1 < size && bytes[idx + 1] != '\r' && bytes[idx + 1] != '\n');
      // If the input ends inside the value, this is the cell returned. Without it the result could
      // be kValueStart from an earlier byte instead of the cell of the last one.
      cell = 11;
    }
  }
  return cell;  // ran out of bytes before the empty line
}

}  // namespace

// Every field is reset first because a reused head still holds the previous request; clear() keeps
// the capacity of hdrs.
void parseRequest(toolbin::ByteView input, HttpRequestHeader& r) {
  r.meth = HttpMethod::MethodError;
  r.version = HttpVersion::HttpVersionError;
  r.status = HttpStatus::Failure;
  r.url = {0, 0};
  r.state = 0;
  r.hdrs.clear();
  r.length = 0;
  // The whole input is copied, including bytes after the head, so data can be longer than length.
  // The spans stay usable once the caller's buffer is gone.
  r.data.assign(input.begin(), input.end());
  if (input.empty()) return;
  r.state = runRequestMachine(toolbin::ByteView(r.data), r);
}

// The sign is good for telling equal from different, not for sorting by name, because lengths are
// compared before letters: "Hos" against "Host" gives -1.
int compare(toolbin::ByteView data, const HttpHeader& header, std::string_view key) {
  const int64_t n = header.name.e - header.name.s + 1;
  if (n != static_cast<int64_t>(key.size())) return static_cast<int>(n - static_cast<int64_t>(key.size()));
  // A (-1, -1) span counts as length 1 and so passes the length test against a one-byte key; this
  // stops it from being read.
  if (header.name.s < 0 || static_cast<size_t>(header.name.e) >= data.size()) return 1;
  for (size_t k = 0; k < key.size(); ++k) {
    const uint8_t a = lowerAscii(data[static_cast<size_t>(header.name.s) + k]);
    const uint8_t b = lowerAscii(static_cast<uint8_t>(key[k]));
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
  }
  return 0;
}

std::string HttpRequestHeader::operator[](std::string_view key) const { return std::string(value(key)); }

std::string_view HttpRequestHeader::value(std::string_view key) const {
  // A parse that failed late may already have stored headers; they are withheld here.
  if (status != HttpStatus::Success) return {};
  return headerValue(data, hdrs, key);
}

std::string HttpRequestHeader::target() const {
  // After a failure url may still be {0, 0}, which partView would read as the first byte of the
  // data.
  if (status != HttpStatus::Success) return {};
  return std::string(partView(data, url));
}

int64_t contentLength(const HttpRequestHeader& head) {
  if (head.status != HttpStatus::Success) return -1;
  return contentLengthValue(head.value("Content-Length"));
}

// Blanks are trimmed at both ends, then every remaining byte must be a digit: "+5", "1 2" and "5,
// 5" give -1, "007" gives 7. Text that is empty after trimming skips the loop and gives 0.
int64_t contentLengthValue(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && isBlank(static_cast<uint8_t>(v[b]))) ++b;
  while (e > b && isBlank(static_cast<uint8_t>(v[e - 1]))) --e;
  // At the upper edge, with 922337203685477580 read so far, a final 7 passes the test below and
  // gives exactly this maximum, while a final 8 lowers the quotient by one and is refused.
  constexpr int64_t maxValue = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (size_t k = b; k < e; ++k) {
    const char c = v[k];
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    // Checked before the multiplication so the arithmetic itself never overflows.
    if (value > (maxValue - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view toString(HttpVersion v) {
  switch (v) {
    case HttpVersion::HttpVersion09: return "HTTP/0.9";
    case HttpVersion::HttpVersion11: return "HTTP/1.1";
    case HttpVersion::HttpVersion10: return "HTTP/1.0";
    case HttpVersion::HttpVersion20: return "HTTP/2.0";
    case HttpVersion::HttpVersionError: break;
  }
  // Reached for HttpVersionError, so a caller gets a usable version text even when no version was
  // recognised.
  return "HTTP/1.0";
}

// Indexed by ordinal: a new code must go at the same place in the enum and in this list, and
// httpCodeCount must grow with them. A text too few would still compile and leave the last entry
// empty.
std::string_view toString(HttpCode c) {
  static constexpr std::string_view texts[httpCodeCount] = {
      "100 Continue", "101 Switching Protocols", "200 OK", "201 Created", "202 Accepted",
      "203 Non-Authoritative Information", "204 No Content", "205 Reset Content", "206 Partial Content",
      "300 Multiple Choices", "301 Moved Permanently", "302 Found", "303 See Other", "304 Not Modified",
      "305 Use Proxy", "307 Temporary Redirect", "400 Bad Request", "401 Unauthorized", "403 Forbidden",
      "404 Not Found", "405 Method Not Allowed", "406 Not Acceptable", "407 Proxy Authentication Required",
      "408 Request Timeout", "409 Conflict", "410 Gone", "411 Length Required", "412 Precondition Failed",
      "413 Request Entity Too Large", "414 Request-URI Too Long", "415 Unsupported Media Type",
      "416 Requested Range Not Satisfiable", "417 Expectation Failed", "418 I'm a teapot",
      "421 Misdirected Request", "422 Unprocessable Entity", "426 Upgrade Required",
      "428 Precondition Required", "429 Too Many Requests", "431 Request Header Fields Too Large",
      "451 Unavailable For Legal Reasons", "500 Internal Server Error", "501 Not Implemented",
      "502 Bad Gateway", "503 Service Unavailable", "504 Gateway Timeout", "505 HTTP Version Not Supported",
  };
  const auto i = static_cast<size_t>(c);
  return i < std::size(texts) ? texts[i] : std::string_view("500 Internal Server Error");
}

// Gives the enumerator's identifier, such as "MethodGet", not the word sent in a request. The list
// must follow the enum's order.
std::string_view name(HttpMethod m) {
  static constexpr std::string_view names[] = {"MethodGet",     "MethodPost",    "MethodHead",
                                               "MethodPut",     "MethodDelete",  "MethodTrace",
                                               "MethodOptions", "MethodConnect", "MethodPatch",
                                               "MethodError"};
  const auto i = static_cast<size_t>(m);
  return i < std::size(names) ? names[i] : std::string_view("MethodError");
}

std::ostream& operator<<(std::ostream& os, HttpVersion v) { return os << toString(v); }
std::ostream& operator<<(std::ostream& os, HttpCode c) { return os << toString(c); }
std::ostream& operator<<(std::ostream& os, HttpMethod m) { return os << name(m); }

std::string httpDate(int64_t t) {
  static constexpr const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division truncates towards zero, so negative times need the shift: t = -1 gives day -1 and,
  // below, second 86399, which is 23:59:59 on 31 December 1969.
  int64_t z = t >= 0 ? t / 86400 : (t - 86399) / 86400;  // days since the epoch, floored
  const int64_t secs = t - z * 86400;
  // The remainder of a negative day count is negative, so 7 is added before the second modulo: day
  // -1 gives 6, "Wed".
  const int64_t weekday = ((z % 7) + 7) % 7;
  // Civil date from a day count (proleptic Gregorian calendar).
  z += 719468;
  // Counts 400-year eras of 146097 days from 1 March of year 0. Years starting in March put the
  // leap day last, so it cannot shift the other months. For t = 0, z is 719468, era 4 and doe
  // 135080.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For doe 135080 this gives yoe 369, thus year
  // 1969, and doy 306 below.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and 153 is the length of five months in a row from March. Day 306
  // gives mp 10, then day 1 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year but belong to the next calendar year: 1969
  // becomes 1970 for t = 0.
  if (month <= 2) ++year;
  char buf[64];
  // Day and month names come from the tables above rather than from strftime, so the locale cannot
  // change them. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", days[weekday], static_cast<int>(day),
                months[month - 1], static_cast<long long>(year), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace httputils
