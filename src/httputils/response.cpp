#include "httputils/response.hpp"

namespace httputils {

namespace {

// Cells >= 192 reject; 128 + n is an action whose next state is n.
enum : int64_t {
  kVersionStart = 129,
  kVersionEnd = 130,
  kCodeStart = 131,
  kCodeEndCr = 132,
  kCodeEndBlank = 133,
  kReasonStart = 134,
  kReasonEnd = 135,
  kStatusLf = 136,
  kHeaderLf = 137,
  kNameStart = 138,
  kNameEnd = 139,
  kColonBlank = 140,
  kValueStart = 141,
  kValueEnd = 142,
  kEmptyLineCr = 143,
  kEmptyLineLf = 159,
};

}  // namespace

// clang-format off
const std::array<int64_t, 16 * 16> responseSM = {
  // 0 start of the status line
  192, 129, 192, 192, 192, 192, 192, 192, 192, 192, 192, 192, 207, 207, 207, 207,
  // 1 in the version
  193,   1,   1, 193, 193, 193, 193, 193, 193,   1,   1, 130, 207, 207, 207, 207,
  // 2 after the version's blank
  194, 194, 131, 194, 194, 194, 194, 194, 194, 194, 194, 194, 207, 207, 207, 207,
  // 3 in the status code
  194, 194,   3, 194, 194, 194, 132, 194, 194, 194, 194, 133, 207, 207, 207, 207,
  // 4 CR right after the code
  194, 194, 194, 194, 194, 194, 194, 136, 194, 194, 194, 194, 207, 207, 207, 207,
  // 5 after the code's blank
  195, 134, 134, 134, 134, 134, 195, 195, 134, 134, 134, 134, 207, 207, 207, 207,
  // 6 in the reason phrase
  195,   6,   6,   6,   6,   6, 135, 195,   6,   6,   6,   6, 207, 207, 207, 207,
  // 7 CR after the reason
  195, 195, 195, 195, 195, 195, 195, 136, 195, 195, 195, 195, 207, 207, 207, 207,
  // 8 first line after the status line
  195, 138, 138, 138, 138, 195, 143, 195, 195, 195, 138, 196, 207, 207, 207, 207,
  // 9 line after a header line
  196, 138, 138, 138, 138, 196, 143, 196, 196, 196, 138, 196, 207, 207, 207, 207,
  // 10 in a header name
  196,  10,  10,  10,  10, 196, 196, 196, 139, 196,  10, 196, 207, 207, 207, 207,
  // 11 right after the colon
  141, 141, 141, 141, 141, 141, 142, 197, 141, 141, 141, 140, 207, 207, 207, 207,
  // 12 in the blanks after the colon
  141, 141, 141, 141, 141, 197, 142, 197, 141, 141, 141,  12, 207, 207, 207, 207,
  // 13 in a value
   13,  13,  13,  13,  13,  13, 142, 197,  13,  13,  13,  13, 207, 207, 207, 207,
  // 14 CR after a header line
  199, 199, 199, 199, 199, 199, 199, 137, 199, 199, 199, 199, 207, 207, 207, 207,
  // 15 CR of the empty line
  200, 200, 200, 200, 200, 200, 200, 159, 200, 200, 200, 200, 207, 207, 207, 207,
};
// clang-format on

int64_t processCode(toolbin::ByteView d, int64_t s, int64_t e) {
  if (s < 0 || e != s + 2 || static_cast<size_t>(e) >= d.size()) return -1;
  const auto at = [&](int64_t i) { return static_cast<int64_t>(d[static_cast<size_t>(i)]) - '0'; };
  return at(s) * 100 + at(s + 1) * 10 + at(s + 2);
}

HttpResponseHeader parseResponse(std::string_view data) {
  return parseResponse(toolbin::Bytes(data.begin(), data.end()));
}

HttpResponseHeader parseResponse(toolbin::Bytes input) {
  HttpResponseHeader r;
  if (input.empty()) return r;
  r.data = std::move(input);
  const toolbin::ByteView d(r.data);

  int64_t state = 0;
  int64_t mark = -1;  // start of the element being read, -1 when none is open
  HttpHeaderPart lineName{0, 0};

  for (size_t idx = 0; idx < d.size(); ++idx) {
    const auto i = static_cast<int64_t>(idx);
    const int64_t cell = responseSM[static_cast<size_t>(state) * 16 + httpCharClass(d[idx])];
    r.state = cell;
    state = cell & 15;
    if (cell < 16) continue;
    switch (cell) {
      case kVersionStart:
      case kCodeStart:
      case kReasonStart:
      case kNameStart:
      case kValueStart:
        mark = i;
        break;
      case kVersionEnd: {
        if (mark < 0) return r;
        const HttpVersion v = processVersion(d, mark, i - 1);
        if (v == HttpVersion::HttpVersionError) return r;
        r.version = v;
        mark = -1;
        break;
      }
      case kCodeEndCr:
      case kCodeEndBlank: {
        if (mark < 0) return r;
        const int64_t code = processCode(d, mark, i - 1);
        if (code < 0) return r;
        r.code = code;
        if (cell == kCodeEndCr) r.rsn = {-1, -1};
        mark = -1;
        break;
      }
      case kReasonEnd:
        if (mark < 0) return r;
        r.rsn = {mark, i - 1};
        mark = -1;
        break;
      case kNameEnd:
        if (mark < 0) return r;
        lineName = {mark, i - 1};
        mark = -1;
        break;
      case kValueEnd:
        r.hdrs.push_back({lineName, mark < 0 ? HttpHeaderPart{-1, -1} : HttpHeaderPart{mark, i - 1}});
        mark = -1;
        break;
      case kStatusLf:
      case kHeaderLf:
      case kColonBlank:
      case kEmptyLineCr:
        break;
      case kEmptyLineLf:
        r.length = i + 1;
        r.status = HttpStatus::Success;
        return r;
      default:  // rejecting cells and any unknown action; status is still Failure
        return r;
    }
  }
  return r;  // ran out of bytes before the empty line
}

std::string HttpResponseHeader::operator[](std::string_view key) const {
  if (status != HttpStatus::Success) return {};
  return std::string(headerValue(data, hdrs, key));
}

std::string reason(const HttpResponseHeader& head) {
  if (head.status != HttpStatus::Success) return {};
  return std::string(partView(head.data, head.rsn));
}

int64_t contentLength(const HttpResponseHeader& head) {
  if (head.status != HttpStatus::Success) return -1;
  return contentLengthValue(head["Content-Length"]);
}

std::string_view toString(HttpMethod m) {
  static constexpr std::string_view texts[] = {"GET",   "POST",    "HEAD",    "PUT",   "DELETE",
                                               "TRACE", "OPTIONS", "CONNECT", "PATCH", "ERROR"};
  const auto i = static_cast<size_t>(m);
  return i < std::size(texts) ? texts[i] : std::string_view();
}

}  // namespace httputils
