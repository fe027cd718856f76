// Call-site records, the chain of active asynchronous procedures and the
// async traceback that errors carry when they travel through futures.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

namespace horlo {

// The static record of one call site. `procedure` names what the call site
// does (a future's name); records of completing statements leave it empty.
struct SrcLoc {
  const char* procedure;
  const char* file;
  int64_t line;

  // With no arguments: the record of the calling statement (also as a
  // default argument, where it names the caller's statement).
  constexpr SrcLoc(const char* procedure_ = "", const char* file_ = __builtin_FILE(),
                   int64_t line_ = __builtin_LINE())
      : procedure(procedure_), file(file_), line(line_) {}
};

// "file(line)    procedure", or "[unspecified]" for an empty procedure.
// The file is shown without its directories.
std::string toString(const SrcLoc& loc);
std::ostream& operator<<(std::ostream& os, const SrcLoc& loc);

// The file name of a path, without directories.
const char* baseName(const char* path);

// One element of an error's trace; a marker has no procedure name and line
// -10 (begin of a re-raise chain) or -100 (its end).
struct StackTraceEntry {
  const char* procname = nullptr;
  int64_t line = 0;
  const char* filename = "";
};
using StackTrace = std::vector<StackTraceEntry>;

inline constexpr int64_t kTraceBeginMarker = -10;
inline constexpr int64_t kTraceEndMarker = -100;

// The indented text of a trace; the empty text for an empty trace.
std::string toString(const StackTrace& trace);

// One running asynchronous procedure, linked into the per-thread chain
// while its body runs (pushed on start and resume, popped on suspension).
struct ActiveFrame {
  const char* procname = "";
  const char* file = "";
  int64_t line = 0;
  ActiveFrame* prev = nullptr;
};
void pushActiveFrame(ActiveFrame* frame) noexcept;
void popActiveFrame(ActiveFrame* frame) noexcept;
// The chain, outermost procedure first.
StackTrace activeChain();
// The innermost running procedure's name, or "" outside any.
const char* activeProcedure() noexcept;

// The trace recorded into an error, kept beside it (errors come from many
// layers, so the trace cannot be a member). A recent window of errors is kept.
StackTrace errorTrace(const std::exception_ptr& error);
// Records the active chain as a raise of `error`: the first raise sets the
// trace, later ones append a bracketed segment.
void recordRaise(const std::exception_ptr& error);
// Rewrites the message of a toolbin::Error in place so that it carries the
// async traceback; other exception types are left alone.
void injectStacktrace(const std::exception_ptr& error);

}  // namespace horlo
