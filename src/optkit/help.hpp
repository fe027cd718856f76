// The usage text and the hint that follows every command-line error.
//
// Colours are written as ANSI sequences whatever the stream is connected to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "optkit/defs.hpp"

namespace optkit {

struct HelpAppInfo {
  std::string appInvocation;    // program name in the usage line
  std::string copyrightBanner;  // printed before the usage text when not empty
  bool hasAbbrs = false;
  int64_t maxNameLen = 0;
  int64_t terminalWidth = 80;
  int64_t namesWidth = 0;
};

// The running executable's file name, without directory and last extension.
std::string appInvocationName();

// Width for the help: the terminal's (stdin, stdout, stderr, then the
// controlling terminal), then a positive leading integer in COLUMNS, then 80.
int64_t terminalWidth();
// The fall-back part alone: `terminalColumns` is what the terminals reported
// (0 when none did), `columns` the COLUMNS text (nullptr when unset).
int64_t chooseTerminalWidth(int64_t terminalColumns, const char* columns) noexcept;

// Queries on the option tables.
bool isCliSwitch(const OptInfo& opt) noexcept;
int64_t maxNameLen(const CmdInfo& cmd) noexcept;
bool hasAbbrs(const CmdInfo& cmd) noexcept;
bool hasOpts(const CmdInfo& cmd) noexcept;
bool hasArgs(const CmdInfo& cmd) noexcept;
size_t firstArgIdx(const CmdInfo& cmd) noexcept;
const std::string& humaneName(const OptInfo& opt) noexcept;

// Greedy word wrap to `width` columns (code points), lines joined by newLine.
std::string wrapWords(std::string_view text, int64_t width, std::string_view newLine);

// Appends the usage text for the last of activeCmds. appInfo.terminalWidth
// must already be set; the other layout fields are filled here.
void renderHelp(HelpAppInfo& appInfo, const std::vector<const CmdInfo*>& activeCmds, std::string& out);

// The hint written to stderr after an error.
std::string suggestCallingHelpText(std::string_view appInvocation);

}  // namespace optkit
