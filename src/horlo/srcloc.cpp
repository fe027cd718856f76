/*
 * Formats call sites and traces as text, and keeps the per-thread state behind async tracebacks.
 * Running procedures link their ActiveFrame into a chain whose innermost frame is gTop.
 * recordRaise copies that chain into a record kept beside the error; errorTrace and
 * injectStacktrace read it back. Chain and records are thread-local, so a trace is found only on
 * the thread that recorded it.
 */
#include "horlo/srcloc.hpp"

#include <cstring>
#include <deque>
#include <ostream>

#include "toolbin/errors.hpp"

namespace horlo {

const char* baseName(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string toString(const SrcLoc& loc) {
  std::string s = baseName(loc.file);
  s += '(';
  s += std::to_string(loc.line);
  s += ")    ";
  s += (loc.procedure && *loc.procedure) ? loc.procedure : "[unspecified]";
  return s;
}

std::ostream& operator<<(std::ostream& os, const SrcLoc& loc) { return os << toString(loc); }

// The first pass measures the widest file name plus line digits, so that the second can align the
// procedure names. For io.cpp(7) and main.cpp(120) the widths are 7 and 11, so the names follow
// after 5 spaces and 1 space. Markers have no procname and take no part in the width.
std::string toString(const StackTrace& trace) {
  size_t longest = 0;
  for (const auto& e : trace) {
    if (!e.procname) continue;
    size_t len = std::strlen(e.filename) + std::to_string(e.line).size();
    if (len > longest) longest = len;
  }
  std::string out;
  size_t indent = 2;
  for (const auto& e : trace) {
    if (!e.procname) {
      if (e.line == kTraceBeginMarker) {
        out.append(indent, ' ');
        out += "#[\n";
        indent += 2;
      } else {
        // A closing marker without an opening one stops at indent 0 instead of wrapping the
        // unsigned value.
        indent = indent >= 2 ? indent - 2 : 0;
        out.append(indent, ' ');
        out += "]#\n";
      }
      continue;
    }
    std::string left = e.filename;
    left += '(';
    left += std::to_string(e.line);
    left += ')';
    out.append(indent, ' ');
    out += left;
    // left is file + digits + 2 parentheses, so this pad is never negative.
    out.append(longest - (left.size() - 2) + 1, ' ');
    out += e.procname;
    out += '\n';
  }
  return out;
}

namespace {
thread_local ActiveFrame* gTop = nullptr;

struct TraceRecord {
  std::exception_ptr error;  // keeps the key's object alive while it is listed
  const void* key;
  StackTrace trace;
};
constexpr size_t kTraceWindow = 256;
thread_local std::deque<TraceRecord>* gTraces = nullptr;

// The address of the std::exception part identifies the error. Anything not derived from
// std::exception gives null, and such an error gets no trace.
const void* errorKey(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

TraceRecord* findRecord(const void* key) {
  if (!gTraces || !key) return nullptr;
  for (auto& r : *gTraces)
    if (r.key == key) return &r;
  return nullptr;
}
}  // namespace

void pushActiveFrame(ActiveFrame* frame) noexcept {
  frame->prev = gTop;
  gTop = frame;
}

void popActiveFrame(ActiveFrame* frame) noexcept {
  // Frames leave in order; a mismatch means a frame unwound out of order,
  // so drop everything above it rather than leave a dangling link.
  if (gTop == frame) {
    gTop = frame->prev;
    return;
  }
  // A frame that is not in the chain changes nothing.
  for (ActiveFrame* f = gTop; f; f = f->prev)
    if (f == frame) {
      gTop = frame->prev;
      return;
    }
}

StackTrace activeChain() {
  StackTrace chain;
  for (ActiveFrame* f = gTop; f; f = f->prev) chain.push_back({f->procname, f->line, baseName(f->file)});
  return StackTrace(chain.rbegin(), chain.rend());
}

const char* activeProcedure() noexcept { return gTop ? gTop->procname : ""; }

StackTrace errorTrace(const std::exception_ptr& error) {
  if (TraceRecord* r = findRecord(errorKey(error))) return r->trace;
  return {};
}

void recordRaise(const std::exception_ptr& error) {
  const void* key = errorKey(error);
  if (!key) return;
  StackTrace chain = activeChain();
  TraceRecord* r = findRecord(key);
  if (!r) {
    if (chain.empty()) return;
    if (!gTraces) gTraces = new std::deque<TraceRecord>();
    // The oldest record makes room; its error then has an empty trace, and a later raise of it
    // starts anew.
    if (gTraces->size() >= kTraceWindow) gTraces->pop_front();
    gTraces->push_back({error, key, std::move(chain)});
    return;
  }
  if (r->trace.empty()) {
    r->trace = std::move(chain);
  } else if (!chain.empty()) {
    r->trace.push_back({nullptr, kTraceBeginMarker, ""});
    r->trace.insert(r->trace.end(), chain.begin(), chain.end());
    r->trace.push_back({nullptr, kTraceEndMarker, ""});
  }
}

void injectStacktrace(const std::exception_ptr& error) {
  static const std::string header = "\nAsync traceback:\n";
  const toolbin::Error* err = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const toolbin::Error& e) {
    err = &e;
  } catch (...) {
    return;
  }
  std::string msg = err->msg;
  // A message that was rewritten before starts with the original text, followed by the header.
  // Cutting there makes a repeated call replace the traceback instead of nesting it.
  size_t pos = msg.find(header);
  if (pos != std::string::npos) msg.resize(pos);
  std::string text = msg;
  text += header;
  text += toString(errorTrace(error));
  text += "Exception message: ";
  text += msg;
  text += "\nException type:";
  err->msg = std::move(text);
}

}  // namespace horlo
