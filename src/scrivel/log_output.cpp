/*
 * Builds a log line as text in the record's buffer and writes it to stdout. beginStatement resets
 * the record, stores the level and appends the head, thread id and file; properties follow, each
 * bracketed by beginValue and finishValue; endStatement adds the scoped ones and flushes. The
 * level must be stored before the first property, because beginValue takes the key's colour from
 * it. The buffer belongs to one statement, so only the clock hook, the cached thread id and stdout
 * itself outlive it.
 */
#include "scrivel/log_output.hpp"

#include "scrivel/scrivel.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace scrivel {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kTopicsColour = "\x1b[93m";
constexpr std::string_view kValueColour = "\x1b[94m";
constexpr std::size_t kMessageWidth = 42;

// Level colour sequences and tags, indexed by level value: base colour plus
// 60 for the bright levels.
constexpr std::string_view kLevelColour[8] = {"\x1b[37m", "\x1b[92m", "\x1b[92m", "\x1b[32m",
                                              "\x1b[33m", "\x1b[93m", "\x1b[31m", "\x1b[91m"};
// Each tag is three characters wide, so the timestamps after it line up.
constexpr std::string_view kLevelTag[8] = {"   ", "TRC", "DBG", "INF", "NOT", "WRN", "ERR", "FAT"};

// Values past FATAL (7) fall back to entry 0, which keeps the table lookups in bounds.
std::size_t levelIndex(LogLevel l) {
  const auto i = static_cast<std::size_t>(l);
  return i < 8 ? i : 0;
}

std::atomic<detail::WallClockFn> gWallClock{nullptr};
// 0 means not fetched yet; no Linux thread has the id 0.
thread_local int64_t tThreadId = 0;

// Writes the last two decimal digits with a leading zero: 7 gives "07". `v` must not be negative.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable. The single quote is
// escaped here although it does not by itself force the escaped form: the value it's stays raw.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x07: out.append("\\a"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0a: out.append("\\n"); break;
      case 0x0b: out.append("\\v"); break;
      case 0x0c: out.append("\\f"); break;
      case 0x0d: out.append("\\c"); break;
      case 0x1b: out.append("\\e"); break;
      case '"': out.append("\\\""); break;
      case '\'': out.append("\\'"); break;
      case '\\': out.append("\\\\"); break;
      default:
        // Control bytes without a short form become two hex digits: 0x1f is written \x1F.
        if (isControl(c)) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

enum class QuoteForm { Raw, Quoted, Escaped };

// Any control byte or DEL takes the escaped form, so that text from a peer can
// neither break a line nor send terminal sequences.
struct QuoteClasses {
  uint8_t cls[256] = {};  // 0 plain, 1 needs quotes, 2 needs escaping
  constexpr QuoteClasses() {
    for (int c = 0; c < 0x20; ++c) cls[c] = 2;
    cls[0x7f] = 2;
    cls[static_cast<unsigned char>('"')] = 2;
    cls[static_cast<unsigned char>('\\')] = 2;
    cls[static_cast<unsigned char>(' ')] = 1;
    cls[static_cast<unsigned char>('=')] = 1;
  }
};
constexpr QuoteClasses kQuoteClasses;

// Picks the strictest form that a byte asks for, so one class 2 byte settles it at once: `a b` is
// Quoted, `a "b` is Escaped. Empty text is Raw, so it gets no quotes.
QuoteForm quoteFormOf(std::string_view text) {
  uint8_t worst = 0;
  for (const char ch : text) {
    const uint8_t k = kQuoteClasses.cls[static_cast<unsigned char>(ch)];
    if (k == 2) return QuoteForm::Escaped;
    worst |= k;
  }
  return worst != 0 ? QuoteForm::Quoted : QuoteForm::Raw;
}

}  // namespace

void defaultValue(TextLineRecord& r) {
  r.output.buffer.clear();
  r.level = LogLevel::NONE;
}

int64_t getLogThreadId() noexcept {
  if (tThreadId == 0) tThreadId = static_cast<int64_t>(::syscall(SYS_gettid));
  return tThreadId;
}

namespace detail {

timespec wallClockNow() noexcept {
  if (const auto fn = gWallClock.load(std::memory_order_acquire)) return fn();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void setWallClockForTesting(WallClockFn fn) noexcept { gWallClock.store(fn, std::memory_order_release); }

void setLogThreadIdForTesting(int64_t tid) noexcept { tThreadId = tid; }

}  // namespace detail

static void appendTimestamp(std::string& out, std::time_t seconds) {
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) {
    ::gmtime_r(&seconds, &tm);
    tm.tm_gmtoff = 0;
  }
  // tm_year counts from 1900; the clamp keeps the year at four digits, which the fixed-width
  // layout relies on.
  int year = tm.tm_year + 1900;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  out.push_back(static_cast<char>('0' + year / 1000));
  out.push_back(static_cast<char>('0' + (year / 100) % 10));
  append2(out, year % 100);
  out.push_back('-');
  append2(out, tm.tm_mon + 1);
  out.push_back('-');
  append2(out, tm.tm_mday);
  out.push_back(' ');
  append2(out, tm.tm_hour);
  out.push_back(':');
  append2(out, tm.tm_min);
  out.push_back(':');
  append2(out, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC. The sign is written first and the rest works on the
  // magnitude: -12600 gives 210 minutes, hence "-03:30".
  long off = tm.tm_gmtoff;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  const long minutes = off / 60;
  append2(out, static_cast<int>((minutes / 60) % 100));
  out.push_back(':');
  append2(out, static_cast<int>(minutes % 60));
}

std::string rfcTimestampAt(std::time_t seconds) {
  std::string s;
  s.reserve(25);
  appendTimestamp(s, seconds);
  return s;
}

std::string rfcTimestamp() { return rfcTimestampAt(detail::wallClockNow().tv_sec); }

// Message and topics go in without quoting or escaping, so pass fixed program text, not outside
// data.
void initLogRecord(TextLineRecord& r, LogLevel lvl, std::string_view topics, std::string_view name) {
  r.level = lvl;
  auto& b = r.output.buffer;
  const auto li = levelIndex(lvl);
  b.append(kLevelColour[li]);
  b.append(kLevelTag[li]);
  b.append(kReset);
  b.push_back(' ');
  appendTimestamp(b, detail::wallClockNow().tv_sec);
  if (!name.empty()) {
    b.push_back(' ');
    b.append(kBold);
    b.append(name);
    // Padding counts bytes and only widens: a 10-byte message gets 32 spaces, one of 42 or more
    // gets none and is not cut.
    if (name.size() < kMessageWidth) b.append(kMessageWidth - name.size(), ' ');
    b.append(kReset);
  }
  if (!topics.empty()) {
    b.append(" topics=\"");
    b.append(kTopicsColour);
    b.append(topics);
    b.append(kReset);
    b.push_back('"');
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  switch (quoteFormOf(text)) {
    case QuoteForm::Raw: out.append(text); break;
    case QuoteForm::Quoted:
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      break;
    case QuoteForm::Escaped: appendEscaped(out, text); break;
  }
}

namespace detail {

void beginValue(TextLineRecord& r, std::string_view key) {
  auto& b = r.output.buffer;
  b.push_back(' ');
  b.append(kLevelColour[levelIndex(r.level)]);
  b.append(key);
  b.append(kReset);
  b.push_back('=');
  b.append(kValueColour);
}

// `valueStart` must be the buffer size taken right after beginValue. An earlier position would
// take in the colour sequence, whose ESC byte would force the value into the escaped form.
void finishValue(TextLineRecord& r, std::size_t valueStart) {
  auto& b = r.output.buffer;
  // A formatter has the whole buffer in hand and could have shortened it; the clamp keeps the view
  // in range.
  if (valueStart > b.size()) valueStart = b.size();
  const std::string_view value(b.data() + valueStart, b.size() - valueStart);
  switch (quoteFormOf(value)) {
    case QuoteForm::Raw: break;
    case QuoteForm::Quoted:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(valueStart), '"');
      b.push_back('"');
      break;
    case QuoteForm::Escaped: {
      // `value` points into the buffer that is about to be cut and rewritten, so the text is
      // copied out first.
      const std::string raw(value);
      b.resize(valueStart);
      appendEscaped(b, raw);
      break;
    }
  }
  b.append(kReset);
}

// Drops whatever the formatter wrote before it threw. The placeholder holds a space, so the
// finishValue call that follows puts it in quotes.
void replaceFailedValue(TextLineRecord& r, std::size_t valueStart, const char* what) {
  auto& b = r.output.buffer;
  if (valueStart < b.size()) b.resize(valueStart);
  b.append("<unprintable: ");
  b.append(what != nullptr ? what : "");
  b.push_back('>');
}

void setFileProperty(TextLineRecord& r, std::string_view baseName, unsigned line) {
  beginValue(r, "file");
  const std::size_t start = r.output.buffer.size();
  r.output.buffer.append(baseName);
  r.output.buffer.push_back(':');
  appendUnsigned(r.output.buffer, line);
  finishValue(r, start);
}

void beginStatement(TextLineRecord& r, LogLevel level, std::string_view topics,
                    std::string_view message, std::string_view file, unsigned line) {
  defaultValue(r);
  r.output.buffer.reserve(256);
  initLogRecord(r, level, topics, message);
  setProperty(r, "tid", getLogThreadId());
  setFileProperty(r, file, line);
}

void endStatement(TextLineRecord& r) {
  logAllDynamicProperties(r);
  flushRecord(r);
}

}  // namespace detail

void setPropertyText(TextLineRecord& r, std::string_view key, std::string_view valueText) {
  detail::beginValue(r, key);
  const std::size_t start = r.output.buffer.size();
  r.output.buffer.append(valueText);
  detail::finishValue(r, start);
}

void flushRecord(TextLineRecord& r) {
  auto& b = r.output.buffer;
  b.push_back('\n');
  bool failed;
  ::flockfile(stdout);
  // The unlocked calls rely on the stream lock just taken, which also keeps lines from other
  // threads from mixing with this one.
  const std::size_t n = ::fwrite_unlocked(b.data(), 1, b.size(), stdout);
  failed = n != b.size() || ::ferror_unlocked(stdout) != 0;
  // A failed flush counts as a failed write too: a fully buffered stdout (a
  // file or a pipe) only reports the error here, and the line must not vanish.
  if (!failed) failed = ::fflush_unlocked(stdout) != 0;
  if (failed) {
    // Drop what is still buffered so the line is not sent twice later.
    ::__fpurge(stdout);
    ::clearerr_unlocked(stdout);
  }
  ::funlockfile(stdout);
  if (failed) {
    // `b` already ends in a line feed, so the second one leaves a blank line after the notice.
    std::string msg = "[Scrivel] Failed to write to stdout. Log message not delivered: ";
    msg.append(b);
    msg.push_back('\n');
    (void)::fwrite(msg.data(), 1, msg.size(), stderr);
    (void)::fflush(stderr);
  }
}

}  // namespace scrivel
